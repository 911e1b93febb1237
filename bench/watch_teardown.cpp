// Measures what a run's end costs with an inotify watch on its input, for each way
// of letting the watch go that was weighed: the time from the teardown's start in a
// forked run to its parent's wait returning (the run's exit included, which waits
// for whatever its last close of the instance waits for), and the teardown's own
// time inside the run.
//
// The last close of an inotify instance waits until the kernel has freed its
// watches, a grace period after their removal. The ways:
//   none       no watch at all: the floor
//   close      the watch's instance closed, as the program did
//   rm-close   the watch removed first, then the instance closed
//   fork       a forked helper holds the instance's last reference and closes it
//              once the run has let go of its own (a pipe tells it); never waited for
//   clone-vm   the same helper sharing the run's memory (clone with CLONE_VM), so
//              that no page table is copied
//   io_uring   the instance registered in an io_uring, then both closed: the ring's
//              teardown frees its registered files in the kernel's workers (the way
//              the program takes)
//   fanotify   a fanotify mark instead of the inotify watch, closed likewise
//
// usage: watch_teardown FILE [RUNS] [SIDE_BY_SIDE]
// FILE is watched; RUNS (default 300) runs of each way, the ways taking turns.
// SIDE_BY_SIDE (default 1) copies of the whole measurement run at once, each on
// its own copy of FILE, as runs of a batch do; each copy prints its table.
#include <fcntl.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

enum class Way { None, Close, RemoveThenClose, Fork, CloneVm, IoUring, Fanotify };

constexpr std::array<Way, 7> kWays = {Way::None,    Way::Close,   Way::RemoveThenClose, Way::Fork,
                                      Way::CloneVm, Way::IoUring, Way::Fanotify};

const char* nameOf(Way way)
{
    switch (way) {
    case Way::None:
        return "none";
    case Way::Close:
        return "close";
    case Way::RemoveThenClose:
        return "rm-close";
    case Way::Fork:
        return "fork";
    case Way::CloneVm:
        return "clone-vm";
    case Way::IoUring:
        return "io_uring";
    case Way::Fanotify:
        return "fanotify";
    }
    return "?";
}

double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// What a forked run tells its parent, through memory both share.
struct Times {
    double teardownStart = 0;
    double teardownEnd = 0;
};

// The helper's whole life: raw system calls only, as a clone sharing the run's
// memory must not touch the run's C library state (errno included).
struct Helper {
    int instance = -1;
    int pipe = -1;
};

Helper g_helper;

int helperMain(void* /*unused*/)
{
    // Every descriptor but the two it needs (the pipe's was made after the instance).
    syscall(SYS_close_range, 0, g_helper.instance - 1, 0);
    syscall(SYS_close_range, g_helper.instance + 1, g_helper.pipe - 1, 0);
    syscall(SYS_close_range, g_helper.pipe + 1, ~0U, 0);
    char byte = 0;
    while (syscall(SYS_read, g_helper.pipe, &byte, 1) > 0) {
    }
    syscall(SYS_exit, 0);
    return 0;
}

alignas(64) char g_helperStack[64 * 1024];

// Hands the instance to a helper that closes it once the run has let go of it.
void handToHelper(int instance, bool sharedMemory)
{
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0 || ends[0] < instance) {
        close(instance);
        return;
    }
    g_helper = {instance, ends[0]};
    if (sharedMemory) {
        clone(helperMain, g_helperStack + sizeof g_helperStack, CLONE_VM | SIGCHLD, nullptr);
    } else if (fork() == 0) {
        close(ends[1]);
        helperMain(nullptr);
    }
    close(ends[0]);
    close(instance);
    close(ends[1]);
}

void handToRing(int instance)
{
    io_uring_params params{};
    const long ring = syscall(SYS_io_uring_setup, 1, &params);
    if (ring >= 0) {
        syscall(SYS_io_uring_register, ring, IORING_REGISTER_FILES, &instance, 1);
    }
    close(instance);
    if (ring >= 0) {
        close(static_cast<int>(ring));
    }
}

