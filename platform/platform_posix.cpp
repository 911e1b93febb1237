// The POSIX side of the platform layer: descriptors, an output that has no name
// until it is complete, what a replaced file keeps, signal handlers that remove a
// named temporary output, and the watch over the input.
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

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

// The signals that end a program by default and that a user or the system sends
// on purpose. The fault signals (SEGV, BUS, FPE, ILL, ABRT, TRAP, SYS) are left
// alone: the sanitizers own them.
constexpr int kInterrupts[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#if defined(SIGIO)
    SIGIO,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
};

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

// The point of no return: from the commit's first link or rename on, a signal is
// held until the process ends, so that the run it would end finishes instead.
void holdInterruptsForGood()
{
    blockInterrupts();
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

// The file that writing through path reaches: path itself, or the end of its chain
// of symbolic links; that end must exist or must not, as existing says. Links are
// followed by hand, not by realpath, which needs to search every folder above the
// path: a user may work in a folder they cannot reach from the root.
int linkTarget(const char* path, bool existing, char* target)
{
    char current[kPlatformPathCapacity];
    if (joinPath(current, path) != 0) {
        return -1;
    }
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st {};
        if (sysCall(PlatformCall::Stat, -1, [&] { return lstat(current, &st); }) != 0) {
            return errno == ENOENT && !existing ? joinPath(target, current) : -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            return existing ? joinPath(target, current) : -1;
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

// True when st is the program's own standard output or error: written into, the
// console text would land inside the audio. A character device (a terminal,
// /dev/null) takes both without harm.
bool isConsoleStream(const struct stat& st)
{
    if (S_ISCHR(st.st_mode)) {
        return false;
    }
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat console {};
        if (fstat(fd, &console) == 0 && console.st_dev == st.st_dev &&
            console.st_ino == st.st_ino) {
            return true;
        }
    }
    return false;
}

// Opens the path itself for writing. Only a regular file is emptied, and only once
// it is known to be neither the input nor the program's console.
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
        sameFile(st, input) || isConsoleStream(st) ||
        (S_ISREG(st.st_mode) &&
         sysCall(PlatformCall::Write, -1, [&] { return ftruncate(fd, 0); }) != 0)) {
        platformClose(output.file);
        return -1;
    }
    return 0;
}

struct HeapFree {
    void operator()(char* bytes) const { platformFree(bytes); }
};

// A heap buffer that cannot leak on an early return.
using HeapText = std::unique_ptr<char[], HeapFree>;

HeapText heapText(size_t size)
{
    return HeapText(static_cast<char*>(platformAllocate(size)));
}

mode_t currentUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// A hidden name in folder, random and of one length whatever the output is called,
// so that the longest name the folder allows still converts.
int hiddenName(const char* folder, char* out)
{
    constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr size_t kLength = 12;
    uint8_t random[kLength] = {};
#if defined(__linux__)
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Early in boot the pool may not be ready: names only need to differ.
        static uint64_t counter = 0;
        uint64_t x = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15u ^
                     static_cast<uint64_t>(time(nullptr)) ^ ++counter * 0xBF58476D1CE4E5B9u;
        for (uint8_t& r : random) {
            x ^= x >> 31;
            x *= 0x94D049BB133111EBu;
            r = static_cast<uint8_t>(x >> 56);
        }
    }
#else
    arc4random_buf(random, sizeof random);
#endif
    char name[kLength + 1] = {};
    for (size_t i = 0; i < kLength; ++i) {
        name[i] = kLetters[random[i] % (sizeof kLetters - 1)];
    }
    return joinPath(out, folder, "/", kPlatformHiddenPrefix, name);
}

