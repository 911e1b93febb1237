// The POSIX side of the platform layer: descriptors, rename over the target,
// signal handlers that remove the temporary output.
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_seam.h"

namespace {

// Runs a system call, unless the test seam fails it first: then errno is set and
// the call's failure value returned, as the system would.
template <class Result, class Call>
Result sysCall(PlatformCall call, Result failure, Call run, size_t* count = nullptr)
{
    if (const int error = platformInjected(call, count)) {
        errno = error;
        return failure;
    }
    return run();
}

int descriptor(const PlatformFile& file)
{
    return static_cast<int>(file.handle);
}

// One transfer stays well below what a single read or write may move.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// ---------------------------------------------------------------------------
// Interrupts: the temporary output's name, kept where a signal handler can reach it.

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

char g_cleanupPath[kPlatformPathCapacity];
volatile sig_atomic_t g_cleanupArmed = 0;

void onInterrupt(int signalNumber)
{
    if (g_cleanupArmed != 0) {
        unlink(g_cleanupPath);
    }
    // The handler was reset to the default on entry: once this handler returns,
    // the signal ends the program as it would have without one.
    raise(signalNumber);
}

// Keeps interrupts out while the temporary file comes into being or goes, so that
// the handler never sees it half registered.
sigset_t blockInterrupts()
{
    sigset_t interrupts;
    sigset_t old;
    sigemptyset(&interrupts);
    for (const int s : kInterrupts) {
        sigaddset(&interrupts, s);
    }
    pthread_sigmask(SIG_BLOCK, &interrupts, &old);
    return old;
}

void restoreInterrupts(const sigset_t& old)
{
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// ---------------------------------------------------------------------------
// Paths

// Copies the pieces into out, NUL-terminated; -1 when they do not fit.
int joinPath(char* out, const char* a, const char* b = "", const char* c = "", const char* d = "")
{
    const int n = std::snprintf(out, kPlatformPathCapacity, "%s%s%s%s", a, b, c, d);
    if (n < 0 || static_cast<size_t>(n) >= kPlatformPathCapacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Splits path into its folder ("." when it has none) and its last name.
int splitPath(const char* path, char* folder, const char** name)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        *name = path;
        return joinPath(folder, ".");
    }
    *name = slash + 1;
    const auto length = static_cast<size_t>(slash - path);
    if (length == 0) {
        return joinPath(folder, "/");
    }
    if (length >= kPlatformPathCapacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return 0;
}

// The file that writing through path would create where nothing exists yet: path
// itself, or the end of a chain of symbolic links that leads nowhere.
int missingTarget(const char* path, char* target)
{
    char current[kPlatformPathCapacity];
    if (joinPath(current, path) != 0) {
        return -1;
    }
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (sysCall(PlatformCall::Stat, -1, [&] { return lstat(current, &st); }) != 0) {
            return errno == ENOENT ? joinPath(target, current) : -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            return -1;
        }
        char link[kPlatformPathCapacity];
        const ssize_t length = sysCall(PlatformCall::Stat, ssize_t{-1},
                                       [&] { return readlink(current, link, sizeof link - 1); });
        if (length <= 0) {
            return -1;
        }
        link[length] = '\0';
        if (link[0] == '/') {
            if (joinPath(current, link) != 0) {
                return -1;
            }
        } else {
            char folder[kPlatformPathCapacity];
            const char* name = nullptr;
            if (splitPath(current, folder, &name) != 0 ||
                joinPath(current, folder, "/", link) != 0) {
                return -1;
            }
        }
    }
    errno = ELOOP;
    return -1;
}

bool sameFile(const struct stat& st, const PlatformFileInfo& info)
{
    return static_cast<uint64_t>(st.st_dev) == info.device &&
           static_cast<uint64_t>(st.st_ino) == info.node;
}

// Opens the path itself for writing. Only a regular file is emptied, and only once
// it is known not to be the input.
int openDirect(const char* path, const PlatformFileInfo& input, PlatformOutput& output)
{
    const int fd = sysCall(PlatformCall::Open, -1,
                           [&] { return open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666); });
    if (fd < 0) {
        return -1;
    }
    output.file.handle = fd;
    output.direct = true;
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &st); }) != 0 ||
        sameFile(st, input) || (S_ISREG(st.st_mode) && sysCall(PlatformCall::Write, -1, [&] {
                                                           return ftruncate(fd, 0);
                                                       }) != 0)) {
        platformClose(output.file);
        return -1;
    }
    return 0;
}