[[noreturn]] void run(Way way, const char* path, Times* times)
{
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    int instance = -1;
    int mark = -1;
    if (way == Way::Fanotify) {
        instance =
            fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
        if (instance >= 0 &&
            fanotify_mark(instance, FAN_MARK_ADD, FAN_MODIFY, AT_FDCWD, path) != 0) {
            _exit(2);
        }
    } else if (way != Way::None) {
        instance = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        mark = inotify_add_watch(instance, path, IN_MODIFY);
    }
    if (way != Way::None && (instance < 0 || (way != Way::Fanotify && mark < 0))) {
        _exit(2);
    }
    times->teardownStart = nowMs();
    switch (way) {
    case Way::None:
        break;
    case Way::Close:
    case Way::Fanotify:
        close(instance);
        break;
    case Way::RemoveThenClose:
        inotify_rm_watch(instance, mark);
        close(instance);
        break;
    case Way::Fork:
    case Way::CloneVm:
        handToHelper(instance, way == Way::CloneVm);
        break;
    case Way::IoUring:
        handToRing(instance);
        break;
    }
    times->teardownEnd = nowMs();
    close(file);
    _exit(0);
}

double percentile(std::vector<double> values, double at)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(at * static_cast<double>(values.size() - 1))];
}

int measure(const char* path, int runs, const std::string& label)
{
    auto* times = static_cast<Times*>(
        mmap(nullptr, sizeof(Times), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (times == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    std::vector<std::vector<double>> ends(kWays.size());
    std::vector<std::vector<double>> teardowns(kWays.size());
    for (int r = 0; r < runs; ++r) {
        for (size_t k = 0; k < kWays.size(); ++k) {
            const pid_t child = fork();
            if (child == 0) {
                run(kWays[k], path, times);
            }
            int status = 0;
            waitpid(child, &status, 0);
            const double end = nowMs();
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "%s: the run failed (not available here?)\n",
                             nameOf(kWays[k]));
                return 1;
            }
            ends[k].push_back(end - times->teardownStart);
            teardowns[k].push_back(times->teardownEnd - times->teardownStart);
        }
    }
    std::printf("%s: %d runs of each way; milliseconds, median (90th percentile)\n", label.c_str(),
                runs);
    std::printf("  %-10s %22s %22s\n", "way", "teardown to wait's end", "teardown in the run");
    for (size_t k = 0; k < kWays.size(); ++k) {
        std::printf("  %-10s %13.3f (%6.3f) %13.3f (%6.3f)\n", nameOf(kWays[k]),
                    percentile(ends[k], 0.5), percentile(ends[k], 0.9),
                    percentile(teardowns[k], 0.5), percentile(teardowns[k], 0.9));
    }
    return 0;
}

int copyFile(const char* from, const char* to)
{
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int status = in >= 0 && out >= 0 ? 0 : -1;
    std::array<char, 65536> buffer{};
    for (ssize_t n = 0; status == 0 && (n = read(in, buffer.data(), buffer.size())) != 0;) {
        status = n > 0 && write(out, buffer.data(), static_cast<size_t>(n)) == n ? 0 : -1;
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0 && close(out) != 0) {
        status = -1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: watch_teardown FILE [RUNS] [SIDE_BY_SIDE]\n", stderr);
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 300;
    const int sideBySide = argc > 3 ? std::atoi(argv[3]) : 1;
    if (runs < 1 || sideBySide < 1) {
        std::fputs("RUNS and SIDE_BY_SIDE must be at least 1\n", stderr);
        return 2;
    }
    std::vector<pid_t> copies;
    for (int c = 0; c < sideBySide; ++c) {
        const std::string copy = std::string(argv[1]) + ".copy" + std::to_string(c);
        if (copyFile(argv[1], copy.c_str()) != 0) {
            std::perror(copy.c_str());
            return 1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            const int status =
                measure(copy.c_str(), runs,
                        "copy " + std::to_string(c + 1) + " of " + std::to_string(sideBySide));
            std::fflush(stdout);
            _exit(status);
        }
        copies.push_back(pid);
    }
    int failed = 0;
    for (const pid_t pid : copies) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    for (int c = 0; c < sideBySide; ++c) {
        std::remove((std::string(argv[1]) + ".copy" + std::to_string(c)).c_str());
    }
    return failed == 0 ? 0 : 1;
}
