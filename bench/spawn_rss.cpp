// Runs one command and prints its wall time and peak resident memory.
//
// The kernel counts a child's peak resident memory (ru_maxrss from wait4) from the
// fork: until exec the child is a copy of its parent and is charged for what the
// parent had resident, and vfork or posix_spawn are charged the same way. A command
// started from the Python interpreter so never reads below the interpreter's ~15 MB,
// which hides a program that needs a few MiB. Started from this small process it
// starts from a few hundred KiB, which `spawn_rss true` shows.
//
// usage: spawn_rss COMMAND [ARGUMENT...]
// prints one line on its standard output:
//     <peak RSS in KiB> <wall seconds> <exit status>
// where the status is the command's exit code, or 128 + the signal that ended it.
// The command's standard output goes to /dev/null, so that the line is alone there;
// its standard error is this program's.
//
// SIGINT, SIGTERM and SIGHUP sent to the process group reach the command too; this
// program then waits for the command to end before it ends by the same signal, so
// that whoever waits for it knows the command is gone (and has removed its files).
//
// Only C library calls, no C++ library, so that little more than the program itself
// is resident when it forks.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t g_stopSignal = 0;

void onStop(int signum)
{
    g_stopSignal = signum;
}

double seconds(const timespec& t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: spawn_rss COMMAND [ARGUMENT...]\n", stderr);
        return 2;
    }
    // No SA_RESTART: a signal interrupts wait4, which is then simply called again.
    const int stops[] = {SIGINT, SIGTERM, SIGHUP};
    for (const int s : stops) {
        struct sigaction action {};
        action.sa_handler = onStop;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("spawn_rss: fork");
        return 2;
    }
    if (child == 0) {
        // exec puts the caught signals back to their default action.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
            std::perror("spawn_rss: /dev/null");
            _exit(127);
        }
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "spawn_rss: %s: %s\n", argv[1], std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("spawn_rss: wait4");
            return 2;
        }
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);

    if (g_stopSignal != 0) {
        const int s = g_stopSignal;
        signal(s, SIG_DFL);
        raise(s);
        return 128 + s;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // ru_maxrss is in KiB on Linux.
    std::printf("%ld %.6f %d\n", usage.ru_maxrss, seconds(end) - seconds(start), code);
    return 0;
}