// Tries fresh hidden names in folder, each written to path, until make(path) gives
// a file that name (0), or fails otherwise than by finding the name taken (-1, with
// its errno). Batches run in one folder, so a name may be taken.
template <typename Make>
int withHiddenName(const char* folder, char* path, Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (hiddenName(folder, path) != 0) {
            return -1;
        }
        if (make(path) == 0) {
            return 0;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

// Creates a file under a fresh hidden name in folder with mode 0600, and runs
// created(path) as it comes into being, with the signals that end a run kept out
// from its creation to that step. The descriptor, or -1 with errno.
template <typename Created>
int createHidden(const char* folder, int flags, char* path, Created created)
{
    int fd = -1;
    withHiddenName(folder, path, [&](const char* name) {
        const sigset_t old = blockInterrupts();
        fd = sysCall(PlatformCall::Create, -1,
                     [&] { return open(name, flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
        const int createError = errno;
        if (fd >= 0) {
            created(name);
        }
        restoreInterrupts(old);
        errno = createError;
        return fd >= 0 ? 0 : -1;
    });
    return fd;
}

// The permission bits a file created in folder with mode 0666 gets, as touch would
// make it: the folder's default ACL applies where it has one, else the umask.
mode_t newFileMode(const char* folder)
{
#if defined(__linux__)
    // The ACL as the kernel stores it: a 4-byte version, then entries of a 16-bit
    // tag, 16-bit permissions and a 32-bit id, all little-endian.
    constexpr char kDefaultAcl[] = "system.posix_acl_default";
    const ssize_t room = sysCall(PlatformCall::Acl, ssize_t{-1},
                                 [&] { return getxattr(folder, kDefaultAcl, nullptr, 0); });
    const HeapText bytes = heapText(room > 0 ? static_cast<size_t>(room) : 1);
    const auto* acl = reinterpret_cast<const uint8_t*>(bytes.get());
    const ssize_t size =
        room < 4 || bytes == nullptr ? -1 : sysCall(PlatformCall::Acl, ssize_t{-1}, [&] {
            return getxattr(folder, kDefaultAcl, bytes.get(), static_cast<size_t>(room));
        });
    if (size >= 4) {
        constexpr unsigned kUserObj = 0x01;
        constexpr unsigned kGroupObj = 0x04;
        constexpr unsigned kMask = 0x10;
        constexpr unsigned kOther = 0x20;
        unsigned user = 0;
        unsigned group = 0;
        unsigned mask = 0;
        unsigned other = 0;
        bool masked = false;
        for (ssize_t at = 4; at + 8 <= size; at += 8) {
            const unsigned tag = unsigned{acl[at]} | unsigned{acl[at + 1]} << 8u;
            const unsigned perm = (unsigned{acl[at + 2]} | unsigned{acl[at + 3]} << 8u) & 06u;
            user = tag == kUserObj ? perm : user;
            group = tag == kGroupObj ? perm : group;
            other = tag == kOther ? perm : other;
            if (tag == kMask) {
                mask = perm;
                masked = true;
            }
        }
        return static_cast<mode_t>(user << 6 | (masked ? mask : group) << 3 | other);
    }
#else
    (void)folder;
#endif
    return static_cast<mode_t>(0666 & ~currentUmask());
}

// Removes a named temporary file, if there is one, with the signals that would
// remove it too kept out meanwhile.
void removeTemporary(PlatformOutput& output)
{
    if (output.temporary[0] == '\0') {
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

// Creates a hidden temporary file in folder, which stays 0600 until the commit,
// registered for removal by the signal handlers as it comes into being.
int createNamedTemporary(const char* folder, PlatformOutput& output)
{
    const int fd = createHidden(folder, O_WRONLY, output.temporary, [](const char* name) {
        std::memcpy(g_cleanupPath, name, sizeof g_cleanupPath);
        g_cleanupArmed = 1;
    });
    if (fd < 0) {
        output.temporary[0] = '\0';
        return -1;
    }
    output.file.handle = fd;
    output.direct = false;
    return 0;
}

// The name under which a descriptor's file can be linked into a folder by anyone
// who holds it (linking by the descriptor itself needs a capability).
void descriptorPath(int fd, char* out)
{
    std::snprintf(out, kPlatformPathCapacity, "/proc/self/fd/%d", fd);
}

// Opens a file with no name in folder, with the mode a new file made there gets
// (the umask or the folder's default ACL applied by the system), and makes sure it
// can be linked in later: that is decided now, never once the data is written.
// -1 with errno EOPNOTSUPP where the file system cannot make such files.
int createUnnamed(const char* folder, int flags, PlatformFile& file)
{
#if defined(O_TMPFILE)
    const int fd = sysCall(PlatformCall::Create, -1,
                           [&] { return open(folder, O_TMPFILE | flags | O_CLOEXEC, 0666); });
    if (fd < 0) {
        // Kernels and file systems without unnamed files answer one of these.
        if (errno == EISDIR || errno == EOPNOTSUPP) {
            errno = EOPNOTSUPP;
        }
        return -1;
    }
    char link[kPlatformPathCapacity];
    descriptorPath(fd, link);
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return stat(link, &st); }) != 0) {
        close(fd);
        errno = EOPNOTSUPP;
        return -1;
    }
    file.handle = fd;
    return 0;
#else
    (void)folder;
    (void)flags;
    (void)file;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Links the open unnamed output under name; -1 with errno as linkat leaves it.
int linkUnnamed(const PlatformOutput& output, const char* name)
{
    char link[kPlatformPathCapacity];
    descriptorPath(descriptor(output.file), link);
    return sysCall(PlatformCall::Link, -1,
                   [&] { return linkat(AT_FDCWD, link, AT_FDCWD, name, AT_SYMLINK_FOLLOW); });
}

// Gives the new file the owner and group of the one it replaces, as far as this
// user may: root both, anyone else the group alone where they belong to it. A
// refusal (EPERM) is no failure; *ownerKept and *groupKept say what was kept.
int keepOwner(int fd, const PlatformOutput& output, bool* ownerKept, bool* groupKept)
{
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &st); }) != 0) {
        return -1;
    }
    const auto owner = static_cast<uid_t>(output.oldOwner);
    const auto group = static_cast<gid_t>(output.oldGroup);
    *ownerKept = st.st_uid == owner;
    *groupKept = st.st_gid == group;
    if (*ownerKept && *groupKept) {
        return 0;
    }
    const bool root = geteuid() == 0;
    const uid_t newOwner = root ? owner : static_cast<uid_t>(-1);
    if (sysCall(PlatformCall::Owner, -1, [&] { return fchown(fd, newOwner, group); }) == 0) {
        *ownerKept = *ownerKept || root;
        *groupKept = true;
        return 0;
    }
    return errno == EPERM ? 0 : -1;
}

#if defined(__linux__)
bool attributesUnsupported()
{
    return errno == ENOTSUP || errno == EOPNOTSUPP;
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// Copies one attribute of the replaced file onto the new one.
int copyAttribute(int fd, const char* from, const char* name, PlatformCall kind)
{
    const ssize_t size =
        sysCall(kind, ssize_t{-1}, [&] { return getxattr(from, name, nullptr, 0); });
    if (size < 0) {
        return -1;
    }
    const HeapText value = heapText(static_cast<size_t>(size) + 1);
    if (value == nullptr) {
        return -1;
    }
    const ssize_t got = sysCall(kind, ssize_t{-1}, [&] {
        return getxattr(from, name, value.get(), static_cast<size_t>(size));
    });
    if (got < 0) {
        return -1;
    }
    if (sysCall(kind, -1, [&] {
            return fsetxattr(fd, name, value.get(), static_cast<size_t>(got), 0);
        }) != 0) {
        return attributesUnsupported() ? 0 : -1;
    }
    return 0;
}

// Copies the replaced file's access ACL and its user. attributes onto the new file;
// security. and trusted. ones are the kernel's to set. A new file takes the
// folder's default ACL, which the replaced file may not have had: then it goes. A
// file system without extended attributes is no failure.
int keepAttributes(int fd, const char* from)
{
    bool hadAcl = false;
    ssize_t listed =
        sysCall(PlatformCall::Attributes, ssize_t{-1}, [&] { return listxattr(from, nullptr, 0); });
    if (listed < 0 && !attributesUnsupported()) {
        return -1;
    }
    if (listed > 0) {
        const auto room = static_cast<size_t>(listed);
        const HeapText names = heapText(room);
        if (names == nullptr) {
            return -1;
        }
        listed = sysCall(PlatformCall::Attributes, ssize_t{-1},
                         [&] { return listxattr(from, names.get(), room); });
        if (listed < 0) {
            return attributesUnsupported() ? 0 : -1;
        }
        for (const char* name = names.get(); name < names.get() + listed;
             name += std::strlen(name) + 1) {
            const bool acl = std::strcmp(name, kAccessAcl) == 0;
            if (!acl && std::strncmp(name, "user.", 5) != 0) {
                continue;
            }
            hadAcl = hadAcl || acl;
            if (copyAttribute(fd, from, name, acl ? PlatformCall::Acl : PlatformCall::Attributes) !=
                0) {
                return -1;
            }
        }
    }
    if (!hadAcl &&
        sysCall(PlatformCall::Acl, -1, [&] { return fremovexattr(fd, kAccessAcl); }) != 0 &&
        errno != ENODATA && !attributesUnsupported()) {
        return -1;
    }
    return 0;
}
#else
int keepAttributes(int /*fd*/, const char* /*from*/)
{
    return 0;
}
#endif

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
    if (path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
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
        if (platformClose(probed) != 0 || linkTarget(path, true, output.target) != 0) {
            return -1;
        }
        output.replacing = true;
        output.oldMode = static_cast<uint32_t>(st.st_mode & 07777);
        output.oldOwner = static_cast<uint32_t>(st.st_uid);
        output.oldGroup = static_cast<uint32_t>(st.st_gid);
    } else if (errno != ENOENT || linkTarget(path, false, output.target) != 0) {
        return -1;
    }

    char folder[kPlatformPathCapacity];
    const char* name = nullptr;
    if (splitPath(output.target, folder, &name) != 0) {
        return -1;
    }
    if (createUnnamed(folder, O_WRONLY, output.file) == 0) {
        output.direct = false;
        output.unnamed = true;
        return 0;
    }
    if (errno == EOPNOTSUPP && createNamedTemporary(folder, output) == 0) {
        return 0;
    }
    // A file the user may write, in a folder where they may not create one, can only
    // be written in place, as opening it would.
    if (output.replacing && (errno == EACCES || errno == EPERM)) {
        output.replacing = false;
        return openDirect(path, input, output);
    }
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
    sysCall(PlatformCall::Writeback, -1,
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
    if (!output.replacing) {
        // An unnamed file was made with the mode a new file gets there; a named one
        // was private while it was written, and takes that mode now.
        if (output.unnamed) {
            return 0;
        }
        char folder[kPlatformPathCapacity];
        const char* name = nullptr;
        if (splitPath(output.target, folder, &name) != 0) {
            return -1;
        }
        const mode_t mode = newFileMode(folder);
        return sysCall(PlatformCall::Permissions, -1, [&] { return fchmod(fd, mode); });
    }
    // What the replaced file had, in this order: owner and group (a change of owner
    // clears setuid and setgid), ACLs and attributes (an ACL rewrites the group
    // bits), and the permission bits last.
    bool ownerKept = false;
    bool groupKept = false;
    if (keepOwner(fd, output, &ownerKept, &groupKept) != 0 ||
        keepAttributes(fd, output.target) != 0) {
        return -1;
    }
    auto mode = static_cast<mode_t>(output.oldMode);
    if (!ownerKept) {
        mode &= static_cast<mode_t>(~S_ISUID);
    }
    if (!groupKept) {
        mode &= static_cast<mode_t>(~S_ISGID);
    }
    if (sysCall(PlatformCall::Permissions, -1, [&] { return fchmod(fd, mode); }) != 0) {
        return -1;
    }
    // Before an existing file is replaced, the new one must be on disk. (macOS's
    // fsync leaves it in the drive's cache; F_FULLFSYNC goes all the way.)
#if defined(__APPLE__)
    return sysCall(PlatformCall::Sync, -1, [&] { return fcntl(fd, F_FULLFSYNC); }) != -1 ? 0 : -1;
#else
    return sysCall(PlatformCall::Sync, -1, [&] { return fsync(fd); }) == 0 ? 0 : -1;
#endif
}

int platformOutputCommit(PlatformOutput& output)
{
    if (output.direct) {
        return platformClose(output.file);
    }
    holdInterruptsForGood();
    if (output.unnamed) {
        // A new output takes its name at once, unless a file of that name appeared
        // meanwhile: then, as for a replacement, a hidden name and a rename over it.
        if (!output.replacing) {
            if (linkUnnamed(output, output.target) == 0) {
                if (platformClose(output.file) != 0) {
                    sysCall(PlatformCall::Remove, -1, [&] { return unlink(output.target); });
                    return -1;
                }
                return 0;
            }
            if (errno != EEXIST) {
                platformClose(output.file);
                return -1;
            }
        }
        char folder[kPlatformPathCapacity];
        const char* name = nullptr;
        if (splitPath(output.target, folder, &name) != 0) {
            platformClose(output.file);
            return -1;
        }
        if (withHiddenName(folder, output.temporary,
                           [&](const char* hidden) { return linkUnnamed(output, hidden); }) != 0) {
            output.temporary[0] = '\0';
            platformClose(output.file);
            return -1;
        }
    }
    if (platformClose(output.file) != 0) {
        removeTemporary(output);
        return -1;
    }
    if (sysCall(PlatformCall::Rename, -1,
                [&] { return rename(output.temporary, output.target); }) != 0) {
        removeTemporary(output);
        return -1;
    }
    g_cleanupArmed = 0;
    output.temporary[0] = '\0';
    return 0;
}

void platformOutputDiscard(PlatformOutput& output)
{
    platformClose(output.file);
    removeTemporary(output);
}

// ---------------------------------------------------------------------------
// The input, held from its first reading to the commit

void platformWatchStart(const PlatformFile& file, const PlatformFileInfo& info,
                        PlatformWatch& watch)
{
    watch = PlatformWatch{};
    watch.seen = info;
    watch.watching = true;
#if defined(__linux__)
    // Every write through the file raises IN_MODIFY, even one that keeps its size
    // and time stamp; the watch follows the file, not its name.
    const int fd =
        sysCall(PlatformCall::Watch, -1, [] { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); });
    if (fd < 0) {
        return;
    }
    char link[kPlatformPathCapacity];
    descriptorPath(descriptor(file), link);
    if (sysCall(PlatformCall::Watch, -1, [&] { return inotify_add_watch(fd, link, IN_MODIFY); }) <
        0) {
        close(fd);
        return;
    }
    watch.handle = fd;
#else
    (void)file;
#endif
}

bool platformWatchChanged(PlatformWatch& watch, const PlatformFileInfo& current)
{
    if (!watch.watching || watch.changed) {
        return watch.changed;
    }
    // The change time is no sign of a write: chmod, an attribute or a new hard link
    // moves it too.
    watch.changed = current.size != watch.seen.size || current.modified != watch.seen.modified ||
                    current.device != watch.seen.device || current.node != watch.seen.node;
#if defined(__linux__)
    if (watch.handle >= 0) {
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t n = sysCall(PlatformCall::Watch, ssize_t{-1}, [&] {
                return read(static_cast<int>(watch.handle), events, sizeof events);
            });
            if (n > 0) {
                // Only IN_MODIFY was asked for; an overflow may have hidden one, and
                // the watch's removal means the file is gone.
                watch.changed = true;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Nothing more to read (EAGAIN); any other answer leaves the watch blind.
            watch.changed = watch.changed || !(n < 0 && errno == EAGAIN);
            break;
        }
    }
#endif
    return watch.changed;
}

void platformWatchStop(PlatformWatch& watch)
{
    if (watch.handle >= 0) {
        close(static_cast<int>(watch.handle));
    }
    watch.handle = -1;
    watch.watching = false;
}

// ---------------------------------------------------------------------------
// Scratch files

int platformScratchOpen(PlatformFile& file)
{
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || folder[0] == '\0') {
        folder = P_tmpdir;
    }
    if (createUnnamed(folder, O_RDWR, file) == 0) {
        return 0;
    }
    if (errno != EOPNOTSUPP) {
        return -1;
    }
    // Where the file system makes no unnamed files: a named one, gone from its folder
    // at once, with the signals that would end the run kept out meanwhile.
    char path[kPlatformPathCapacity];
    const int fd = createHidden(folder, O_RDWR, path, [](const char* name) {
        sysCall(PlatformCall::Remove, -1, [&] { return unlink(name); });
    });
    if (fd < 0) {
        return -1;
    }
    file.handle = fd;
    return 0;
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
    // not end the program; a console stream whose reader has gone loses its text,
    // never the conversion.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}
