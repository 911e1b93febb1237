// Runs of the program for the tests, on fork and exec.
#include "support/launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "app/entry.h"

extern char** environ;

#ifdef SONARI3_COVERAGE
// gcov's calls, in the coverage build. GCC wraps fork so that a child's counts
// start from zero only in its GNU dialects, and this build is strict C++: a child
// clears them itself. _exit writes no counts: a child that ran the program's main
// writes them itself before it ends.
extern "C" void __gcov_reset(void);
extern "C" void __gcov_dump(void);
#endif

namespace {

constexpr uid_t kNobody = 65534;

// The argument vector (program first) and the environment less any locale setting,
// plus LC_ALL and the extra settings (which replace any of the same name); argv and
// envp point into the owned strings, so that a forked child needs no allocation to
// exec.
struct Command {
    std::vector<std::string> argStore;
    std::vector<std::string> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

Command command(const std::string& program, const std::vector<std::string>& args,
                const std::string& locale, const std::vector<std::string>& extra = {})
{
    Command c;
    c.argStore.push_back(program);
    c.argStore.insert(c.argStore.end(), args.begin(), args.end());
    const auto replaced = [&extra](const std::string& entry) {
        return std::any_of(extra.begin(), extra.end(), [&entry](const std::string& setting) {
            return entry.rfind(setting.substr(0, setting.find('=') + 1), 0) == 0;
        });
    };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("LC_", 0) == 0 || entry.rfind("LANG=", 0) == 0 ||
            entry.rfind("LANGUAGE=", 0) == 0 || replaced(entry)) {
            continue;
        }
        c.envStore.push_back(entry);
    }
    c.envStore.push_back("LC_ALL=" + locale);
    c.envStore.insert(c.envStore.end(), extra.begin(), extra.end());
    for (std::string& a : c.argStore) {
        c.argv.push_back(a.data());
    }
    c.argv.push_back(nullptr);
    for (std::string& e : c.envStore) {
        c.envp.push_back(e.data());
    }
    c.envp.push_back(nullptr);
    return c;
}

bool limit(int resource, const std::optional<uint64_t>& bytes)
{
    if (!bytes) {
        return true;
    }
    const rlimit l{static_cast<rlim_t>(*bytes), static_cast<rlim_t>(*bytes)};
    return setrlimit(resource, &l) == 0;
}

// In the forked child, before the run: its streams, limits, signals and user. Only
// calls that are safe after a fork.
bool prepareChild(const char* input, const char* outPath, const char* errPath,
                  const LaunchOptions& options, bool asNobody)
{
    const int in = open(input, O_RDONLY | O_CLOEXEC);
    const int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err =
        options.merged ? out : open(errPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
        return false;
    }
    if (!limit(RLIMIT_FSIZE, options.fileSizeLimit) ||
        !limit(RLIMIT_AS, options.addressSpaceLimit)) {
        return false;
    }
    // The program must protect itself from SIGXFSZ and SIGPIPE: it starts with the
    // default actions, whatever the test runner set.
    signal(SIGXFSZ, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    return !asNobody ||
           (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0);
}

// In a forked child, at once: the parent's counts are the parent's to write.
void countFromZero()
{
#ifdef SONARI3_COVERAGE
    __gcov_reset();
#endif
}

// Before a forked child's _exit: its counts, added to the build tree's. A child that
// has become another user could not write them there, and says nothing instead of
// filling its standard error with gcov's complaints: its counts are lost.
void writeCounts([[maybe_unused]] uid_t owner)
{
#ifdef SONARI3_COVERAGE
    if (geteuid() == owner) {
        __gcov_dump();
    }
#endif
}

// The environment's extra settings for a run of the copy of the program as nobody.
// In the coverage build the copy's counts go to a folder beside it, as nobody cannot
// write the build tree's, and are lost with the folder.
std::vector<std::string> nobodySettings([[maybe_unused]] const TempDir& copyFolder)
{
#ifdef SONARI3_COVERAGE
    const std::string counts = copyFolder.file("counts");
    makeFolder(counts, 0777);
    return {"GCOV_PREFIX=" + counts, "GCOV_PREFIX_STRIP=0"};
#else
    return {};
#endif
}

}  // namespace

Launch::Launch(const std::vector<std::string>& args, const LaunchOptions& options)
{
    start(args, nullptr, options);
}