mode_t currentUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void removeTemporary(PlatformOutput& output)
{
    if (output.direct || output.temporary[0] == '\0') {
        return;
    }
    const sigset_t old = blockInterrupts();
    if (sysCall(PlatformCall::Remove, -1, [&] { return unlink(output.temporary); }) != 0) {
        // Nothing more can be done for it; the run fails in any case.
    }
    g_cleanupArmed = 0;
    output.temporary[0] = '\0';
    restoreInterrupts(old);
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

int platformOpenRead(const char* path, PlatformFile& file)
{
    const int fd =
        sysCall(PlatformCall::Open, -1, [&] { return open(path, O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return -1;
    }
    file.handle = fd;
    return 0;
}

int platformFileInfo(const PlatformFile& file, PlatformFileInfo& info)
{
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(descriptor(file), &st); }) != 0) {
        return -1;
    }
    info.regular = S_ISREG(st.st_mode);
    info.size = info.regular ? static_cast<uint64_t>(st.st_size) : 0;
    info.device = static_cast<uint64_t>(st.st_dev);
    info.node = static_cast<uint64_t>(st.st_ino);
    info.modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    return 0;
}

int platformRead(const PlatformFile& file, void* buffer, size_t count, size_t* got)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        size_t want = count - done < kMaxTransfer ? count - done : kMaxTransfer;
        const ssize_t n = sysCall(
            PlatformCall::Read, ssize_t{-1},
            [&] { return read(descriptor(file), bytes + done, want); }, &want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            *got = done;
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    *got = done;
    return 0;
}

int platformSeek(const PlatformFile& file, uint64_t position)
{
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
    const off_t at = sysCall(PlatformCall::Seek, off_t{-1}, [&] {
        return lseek(descriptor(file), static_cast<off_t>(position), SEEK_SET);
    });
    return at < 0 ? -1 : 0;
}

int platformWrite(const PlatformFile& file, const void* data, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        size_t want = count - done < kMaxTransfer ? count - done : kMaxTransfer;
        const ssize_t n = sysCall(
            PlatformCall::Write, ssize_t{-1},
            [&] { return write(descriptor(file), bytes + done, want); }, &want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int platformClose(PlatformFile& file)
{
    if (!platformIsOpen(file)) {
        return 0;
    }
    const int fd = descriptor(file);
    file.handle = -1;
    // POSIX leaves the descriptor's state unspecified after an interrupted close;
    // Linux has closed it, so it is never closed a second time.
    return sysCall(PlatformCall::Close, -1, [&] { return close(fd); }) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The output file

int platformOutputOpen(const char* path, const PlatformFileInfo& input, PlatformOutput& output)
{
    output = PlatformOutput{};
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return stat(path, &st); }) == 0) {
        // Devices, FIFOs and the like are written where they are: a rename over them
        // would be wrong.
        if (!S_ISREG(st.st_mode)) {
            return openDirect(path, input, output);
        }
        // The user must be allowed to write the file itself, as opening it would require.
        const int probe =
            sysCall(PlatformCall::Open, -1, [&] { return open(path, O_WRONLY | O_CLOEXEC); });
        if (probe < 0) {
            return -1;
        }
        PlatformFile probed;
        probed.handle = probe;
        if (platformClose(probed) != 0 ||
            sysCall(PlatformCall::Stat, static_cast<char*>(nullptr),
                    [&] { return realpath(path, output.target); }) == nullptr) {
            return -1;
        }
        output.replacing = true;
        output.oldMode = static_cast<uint32_t>(st.st_mode & 07777);
        output.oldOwner = static_cast<uint32_t>(st.st_uid);
        output.oldGroup = static_cast<uint32_t>(st.st_gid);
    } else if (errno != ENOENT || missingTarget(path, output.target) != 0) {
        return -1;
    }

    char folder[kPlatformPathCapacity];
    const char* name = nullptr;
    if (splitPath(output.target, folder, &name) != 0 ||
        joinPath(output.temporary, folder, "/.", name, ".XXXXXX") != 0) {
        return -1;
    }
    const sigset_t old = blockInterrupts();
    const int fd =
        sysCall(PlatformCall::Create, -1, [&] { return mkostemp(output.temporary, O_CLOEXEC); });
    const int createError = errno;
    if (fd >= 0) {
        std::memcpy(g_cleanupPath, output.temporary, sizeof g_cleanupPath);
        g_cleanupArmed = 1;
    }
    restoreInterrupts(old);
    if (fd >= 0) {
        output.file.handle = fd;
        output.direct = false;
        return 0;
    }
    output.temporary[0] = '\0';
    // A file the user may write, in a folder where they may not create one, can only
    // be written in place, as opening it would.
    if (output.replacing && (createError == EACCES || createError == EPERM)) {
        output.replacing = false;
        return openDirect(path, input, output);
    }
    errno = createError;
    return -1;
}

