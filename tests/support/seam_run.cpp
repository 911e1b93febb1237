// Runs of the program in a forked child with the fault seam's hook installed.
#include "support/seam_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <stdexcept>

#include "app/entry.h"
#include "support/run_program.h"

SeamOutcome runWithSeam(const std::vector<std::string>& args, PlatformFaultHook hook)
{
    TempDir capture;
    const std::string outPath = capture.file("stdout");
    const std::string errPath = capture.file("stderr");
    std::vector<const char*> argv{"sonari3"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        std::setlocale(LC_CTYPE, "C");
        platformSetFaultHook(hook);
        platformSetUp();
        const int status = sonari3Main(static_cast<int>(argv.size()), argv.data());
        std::fflush(nullptr);
        _exit(status & 0xFF);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    SeamOutcome o;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    const Bytes out = readFile(outPath);
    const Bytes err = readFile(errPath);
    o.out.assign(out.begin(), out.end());
    o.err.assign(err.begin(), err.end());
    return o;
}