Launch::Launch(const std::function<int()>& body, const LaunchOptions& options)
{
    start({}, &body, options);
}

void Launch::start(const std::vector<std::string>& args, const std::function<int()>* body,
                   const LaunchOptions& options)
{
    merged_ = options.merged;
    const bool asNobody = options.asNobodyWhenRoot && runningAsRoot();
    std::string program = options.program;
    std::vector<std::string> settings;
    if (asNobody && body == nullptr) {
        programCopy_.emplace();
        const std::string copy = programCopy_->file("sonari3");
        std::filesystem::copy_file(program, copy);
        setPermissions(copy, 0755);
        setPermissions(programCopy_->path, 0755);
        program = copy;
        settings = nobodySettings(*programCopy_);
    }
    Command c = command(program, args, options.locale, settings);
    const std::string outPath = capture_.file("stdout");
    const std::string errPath = capture_.file("stderr");
    const uid_t owner = geteuid();

    // Buffered output would otherwise be written twice, once by the child.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ > 0) {
        return;
    }
    countFromZero();
    if (!prepareChild(options.input.c_str(), outPath.c_str(), errPath.c_str(), options, asNobody)) {
        _exit(127);
    }
    if (body == nullptr) {
        execve(c.argv[0], c.argv.data(), c.envp.data());
        _exit(127);
    }
    std::setlocale(LC_CTYPE, options.locale.c_str());
    const int status = (*body)();
    std::fflush(nullptr);
    writeCounts(owner);
    _exit(status & 0xFF);
}

Launch::~Launch()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool Launch::running() const
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

bool Launch::holdsOpen(const std::string& path) const
{
    struct stat target {};
    if (stat(path.c_str(), &target) != 0) {
        return false;
    }
    const std::string fdDir = "/proc/" + std::to_string(pid_) + "/fd";
    DIR* d = opendir(fdDir.c_str());
    if (d == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* e = readdir(d)) {
        struct stat st {};
        if (e->d_name[0] != '.' && stat((fdDir + "/" + e->d_name).c_str(), &st) == 0 &&
            st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
            found = true;
        }
    }
    closedir(d);
    return found;
}

RunOutcome Launch::wait()
{
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    RunOutcome o;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    const Bytes out = readFile(capture_.file("stdout"));
    const Bytes err = readFile(capture_.file("stderr"));
    (merged_ ? o.merged : o.out).assign(out.begin(), out.end());
    o.err.assign(err.begin(), err.end());
    return o;
}

std::vector<std::string> conversionArguments(const std::string& in, const std::string& out,
                                             const std::vector<std::string>& parameters)
{
    std::vector<std::string> args{in, out};
    args.insert(args.end(), parameters.begin(), parameters.end());
    return args;
}

RunOutcome runProgram(const std::vector<std::string>& args, const LaunchOptions& options)
{
    return Launch(args, options).wait();
}

namespace {

// Opens the FIFO for writing once the program opens it for reading; -1 when the
// program ends first.
int openForReader(const std::string& fifo, const Launch& program)
{
    for (int tries = 0; tries < 60000; ++tries) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        if (errno != ENXIO || !program.running()) {
            return -1;
        }
        usleep(1000);
    }
    return -1;
}

}  // namespace

bool feedOneReading(const std::string& fifo, const Launch& program, const Bytes& bytes)
{
    const int fd = openForReader(fifo, program);
    if (fd < 0) {
        return false;
    }
    // The reader's open may still be finishing: until it holds the FIFO, a close and
    // a new opening could join the same pipe as this one.
    for (int tries = 0; tries < 60000 && program.running() && !program.holdsOpen(fifo); ++tries) {
        usleep(1000);
    }
    const bool fed = writeAll(fd, bytes);
    close(fd);
    // The next opening may only start once this reading has seen its end.
    for (int tries = 0; tries < 60000 && program.running() && program.holdsOpen(fifo); ++tries) {
        usleep(1000);
    }
    return fed;
}

int callMain(const std::vector<std::string>& args)
{
    std::vector<const char*> argv{"sonari3"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    return sonari3Main(argc, argv.data());
}

RunOutcome captureCall(const std::function<int()>& call)
{
    RunOutcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.status = call();
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

void noCoreDumps()
{
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

bool toolAvailable(const std::string& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string commandOutput(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[256];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    pclose(pipe);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}