void platformOutputWriteback(PlatformOutput& output, uint64_t written)
{
#if defined(__linux__)
    // Sent to disk in steps while the rest is made, the data is mostly there when the
    // replacement is synced. (Waiting for each step, to bound the dirty pages, made
    // the replacement slower than one sync at the end.)
    constexpr uint64_t kStep = uint64_t{32} << 20;
    if (output.direct || !output.replacing || written - output.writebackFrom < kStep) {
        return;
    }
    const int fd = descriptor(output.file);
    const auto from = static_cast<off64_t>(output.writebackFrom);
    const auto length = static_cast<off64_t>(written - output.writebackFrom);
    // Only hints: a failure here shows again in the sync before the replacement.
    sysCall(PlatformCall::Sync, -1,
            [&] { return sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE); });
    output.writebackFrom = written;
#else
    (void)output;
    (void)written;
#endif
}

int platformOutputSeal(PlatformOutput& output)
{
    if (output.direct) {
        return 0;
    }
    const int fd = descriptor(output.file);
    // The temporary file was private while it was written; now it takes the
    // replaced file's permission bits (and owner, where allowed), or those a newly
    // created file would get.
    const mode_t mode = output.replacing ? static_cast<mode_t>(output.oldMode)
                                         : static_cast<mode_t>(0666 & ~currentUmask());
    bool ok = sysCall(PlatformCall::Permissions, -1, [&] { return fchmod(fd, mode); }) == 0;
    if (ok && output.replacing &&
        (output.oldOwner != static_cast<uint32_t>(geteuid()) ||
         output.oldGroup != static_cast<uint32_t>(getegid()))) {
        // Only root may give a file away: anyone else keeps it as the writer's.
        ok = sysCall(PlatformCall::Owner, -1,
                     [&] {
                         return fchown(fd, static_cast<uid_t>(output.oldOwner),
                                       static_cast<gid_t>(output.oldGroup));
                     }) == 0 ||
             errno == EPERM;
    }
    // Before an existing file is replaced, the new one must be on disk. (macOS's
    // fsync leaves it in the drive's cache; F_FULLFSYNC goes all the way.)
    if (ok && output.replacing) {
#if defined(__APPLE__)
        ok = sysCall(PlatformCall::Sync, -1, [&] { return fcntl(fd, F_FULLFSYNC); }) != -1;
#else
        ok = sysCall(PlatformCall::Sync, -1, [&] { return fsync(fd); }) == 0;
#endif
    }
    return ok ? 0 : -1;
}

int platformOutputCommit(PlatformOutput& output)
{
    if (output.direct) {
        return platformClose(output.file);
    }
    if (platformClose(output.file) != 0) {
        removeTemporary(output);
        return -1;
    }
    const sigset_t old = blockInterrupts();
    const bool renamed = sysCall(PlatformCall::Rename, -1,
                                 [&] { return rename(output.temporary, output.target); }) == 0;
    if (renamed) {
        g_cleanupArmed = 0;
        output.temporary[0] = '\0';
    }
    restoreInterrupts(old);
    if (!renamed) {
        removeTemporary(output);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The input, held from its first reading to the commit

void platformWatchStart(const PlatformFile& /*file*/, const PlatformFileInfo& info,
                        PlatformWatch& watch)
{
    watch = PlatformWatch{};
    watch.seen = info;
}

bool platformWatchChanged(PlatformWatch& watch, const PlatformFileInfo& current)
{
    watch.changed = watch.changed || current.size != watch.seen.size ||
                    current.modified != watch.seen.modified ||
                    current.device != watch.seen.device || current.node != watch.seen.node;
    return watch.changed;
}

void platformWatchStop(PlatformWatch& watch)
{
    watch.handle = -1;
}

int platformScratchOpen(PlatformFile& /*file*/)
{
    return -1;
}

void platformOutputDiscard(PlatformOutput& output)
{
    platformClose(output.file);
    removeTemporary(output);
}

// ---------------------------------------------------------------------------
// The console

bool platformConsoleUsesUtf8()
{
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr &&
           (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

const char* platformConsolePath(const char* path, bool /*utf8*/, PlatformConsoleText& /*room*/)
{
    return path;
}

void platformConsoleTextFree(PlatformConsoleText& room)
{
    platformFree(room.bytes);
    room.bytes = nullptr;
}

// ---------------------------------------------------------------------------
// The process

char** platformArguments(int* /*argc*/, char** argv)
{
    return argv;
}

void platformSetUp()
{
    for (const int s : kInterrupts) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = static_cast<int>(SA_RESETHAND);
        sigaction(s, &action, nullptr);
    }
    // Over a file-size limit a write must fail (and so remove the temporary file),
    // not end the program.
    std::signal(SIGXFSZ, SIG_IGN);
}
