// The POSIX side of the platform layer, as Linux gives it: descriptors kept off the
// console's numbers, an output that has no name until it is complete and replaces
// only the file it found, what a replaced file keeps, signal handlers that remove a
// named temporary output, and the input known by its identity to the end.
#include <fcntl.h>
#include <langinfo.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/platform_seam.h"

namespace {

// Runs a system call, unless the test seam fails it first: then errno is set and
// the call's failure value returned, as the system would. A call that ran is told
// to the seam's recorder with what it worked on.
template <class Result, class Call>
Result sysCall(PlatformCall call, Result failure, Call run, size_t* count = nullptr,
               const PlatformCallSubject& subject = {})
{
    if (const int error = platformInjected(call, count)) {
        errno = error;
        return failure;
    }
    const Result result = run();
#if defined(SONARI3_FAULT_SEAM)
    const int error = errno;
    platformRecorded(call, subject, static_cast<int64_t>(result), count != nullptr ? *count : 0);
    errno = error;
#else
    (void)subject;
#endif
    return result;
}

int descriptor(const PlatformFile& file)
{
    return static_cast<int>(file.handle);
}

PlatformCallSubject onFile(int fd)
{
    PlatformCallSubject subject;
    subject.file = fd;
    return subject;
}

// A write of bytes, or (bytes null) a cut to length, or a reservation of length
// bytes from offset: what the seam's recorder needs to follow a file's bytes.
PlatformCallSubject onBytes(int fd, const void* bytes, uint64_t offset = 0, uint64_t length = 0,
                            bool cut = false)
{
    PlatformCallSubject subject = onFile(fd);
    subject.bytes = bytes;
    subject.offset = offset;
    subject.length = length;
    subject.cut = cut;
    return subject;
}

PlatformCallSubject onNames(int folder, const char* name, const char* other = nullptr)
{
    PlatformCallSubject subject;
    subject.folder = folder;
    subject.name = name;
    subject.other = other;
    return subject;
}

// One transfer stays well below what a single read or write may move.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// ---------------------------------------------------------------------------
// Descriptors

// Moves a descriptor the program opened off 0, 1 and 2, which a console stream
// would write into: that only happens where one of them was closed at the start
// and /dev/null could not take its place. Returns the descriptor, or -1 with errno.
int offConsole(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// open and openat with the seam and the console's numbers kept free.
int openFile(PlatformCall call, int folder, const char* path, int flags, mode_t mode = 0)
{
    return offConsole(sysCall(
        call, -1, [&] { return openat(folder, path, flags | O_CLOEXEC, mode); }, nullptr,
        onNames(folder, path)));
}

// The name under which an open file can be reached by anyone who holds it: it opens
// the file itself, not whatever its name now names.
void descriptorPath(int fd, char* out)
{
    std::snprintf(out, kPlatformPathCapacity, "/proc/self/fd/%d", fd);
}

// A file's identity asked of the file system itself (AT_STATX_FORCE_SYNC): FUSE and
// network file systems would otherwise answer from a cache that still shows the
// file a name held before another program changed it. The birth time comes with it
// where the file system keeps one. At fd and name, as fstatat takes them, links not
// followed; -1 with errno.
int identityAt(int fd, const char* name, int flags, struct statx& st)
{
    return sysCall(PlatformCall::Stat, -1, [&] {
        return statx(fd, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                     STATX_TYPE | STATX_INO | STATX_BTIME, &st);
    });
}

int folderOf(const PlatformFolder& folder)
{
    return static_cast<int>(folder.handle);
}

// Closes a descriptor the layer holds, if it holds one.
void closeHeld(intptr_t& fd)
{
    if (fd >= 0) {
        close(static_cast<int>(fd));
    }
    fd = -1;
}

// A file's identity from what statx gave: device and inode, and the birth time
// where the file system keeps one.
PlatformIdentity identityFrom(const struct statx& st)
{
    PlatformIdentity identity;
    identity.volume = makedev(st.stx_dev_major, st.stx_dev_minor);
    const uint64_t node = st.stx_ino;
    std::memcpy(identity.id, &node, sizeof node);
    if ((st.stx_mask & STATX_BTIME) != 0) {
        identity.birthSeconds = int64_t{st.stx_btime.tv_sec};
        identity.birthNanoseconds = int64_t{st.stx_btime.tv_nsec};
    }
    return identity;
}

bool sameFile(const struct stat& st, const PlatformIdentity& identity)
{
    uint64_t node = 0;
    std::memcpy(&node, identity.id, sizeof node);
    return static_cast<uint64_t>(st.st_dev) == identity.volume &&
           static_cast<uint64_t>(st.st_ino) == node;
}

bool sameFile(const struct stat& st, uint64_t device, uint64_t node)
{
    return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == node;
}

bool sameFile(const struct stat& st, const PlatformFileInfo& info)
{
    return sameFile(st, info.device, info.node);
}

// True where the process runs under no filter of system calls: /proc/self/status
// says "Seccomp: 0". An allow-list filter (a service's, a sandbox's) may kill the
// process on any call it does not list, so a call the program can do without is
// made only here; where the status cannot be read, a filter is assumed. Asked
// anew each time: a filter can be put in force at any moment, never lifted.
bool noCallFilter()
{
    const int fd = sysCall(PlatformCall::Filter, -1,
                           [] { return open("/proc/self/status", O_RDONLY | O_CLOEXEC); });
    if (fd < 0) {
        return false;
    }
    // The line comes after the groups, which a user in very many groups makes long:
    // past this room, a filter is assumed.
    char status[8192];
    size_t got = 0;
    while (got < sizeof status - 1) {
        const ssize_t n = read(fd, status + got, sizeof status - 1 - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    status[got] = '\0';
    const char* line = std::strstr(status, "\nSeccomp:");
    if (line == nullptr) {
        return false;
    }
    line += std::strlen("\nSeccomp:");
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    return line[0] == '0' && line[1] == '\n';
}

// ---------------------------------------------------------------------------
// Interrupts: the named temporary output, kept where a signal handler can reach it.

// Every signal that ends a program by default and that a user or the system sends
// on purpose: the classic ones, STKFLT and the real-time signals. The fault signals
// (SEGV, BUS, FPE, ILL, ABRT, TRAP, SYS) are left alone: the sanitizers own them.
sigset_t g_interrupts;

void collectInterrupts()
{
    sigemptyset(&g_interrupts);
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                        SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT}) {
        sigaddset(&g_interrupts, s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        sigaddset(&g_interrupts, s);
    }
}

int g_cleanupFolder = -1;
char g_cleanupName[kPlatformHiddenLength + 1];
volatile sig_atomic_t g_cleanupArmed = 0;

void onInterrupt(int signalNumber)
{
    if (g_cleanupArmed != 0) {
        unlinkat(g_cleanupFolder, g_cleanupName, 0);
    }
    // The handler was reset to the default on entry: once this handler returns,
    // the signal ends the program as it would have without one.
    raise(signalNumber);
}

// The signal mask is changed by the system call itself: the C library's calls leave
// out the two signals it keeps for its threads (32 and 33, whose default action
// ends the process), and a SIG_SETMASK through them unblocks those two again. The
// kernel's set is the first (NSIG - 1) / 8 bytes of a sigset_t.
constexpr size_t kKernelSignalSetSize = (NSIG - 1) / 8;

void changeSignalMask(int how, const sigset_t* set, sigset_t* old)
{
    syscall(SYS_rt_sigprocmask, how, set, old, kKernelSignalSetSize);
}

// Blocks the signals the C library keeps for itself, for the whole run: the run
// never starts a thread, and a process that receives one of them ends at once.
void blockLibrarySignals()
{
    // sigaddset refuses these numbers; the kernel's set is a plain 64-bit mask.
    uint64_t reserved = 0;
    for (int s = 32; s < SIGRTMIN; ++s) {
        reserved |= uint64_t{1} << (s - 1);
    }
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &reserved, nullptr, sizeof reserved);
}

// Keeps interrupts out while the temporary file comes into being or goes, so that
// the handler never sees it half registered.
sigset_t blockInterrupts()
{
    sigset_t old;
    sigemptyset(&old);
    changeSignalMask(SIG_BLOCK, &g_interrupts, &old);
    return old;
}

void restoreInterrupts(const sigset_t& old)
{
    changeSignalMask(SIG_SETMASK, &old, nullptr);
}

// The point of no return: from the commit's first link or rename on, every signal
// that can be blocked is held until the process ends, so that the run it would end
// finishes instead.
void holdSignalsForGood()
{
    sigset_t all;
    sigfillset(&all);
    changeSignalMask(SIG_BLOCK, &all, nullptr);
}

// ---------------------------------------------------------------------------
// Paths

// Copies the pieces into out, NUL-terminated; -1 when they do not fit.
int joinPath(char* out, const char* a, const char* b = "", const char* c = "")
{
    const int n = std::snprintf(out, kPlatformPathCapacity, "%s%s%s", a, b, c);
    if (n < 0 || static_cast<size_t>(n) >= kPlatformPathCapacity) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Splits path into its folder ("." when it has none) and its last name.
int splitPath(const char* path, char* folder, char* name)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return joinPath(folder, ".") != 0 ? -1 : joinPath(name, path);
    }
    const auto length = static_cast<size_t>(slash - path);
    if (length == 0) {
        return joinPath(folder, "/") != 0 ? -1 : joinPath(name, slash + 1);
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return joinPath(name, slash + 1);
}

// The kernel's rule for following a symbolic link (fs.protected_symlinks): in a
// sticky folder that others may write, only a link of the user's own or of the
// folder's owner is followed. The setting is read from /proc; where it cannot be,
// the rule is applied.
bool mayFollow(const struct stat& folder, const struct stat& link)
{
    if (link.st_uid == geteuid() || (folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) ||
        link.st_uid == folder.st_uid) {
        return true;
    }
    char setting = '1';
    const int fd = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &setting, 1) != 1) {
            setting = '1';
        }
        close(fd);
    }
    return setting == '0';
}

// Follows path to what writing through it reaches: its folder is held (O_PATH) and
// every link at its last name is followed one at a time, from the held folder (a
// user may work in a folder they cannot reach from the root), only where the kernel
// would follow it for this user (its own answer, then its rule applied to the link
// held, so that a link put there meanwhile is judged as it is), and at most as many
// as the kernel follows (MAXSYMLINKS). The folder's text is kept for the console.
// The end of a link to nothing is where a new output goes. -1 with errno.
int walkToTarget(const char* path, PlatformFolder& folder, PlatformName& name,
                 PlatformTarget& target, struct stat& reached, int& found)
{
    if (splitPath(path, folder.path, name) != 0) {
        return -1;
    }
    folder.handle = openFile(PlatformCall::Open, AT_FDCWD, folder.path, O_PATH | O_DIRECTORY);
    if (folder.handle < 0) {
        return -1;
    }
    // What the kernel itself reaches through the first link: the end of the walk
    // must be that file.
    bool throughSeen = false;
    struct stat through {};
    constexpr int kLinksFollowed = 40;
    for (int followed = 0;; ++followed) {
        const int held = openFile(PlatformCall::Open, folderOf(folder), name, O_PATH | O_NOFOLLOW);
        if (held < 0) {
            if (errno != ENOENT || throughSeen) {
                errno = throughSeen ? ESTALE : errno;
                return -1;
            }
            target = PlatformTarget::Missing;
            return 0;
        }
        struct stat st {};
        if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(held, &st); }) != 0) {
            close(held);
            return -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (throughSeen && !sameFile(st, static_cast<uint64_t>(through.st_dev),
                                         static_cast<uint64_t>(through.st_ino))) {
                close(held);
                errno = ESTALE;
                return -1;
            }
            reached = st;
            target = S_ISREG(st.st_mode) ? PlatformTarget::Regular : PlatformTarget::Other;
            found = held;
            return 0;
        }
        // The kernel's own answer for this name: a link it would not follow (EACCES,
        // ELOOP) is not followed here either. Where it reaches something other than
        // a regular file (a terminal, a pipe through /dev/stdout), the kernel's way
        // is the only one: such links need not name their end as text.
        const int end = openFile(PlatformCall::Open, folderOf(folder), name, O_PATH);
        const int answer = errno;
        struct stat folderStat {};
        if (end >= 0 && followed == 0) {
            throughSeen =
                sysCall(PlatformCall::Stat, -1, [&] { return fstat(end, &through); }) == 0;
        }
        if (end >= 0) {
            close(end);
        }
        if ((end < 0 && answer != ENOENT) || followed == kLinksFollowed ||
            sysCall(PlatformCall::Stat, -1, [&] { return fstat(folderOf(folder), &folderStat); }) !=
                0 ||
            !mayFollow(folderStat, st)) {
            close(held);
            errno = end < 0 && answer != ENOENT  ? answer
                    : followed == kLinksFollowed ? ELOOP
                                                 : EACCES;
            return -1;
        }
        if (throughSeen && !S_ISREG(through.st_mode)) {
            close(held);
            reached = through;
            target = PlatformTarget::Other;
            return 0;
        }
        char link[kPlatformPathCapacity];
        const ssize_t length = sysCall(PlatformCall::Stat, ssize_t{-1},
                                       [&] { return readlinkat(held, "", link, sizeof link - 1); });
        close(held);
        if (length <= 0) {
            return -1;
        }
        link[length] = '\0';
        char linkFolder[kPlatformPathCapacity];
        if (splitPath(link, linkFolder, name) != 0) {
            return -1;
        }
        const int next = openFile(PlatformCall::Open, link[0] == '/' ? AT_FDCWD : folderOf(folder),
                                  linkFolder, O_PATH | O_DIRECTORY);
        if (next < 0) {
            return -1;
        }
        closeHeld(folder.handle);
        folder.handle = next;
        char text[kPlatformPathCapacity];
        if (link[0] == '/' || std::strcmp(folder.path, ".") == 0) {
            joinPath(text, linkFolder);
        } else if (std::strcmp(linkFolder, ".") == 0) {
            joinPath(text, folder.path);
        } else {
            joinPath(text, folder.path, "/", linkFolder);
        }
        std::memcpy(folder.path, text, sizeof text);
    }
}

using HeapText = PlatformHeapBuffer<char>;

// Where a file's extended attributes are read: a descriptor opened for reading
// (fgetxattr refuses one opened only to hold the file), else, where the user may
// not read the file, the held descriptor's name under /proc.
struct AttributeSource {
    int fd = -1;
    char path[kPlatformPathCapacity] = {};
};

AttributeSource attributesOf(int readable, int held)
{
    AttributeSource source;
    source.fd = readable;
    if (readable < 0) {
        descriptorPath(held, source.path);
    }
    return source;
}

ssize_t readAttribute(const AttributeSource& source, const char* name, void* value, size_t size)
{
    return source.fd >= 0 ? fgetxattr(source.fd, name, value, size)
                          : getxattr(source.path, name, value, size);
}

ssize_t listAttributes(const AttributeSource& source, char* list, size_t size)
{
    return source.fd >= 0 ? flistxattr(source.fd, list, size) : listxattr(source.path, list, size);
}

mode_t currentUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Creates a file under a fresh hidden name in folder with mode 0600; the name is
// written to name. created(name) runs as it comes into being, with the signals that
// end a run kept out from its creation to that step. The descriptor, or -1.
template <class Created>
int createHidden(int folder, int flags, char* name, Created created)
{
    int fd = -1;
    platformWithHiddenName([&](const char* hidden) {
        const sigset_t old = blockInterrupts();
        fd = openFile(PlatformCall::Create, folder, hidden, flags | O_CREAT | O_EXCL, 0600);
        const int createError = errno;
        if (fd >= 0) {
            std::memcpy(name, hidden, kPlatformHiddenLength + 1);
            created(hidden);
        }
        restoreInterrupts(old);
        errno = createError;
        return fd >= 0           ? PlatformHiddenTry::Made
               : errno == EEXIST ? PlatformHiddenTry::Taken
                                 : PlatformHiddenTry::Failed;
    });
    return fd;
}

// The permission bits a file created in the folder with mode 0666 gets, as touch
// would make it: the folder's default ACL applies where it has one, else the umask.
mode_t newFileMode(const AttributeSource& folder)
{
    // The ACL as the kernel stores it: a 4-byte version, then entries of a 16-bit
    // tag, 16-bit permissions and a 32-bit id, all little-endian.
    constexpr char kDefaultAcl[] = "system.posix_acl_default";
    const ssize_t room = sysCall(PlatformCall::Acl, ssize_t{-1},
                                 [&] { return readAttribute(folder, kDefaultAcl, nullptr, 0); });
    const HeapText bytes = platformHeapBuffer<char>(room > 0 ? static_cast<size_t>(room) : 1);
    const auto* acl = reinterpret_cast<const uint8_t*>(bytes.get());
    const ssize_t size =
        room < 4 || bytes == nullptr ? -1 : sysCall(PlatformCall::Acl, ssize_t{-1}, [&] {
            return readAttribute(folder, kDefaultAcl, bytes.get(), static_cast<size_t>(room));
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
    return static_cast<mode_t>(0666 & ~currentUmask());
}

// ---------------------------------------------------------------------------
// The output's names, all relative to its held folder

// Links the open unnamed file under name in folder; -1 with errno as linkat leaves
// it (EEXIST when the name is taken).
int linkUnnamed(int folder, const PlatformFile& file, const char* name)
{
    char link[kPlatformPathCapacity];
    descriptorPath(descriptor(file), link);
    PlatformCallSubject subject = onNames(folder, nullptr, name);
    subject.file = descriptor(file);
    return sysCall(
        PlatformCall::Link, -1,
        [&] { return linkat(AT_FDCWD, link, folder, name, AT_SYMLINK_FOLLOW); }, nullptr, subject);
}

int renameNames(int folder, PlatformCall call, const char* from, const char* to, unsigned flags)
{
    return sysCall(
        call, -1, [&] { return renameat2(folder, from, folder, to, flags); }, nullptr,
        onNames(folder, from, to));
}

// True when the user may write the file found, as opening it for writing would
// require; asked without opening it, which would wake the file's watchers and break
// its leases. Through the descriptor itself (faccessat2), where no filter of system
// calls may forbid that newer call; else through its name under /proc, and without
// /proc through its name in the held folder. The last two ask with the real user,
// which for this program is the effective one, through the older call itself: the
// C library's faccessat would try faccessat2 first.
int writableHeld(int folder, const char* name, int fd)
{
    if (noCallFilter()) {
        const int asked = sysCall(PlatformCall::Open, -1, [&] {
            return static_cast<int>(
                syscall(SYS_faccessat2, fd, "", W_OK, AT_EACCESS | AT_EMPTY_PATH));
        });
        if (asked == 0 || (errno != ENOSYS && errno != EINVAL)) {
            return asked;
        }
    }
    char held[kPlatformPathCapacity];
    descriptorPath(fd, held);
    const int asked = sysCall(PlatformCall::Open, -1, [&] {
        return static_cast<int>(syscall(SYS_faccessat, AT_FDCWD, held, W_OK));
    });
    if (asked == 0 || errno != ENOENT) {
        return asked;
    }
    return sysCall(PlatformCall::Open, -1,
                   [&] { return static_cast<int>(syscall(SYS_faccessat, folder, name, W_OK)); });
}

// Opens the file found for reading too, where the user may: a hold made only to
// find a file does not keep it from being freed on FUSE, where its number could then
// come back as another file; an open does. It must still be the file found. A file
// the user may not read is held as found (no failure).
int pinFound(int folder, const char* name, PlatformFound& found)
{
    const int fd =
        openFile(PlatformCall::Open, folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return 0;
    }
    found.readable.handle = fd;
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &st); }) != 0 ||
        !sameFile(st, found.identity)) {
        closeHeld(found.readable.handle);
        errno = ENOENT;
        return -1;
    }
    return 0;
}

// True when the block device open at fd holds the input: its file system
// (st_rdev is the input's device), or, as a loop device, the input file itself.
bool deviceHoldsInput(int fd, const struct stat& st, const PlatformFileInfo& input)
{
    if (static_cast<uint64_t>(st.st_rdev) == input.device) {
        return true;
    }
    struct loop_info64 loop {};
    return ioctl(fd, LOOP_GET_STATUS64, &loop) == 0 && loop.lo_device == input.device &&
           loop.lo_inode == input.node;
}

// Opens a device, a FIFO or the like at path, to be written where it is: a rename
// over it would be wrong. It must be what the path named a moment ago (found), and
// neither the input nor the program's console. A block device is opened
// exclusively, which a mounted one refuses, and never when it holds the input.
int openDevice(const char* path, const PlatformFound& found, const PlatformFileInfo& input,
               PlatformFile& file)
{
    const int exclusive = S_ISBLK(static_cast<mode_t>(found.mode)) ? O_EXCL : 0;
    const int fd = openFile(PlatformCall::Open, AT_FDCWD, path, O_WRONLY | O_NOCTTY | exclusive);
    if (fd < 0) {
        return -1;
    }
    file.handle = fd;
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &st); }) != 0 ||
        S_ISREG(st.st_mode) || !sameFile(st, found.identity) ||
        (S_ISBLK(st.st_mode) && deviceHoldsInput(fd, st, input))) {
        platformClose(file);
        errno = EPERM;
        return -1;
    }
    return 0;
}

// What a refused unnamed or named file says: that the system makes none here (old
// kernels and file systems without them: EISDIR, EOPNOTSUPP, EINVAL, ENOSYS), that
// this user may not (a folder they may not write; seccomp filters and security
// modules: EPERM, EACCES), or that something failed.
PlatformAnswer answerOf(int error)
{
    if (error == EPERM || error == EACCES) {
        return PlatformAnswer::Refused;
    }
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS) {
        return PlatformAnswer::Missing;
    }
    return PlatformAnswer::Failed;
}

// Opens a file with no name in folder, with the mode a new file made there gets
// (the umask or the folder's default ACL applied by the system), and makes sure it
// can be linked in later: that is decided now, never once the data is written.
// -1 with errno as the system answered (EOPNOTSUPP where the file cannot be linked).
int createUnnamed(int folder, int flags, PlatformFile& file)
{
    const int fd = openFile(PlatformCall::Create, folder, ".", O_TMPFILE | flags, 0666);
    if (fd < 0) {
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
}

// Gives the new file the owner and group of the one it replaces, as far as this
// user may: root both, anyone else the group alone where they belong to it. A
// refusal (EPERM) is no failure; *ownerKept and *groupKept say what was kept.
int keepOwner(int fd, const PlatformFound& found, bool* ownerKept, bool* groupKept)
{
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &st); }) != 0) {
        return -1;
    }
    const auto owner = static_cast<uid_t>(found.owner);
    const auto group = static_cast<gid_t>(found.group);
    *ownerKept = st.st_uid == owner;
    *groupKept = st.st_gid == group;
    if (*ownerKept && *groupKept) {
        return 0;
    }
    const bool root = geteuid() == 0;
    const uid_t newOwner = root ? owner : static_cast<uid_t>(-1);
    if (sysCall(
            PlatformCall::Owner, -1, [&] { return fchown(fd, newOwner, group); }, nullptr,
            onFile(fd)) == 0) {
        *ownerKept = *ownerKept || root;
        *groupKept = true;
        return 0;
    }
    // Refused (EPERM), or an owner or group the user namespace does not map (EINVAL):
    // no failure, as for cp; root still keeps the group where it can.
    if (errno != EPERM && errno != EINVAL) {
        return -1;
    }
    if (errno == EINVAL && root && !*groupKept &&
        sysCall(
            PlatformCall::Owner, -1, [&] { return fchown(fd, static_cast<uid_t>(-1), group); },
            nullptr, onFile(fd)) == 0) {
        *groupKept = true;
    }
    return 0;
}

bool attributesUnsupported()
{
    return errno == ENOTSUP || errno == EOPNOTSUPP;
}

constexpr char kAccessAcl[] = "system.posix_acl_access";

// Copies one attribute of the replaced file onto the new one.
int copyAttribute(int fd, const AttributeSource& from, const char* name, PlatformCall kind)
{
    const ssize_t size =
        sysCall(kind, ssize_t{-1}, [&] { return readAttribute(from, name, nullptr, 0); });
    if (size < 0) {
        return -1;
    }
    const HeapText value = platformHeapBuffer<char>(static_cast<size_t>(size) + 1);
    if (value == nullptr) {
        return -1;
    }
    const ssize_t got = sysCall(kind, ssize_t{-1}, [&] {
        return readAttribute(from, name, value.get(), static_cast<size_t>(size));
    });
    if (got < 0) {
        return -1;
    }
    if (sysCall(
            kind, -1, [&] { return fsetxattr(fd, name, value.get(), static_cast<size_t>(got), 0); },
            nullptr, onFile(fd)) != 0) {
        return attributesUnsupported() ? 0 : -1;
    }
    return 0;
}

// Copies the replaced file's access ACL and its user. attributes onto the new file;
// security. and trusted. ones are the kernel's to set. A new file takes the
// folder's default ACL, which the replaced file may not have had: then it goes. A
// file system without extended attributes is no failure. The replaced file is read
// through a descriptor held since the open, never by its name.
int keepAttributes(int fd, const AttributeSource& from)
{
    bool hadAcl = false;
    ssize_t listed = sysCall(PlatformCall::Attributes, ssize_t{-1},
                             [&] { return listAttributes(from, nullptr, 0); });
    if (listed < 0 && !attributesUnsupported()) {
        return -1;
    }
    if (listed > 0) {
        const auto room = static_cast<size_t>(listed);
        const HeapText names = platformHeapBuffer<char>(room);
        if (names == nullptr) {
            return -1;
        }
        listed = sysCall(PlatformCall::Attributes, ssize_t{-1},
                         [&] { return listAttributes(from, names.get(), room); });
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
        sysCall(
            PlatformCall::Acl, -1, [&] { return fremovexattr(fd, kAccessAcl); }, nullptr,
            onFile(fd)) != 0 &&
        errno != ENODATA && !attributesUnsupported()) {
        return -1;
    }
    return 0;
}

// True when the folder open for reading at fd lets names be added but none removed
// or renamed (chattr +a). A folder whose flags cannot be asked counts as without.
bool folderAppendOnly(int fd)
{
    int flags = 0;
    return sysCall(PlatformCall::Flags, -1, [&] { return ioctl(fd, FS_IOC_GETFLAGS, &flags); }) ==
               0 &&
           (static_cast<unsigned>(flags) & FS_APPEND_FL) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

int platformRandomBytes(uint8_t* buffer, size_t count)
{
    if (getrandom(buffer, count, GRND_NONBLOCK) == static_cast<ssize_t>(count)) {
        return 0;
    }
    // Early in boot the pool may not be ready: names only need to differ.
    static uint64_t counter = 0;
    uint64_t x = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15u ^
                 static_cast<uint64_t>(time(nullptr)) ^ ++counter * 0xBF58476D1CE4E5B9u;
    for (size_t i = 0; i < count; ++i) {
        x ^= x >> 31;
        x *= 0x94D049BB133111EBu;
        buffer[i] = static_cast<uint8_t>(x >> 56);
    }
    return 0;
}

int platformOpenRead(const char* path, PlatformFile& file)
{
    const int fd = openFile(PlatformCall::Open, AT_FDCWD, path, O_RDONLY | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    file.handle = fd;
    return 0;
}

PlatformReopen platformReopenRead(const char* path, const PlatformFileInfo& first,
                                  PlatformFile& file)
{
    // The path is looked up once, into a descriptor that opens nothing: what it
    // names is checked before it is opened, so a FIFO or device put there is never
    // waited on or opened.
    const int held = openFile(PlatformCall::Open, AT_FDCWD, path, O_PATH);
    if (held < 0) {
        return PlatformReopen::Missing;
    }
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(held, &st); }) != 0 ||
        S_ISSOCK(st.st_mode)) {
        close(held);
        return PlatformReopen::Missing;
    }
    if (!S_ISREG(st.st_mode) || !sameFile(st, first)) {
        close(held);
        return PlatformReopen::Changed;
    }
    char link[kPlatformPathCapacity];
    descriptorPath(held, link);
    int fd = openFile(PlatformCall::Open, AT_FDCWD, link, O_RDONLY | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        // Without /proc: the path opened again as the first reading opened it, never
        // waiting on what it names, and only kept if it opens the file held.
        fd = openFile(PlatformCall::Open, AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
        struct stat now {};
        if (fd >= 0 && (sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &now); }) != 0 ||
                        !S_ISREG(now.st_mode) || !sameFile(now, first))) {
            close(fd);
            close(held);
            return PlatformReopen::Changed;
        }
    }
    close(held);
    if (fd < 0) {
        return PlatformReopen::Missing;
    }
    file.handle = fd;
    return PlatformReopen::Same;
}

bool platformStillAt(const char* path, const PlatformFileInfo& first)
{
    struct stat st {};
    return sysCall(PlatformCall::Stat, -1, [&] { return stat(path, &st); }) == 0 &&
           S_ISREG(st.st_mode) && sameFile(st, first);
}

int platformFileInfo(const PlatformFile& file, PlatformFileInfo& info)
{
    // Asked of the file system itself: FUSE and NFS attribute caches would show
    // what the file had before another program wrote it, until their timeout.
    struct statx st {};
    if (sysCall(PlatformCall::Stat, -1, [&] {
            return statx(descriptor(file), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                         STATX_BASIC_STATS, &st);
        }) != 0) {
        return -1;
    }
    info.regular = S_ISREG(st.stx_mode);
    info.size = info.regular ? uint64_t{st.stx_size} : 0;
    info.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    info.node = uint64_t{st.stx_ino};
    info.modified.seconds = int64_t{st.stx_mtime.tv_sec};
    info.modified.nanoseconds = int64_t{st.stx_mtime.tv_nsec};
    info.statusChanged.seconds = int64_t{st.stx_ctime.tv_sec};
    info.statusChanged.nanoseconds = int64_t{st.stx_ctime.tv_nsec};
    return 0;
}

int platformRead(const PlatformFile& file, void* buffer, size_t count, size_t* got)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    const int fd = descriptor(file);
    return platformTransfer(count, kMaxTransfer, got, [&](size_t at, size_t& want, size_t& moved) {
        const ssize_t n = sysCall(
            PlatformCall::Read, ssize_t{-1}, [&] { return read(fd, bytes + at, want); }, &want,
            onFile(fd));
        if (n < 0) {
            return errno == EINTR ? PlatformStep::Again : PlatformStep::Failed;
        }
        moved = static_cast<size_t>(n);
        return n == 0 ? PlatformStep::Ended : PlatformStep::Moved;
    });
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

int platformWrite(const PlatformFile& file, const void* data, size_t count, size_t* written)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    const int fd = descriptor(file);
    size_t done = 0;
    const int status =
        platformTransfer(count, kMaxTransfer, &done, [&](size_t at, size_t& want, size_t& moved) {
            const ssize_t n = sysCall(
                PlatformCall::Write, ssize_t{-1}, [&] { return write(fd, bytes + at, want); },
                &want, onBytes(fd, bytes + at));
            if (n < 0) {
                return errno == EINTR ? PlatformStep::Again : PlatformStep::Failed;
            }
            if (n == 0) {
                // Nothing moved and no error: no end a write could reach.
                errno = EIO;
                return PlatformStep::Failed;
            }
            moved = static_cast<size_t>(n);
            return PlatformStep::Moved;
        });
    if (written != nullptr) {
        *written = done;
    }
    return status;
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
// The output's primitives

int platformTargetFind(const char* path, const PlatformFileInfo& /*input*/, PlatformTarget& target,
                       PlatformFolder& folder, PlatformName& name, PlatformFound& found,
                       bool& appendOnly)
{
    appendOnly = false;
    if (path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    // From here on the folder is held, and every name is looked up in it.
    struct stat reached {};
    int held = -1;
    const auto giveUp = [&] {
        const int error = errno;
        platformFoundRelease(found);
        platformFolderRelease(folder);
        errno = error;
        return -1;
    };
    if (walkToTarget(path, folder, name, target, reached, held) != 0) {
        return giveUp();
    }
    found.held.handle = held;
    found.mode = static_cast<uint32_t>(reached.st_mode);
    found.owner = static_cast<uint32_t>(reached.st_uid);
    found.group = static_cast<uint32_t>(reached.st_gid);
    const uint64_t node = static_cast<uint64_t>(reached.st_ino);
    found.identity.volume = static_cast<uint64_t>(reached.st_dev);
    std::memcpy(found.identity.id, &node, sizeof node);
    if (target == PlatformTarget::Other) {
        return 0;
    }
    if (target == PlatformTarget::Regular) {
        // The file to be replaced, held and known by its identity from now on; what
        // it has is read from it, never again by its name.
        PlatformIdentity born;
        if (platformIdentityOf(found.held, born) == 0 && sameFile(reached, born)) {
            found.identity = born;
        }
        if (writableHeld(folderOf(folder), name, held) != 0 ||
            pinFound(folderOf(folder), name, found) != 0) {
            return giveUp();
        }
    }
    // The folder opened for reading too: its flags say whether names can be removed
    // and renamed in it, and the commit locks it. A folder the user may not read
    // gives neither, and the run goes on as if it allowed both.
    folder.listing = openFile(PlatformCall::Open, folderOf(folder), ".", O_RDONLY | O_DIRECTORY);
    appendOnly = folder.listing >= 0 && folderAppendOnly(static_cast<int>(folder.listing));
    return 0;
}

int platformDeviceOpen(const char* path, const PlatformFound& found, const PlatformFileInfo& input,
                       PlatformFile& file)
{
    return openDevice(path, found, input, file);
}

bool platformIsConsole(const PlatformFileInfo& info)
{
    // A character device (a terminal, /dev/null) takes the console's text and the
    // audio alike without harm.
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat console {};
        if (fstat(fd, &console) == 0 && !S_ISCHR(console.st_mode) &&
            static_cast<uint64_t>(console.st_dev) == info.device &&
            static_cast<uint64_t>(console.st_ino) == info.node) {
            return true;
        }
    }
    return false;
}

PlatformAnswer platformUnnamedMake(const PlatformFolder& folder, PlatformFile& file)
{
    return createUnnamed(folderOf(folder), O_WRONLY, file) == 0 ? PlatformAnswer::Made
                                                                : answerOf(errno);
}

PlatformAnswer platformNameMake(const PlatformFolder& folder, const PlatformChar* name,
                                PlatformFile& file)
{
    // Made with the signals that end a run kept out, and registered for the handler
    // that removes it, in one step.
    const int dir = folderOf(folder);
    const sigset_t old = blockInterrupts();
    const int fd = openFile(PlatformCall::Create, dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    const int error = errno;
    if (fd >= 0 && std::strlen(name) < sizeof g_cleanupName) {
        g_cleanupFolder = dir;
        std::memcpy(g_cleanupName, name, std::strlen(name) + 1);
        g_cleanupArmed = 1;
    }
    restoreInterrupts(old);
    if (fd < 0) {
        errno = error;
        if (error == EEXIST) {
            return PlatformAnswer::Taken;
        }
        // A named file is only ever refused or failed: it is the last way to make one.
        return answerOf(error) == PlatformAnswer::Refused ? PlatformAnswer::Refused
                                                          : PlatformAnswer::Failed;
    }
    file.handle = fd;
    return PlatformAnswer::Made;
}

int platformIdentityOf(const PlatformFile& file, PlatformIdentity& identity)
{
    struct statx st {};
    if (identityAt(descriptor(file), "", AT_EMPTY_PATH, st) != 0) {
        return -1;
    }
    identity = identityFrom(st);
    return 0;
}

int platformIdentityAt(const PlatformFolder& folder, const PlatformChar* name,
                       PlatformIdentity& identity)
{
    struct statx st {};
    if (identityAt(folderOf(folder), name, 0, st) != 0) {
        return -1;
    }
    identity = identityFrom(st);
    return 0;
}

int platformUnnamedLink(const PlatformFolder& folder, const PlatformFile& file,
                        const PlatformChar* name)
{
    return linkUnnamed(folderOf(folder), file, name);
}

int platformNameLink(const PlatformFolder& folder, const PlatformChar* from, const PlatformChar* to)
{
    const int dir = folderOf(folder);
    return sysCall(
        PlatformCall::Link, -1, [&] { return linkat(dir, from, dir, to, 0); }, nullptr,
        onNames(dir, from, to));
}

namespace {

// The handler no longer removes name once it has moved or gone.
void disarm(const char* name)
{
    if (g_cleanupArmed != 0 && std::strcmp(g_cleanupName, name) == 0) {
        g_cleanupArmed = 0;
    }
}

}  // namespace

int platformNameMove(const PlatformFolder& folder, const PlatformChar* from, const PlatformChar* to,
                     bool replace)
{
    const sigset_t old = blockInterrupts();
    const int moved = renameNames(folderOf(folder), PlatformCall::Rename, from, to,
                                  replace ? 0 : RENAME_NOREPLACE);
    const int error = errno;
    if (moved == 0) {
        disarm(from);
    }
    restoreInterrupts(old);
    errno = error;
    return moved;
}

PlatformSwap platformSwapIn(const PlatformFolder& folder, const PlatformChar* made,
                            const PlatformChar* target, PlatformName& displaced)
{
    // The two names swap their files: what target named is now at made.
    if (renameNames(folderOf(folder), PlatformCall::Exchange, made, target, RENAME_EXCHANGE) != 0) {
        // A file system or kernel without the exchange; the C library may answer
        // ENOSYS for EINVAL.
        return errno == EINVAL || errno == ENOSYS ? PlatformSwap::Unsupported
                                                  : PlatformSwap::Failed;
    }
    disarm(made);
    std::memcpy(displaced, made, std::strlen(made) + 1);
    return PlatformSwap::Done;
}

int platformSwapBack(const PlatformFolder& folder, const PlatformChar* made,
                     const PlatformChar* displaced, const PlatformChar* target)
{
    // The exchange put the displaced file at made's name: one more gives it back.
    (void)displaced;
    return renameNames(folderOf(folder), PlatformCall::Exchange, made, target, RENAME_EXCHANGE);
}

int platformNameRemove(const PlatformFolder& folder, const PlatformChar* name,
                       const PlatformIdentity* only)
{
    // Checked, then removed: a window of one system call, with the signals that would
    // remove the name too kept out meanwhile.
    const int dir = folderOf(folder);
    const sigset_t old = blockInterrupts();
    int removed = -1;
    bool checked = only == nullptr;
    if (!checked) {
        struct statx st {};
        if (identityAt(dir, name, 0, st) == 0) {
            const PlatformIdentity at = identityFrom(st);
            checked =
                at.volume == only->volume && std::memcmp(at.id, only->id, sizeof only->id) == 0;
            // Another file: the name is not the run's to remove, as if it were gone.
            errno = checked ? 0 : ENOENT;
        }
    }
    if (checked) {
        removed = sysCall(
            PlatformCall::Remove, -1, [&] { return unlinkat(dir, name, 0); }, nullptr,
            onNames(dir, name));
    }
    const int error = errno;
    disarm(name);
    restoreInterrupts(old);
    errno = error;
    return removed;
}

void platformNameShown(const PlatformFolder& folder, const PlatformChar* name,
                       char (&shown)[kPlatformPathCapacity])
{
    if (joinPath(shown, folder.path, "/", name) != 0) {
        joinPath(shown, name);
    }
}

int platformFoundOpen(const PlatformFolder& folder, const PlatformChar* name,
                      const PlatformFound& found, PlatformFile& file)
{
    // The existing file found, in a folder that allows no new names or no renames,
    // is written in place at the commit, and read first, for the copy of its old
    // contents that undoes a failed commit. Opened without creating, without blocking
    // on a FIFO and without becoming a terminal's controller, it must be the file
    // found.
    const int fd = openFile(PlatformCall::Open, folderOf(folder), name,
                            O_RDWR | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        return -1;
    }
    file.handle = fd;
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &st); }) != 0 ||
        !S_ISREG(st.st_mode) || !sameFile(st, found.identity)) {
        platformClose(file);
        errno = EPERM;
        return -1;
    }
    return 0;
}

int platformNewFileMode(const PlatformFolder& folder, const PlatformFile& file)
{
    const int fd = descriptor(file);
    const mode_t mode = newFileMode(
        attributesOf(static_cast<int>(folder.listing), static_cast<int>(folder.handle)));
    return sysCall(
        PlatformCall::Permissions, -1, [&] { return fchmod(fd, mode); }, nullptr,
        onBytes(fd, nullptr, 0, mode));
}

int platformKeepFound(const PlatformFound& found, const PlatformFile& file)
{
    // What the replaced file had, in this order: owner and group (a change of owner
    // clears setuid and setgid), ACLs and attributes (an ACL rewrites the group
    // bits), and the permission bits last.
    const int fd = descriptor(file);
    bool ownerKept = false;
    bool groupKept = false;
    if (keepOwner(fd, found, &ownerKept, &groupKept) != 0 ||
        keepAttributes(fd, attributesOf(static_cast<int>(found.readable.handle),
                                        static_cast<int>(found.held.handle))) != 0) {
        return -1;
    }
    auto mode = static_cast<mode_t>(found.mode & 07777);
    if (!ownerKept) {
        mode &= static_cast<mode_t>(~S_ISUID);
    }
    if (!groupKept) {
        mode &= static_cast<mode_t>(~S_ISGID);
    }
    return sysCall(
        PlatformCall::Permissions, -1, [&] { return fchmod(fd, mode); }, nullptr,
        onBytes(fd, nullptr, 0, mode));
}

int platformSync(const PlatformFile& file)
{
    const int fd = descriptor(file);
    return sysCall(
               PlatformCall::Sync, -1, [&] { return fsync(fd); }, nullptr, onFile(fd)) == 0
               ? 0
               : -1;
}

void platformWriteback(const PlatformFile& file, uint64_t offset, uint64_t length)
{
    // Only a hint: a failure here shows again in the sync before the replacement. A
    // filter of system calls may not list it.
    if (!noCallFilter()) {
        return;
    }
    const int fd = descriptor(file);
    sysCall(PlatformCall::Writeback, -1, [&] {
        return sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                               SYNC_FILE_RANGE_WRITE);
    });
}

PlatformLock platformLockTry(PlatformFolder& folder, const PlatformFile* file)
{
    // The folder's lock is taken on its reading descriptor: a folder the user may not
    // read gives none. Both go with the descriptor when the output is let go.
    const int fd = file != nullptr ? descriptor(*file) : static_cast<int>(folder.listing);
    if (fd < 0) {
        return PlatformLock::Missing;
    }
    if (sysCall(PlatformCall::Lock, -1, [&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
        return PlatformLock::Held;
    }
    if (errno == EWOULDBLOCK || errno == EINTR) {
        return PlatformLock::Busy;
    }
    // File systems without locks (NFS without its lock service, some FUSE ones).
    return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL ? PlatformLock::Missing
                                                                     : PlatformLock::Failed;
}

void platformPause(uint32_t milliseconds)
{
    // An interrupting signal's handler ends the run; any other wakes the sleep early,
    // which the caller's clock allows for.
    const timespec pause{static_cast<time_t>(milliseconds / 1000),
                         static_cast<long>(milliseconds % 1000) * 1'000'000L};
    nanosleep(&pause, nullptr);
}

uint64_t platformClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1'000'000u;
}

void platformHoldSignals()
{
    holdSignalsForGood();
}

PlatformAnswer platformReserve(const PlatformFile& file, uint64_t offset, uint64_t length)
{
    // Never posix_fallocate: where it is emulated it writes into the file.
    const int fd = descriptor(file);
    if (sysCall(
            PlatformCall::Reserve, -1,
            [&] {
                return fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                                 static_cast<off_t>(length));
            },
            nullptr, onBytes(fd, nullptr, offset, length)) == 0) {
        return PlatformAnswer::Made;
    }
    return errno == EOPNOTSUPP || errno == ENOSYS ? PlatformAnswer::Missing
                                                  : PlatformAnswer::Failed;
}

int platformSetLength(const PlatformFile& file, uint64_t size)
{
    const int fd = descriptor(file);
    return sysCall(
        PlatformCall::Write, -1, [&] { return ftruncate(fd, static_cast<off_t>(size)); }, nullptr,
        onBytes(fd, nullptr, 0, size, true));
}

void platformFolderRelease(PlatformFolder& folder)
{
    // Closing the folder's reading descriptor ends the commit's lock.
    g_cleanupArmed = 0;
    closeHeld(folder.handle);
    closeHeld(folder.listing);
}

void platformFoundRelease(PlatformFound& found)
{
    // The replaced file is held until the commit has checked what it displaced, so
    // that its inode number cannot come back meanwhile as another file that passes
    // the check.
    closeHeld(found.held.handle);
    closeHeld(found.readable.handle);
}

int platformLastError()
{
    return errno;
}

PlatformErrorKind platformLastErrorKind()
{
    switch (errno) {
    case EEXIST:
        return PlatformErrorKind::NameTaken;
    case ENOENT:
        return PlatformErrorKind::NameMissing;
    case EINVAL:
    case ENOSYS:
        return PlatformErrorKind::Unsupported;
    default:
        return PlatformErrorKind::Other;
    }
}

// ---------------------------------------------------------------------------
// The input, held from its first reading to the commit

namespace {

// True where inotify on the file sees only the writes made through this mount: a
// FUSE file system's backing files, an overlay's layers and a network file system's
// other clients can all be written past it. A file system that cannot be asked
// counts as one of these.
bool writtenPastTheMount(int fd)
{
    struct statfs fs {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstatfs(fd, &fs); }) != 0) {
        return true;
    }
    switch (static_cast<uint32_t>(fs.f_type)) {
    case FUSE_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case V9FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CODA_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

}  // namespace

void platformWatchStart(const PlatformFile& file, const PlatformFileInfo& info,
                        PlatformWatch& watch)
{
    watch = PlatformWatch{};
    watch.seen = info;
    watch.watching = true;
    // There a write past the mount moves the change time, which no one can set back
    // as a modification time can be.
    watch.byStatus = writtenPastTheMount(descriptor(file));
    // Every write through the file raises IN_MODIFY, even one that keeps its size
    // and time stamp; the watch follows the file, not its name.
    const int fd = offConsole(
        sysCall(PlatformCall::Watch, -1, [] { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }));
    if (fd < 0) {
        return;
    }
    char link[kPlatformPathCapacity];
    descriptorPath(descriptor(file), link);
    const int mark =
        sysCall(PlatformCall::Watch, -1, [&] { return inotify_add_watch(fd, link, IN_MODIFY); });
    if (mark < 0) {
        close(fd);
        return;
    }
    watch.handle = fd;
    watch.mark = mark;
}

bool platformWatchChanged(PlatformWatch& watch, const PlatformFileInfo& current)
{
    if (!watch.watching || watch.changed) {
        return watch.changed;
    }
    watch.changed = !platformSameFingerprint(current, watch.seen) ||
                    (watch.byStatus && current.statusChanged != watch.seen.statusChanged);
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
    return watch.changed;
}

void platformWatchStop(PlatformWatch& watch)
{
    if (watch.handle >= 0) {
        const auto fd = static_cast<int>(watch.handle);
        // Removed at once, the watch lets go of the file now, not when the kernel
        // gets round to freeing the instance. The close then waits for that freeing, a
        // grace period: a fraction of a millisecond in the median, under load too
        // (handing the instance to an io_uring, to be freed after the run, saved less
        // than a millisecond a run and is a call a seccomp filter may kill on).
        sysCall(PlatformCall::Watch, -1,
                [&] { return inotify_rm_watch(fd, static_cast<int>(watch.mark)); });
        close(fd);
    }
    watch.handle = -1;
    watch.mark = -1;
    watch.watching = false;
}

// ---------------------------------------------------------------------------
// Heap buffers

void platformPrefault(void* buffer, size_t size)
{
    // Only whole pages: the buffer's first and last may be shared with others.
    // Kernels before 5.14 do not know the advice (EINVAL): the pages then come one
    // fault at a time, as without it.
    const auto page = static_cast<size_t>(getpagesize());
    const size_t skip = (page - reinterpret_cast<uintptr_t>(buffer) % page) % page;
    if (size >= skip + page) {
        madvise(static_cast<uint8_t*>(buffer) + skip, (size - skip) / page * page,
                MADV_POPULATE_WRITE);
    }
}

// ---------------------------------------------------------------------------
// Scratch files

namespace {

// True when the scratch folder held at folder keeps every name made in it (chattr
// +a): a named scratch file could not be removed from it, and is never made there.
bool scratchFolderAppendOnly(int folder)
{
    const int listing = openFile(PlatformCall::Open, folder, ".", O_RDONLY | O_DIRECTORY);
    const bool appendOnly = listing >= 0 && folderAppendOnly(listing);
    if (listing >= 0) {
        close(listing);
    }
    if (appendOnly) {
        errno = EPERM;
    }
    return appendOnly;
}

}  // namespace

namespace {

// The system's temporary folder: TMPDIR, else the C library's default.
const char* scratchFolderPath()
{
    const char* path = std::getenv("TMPDIR");
    return path == nullptr || path[0] == '\0' ? P_tmpdir : path;
}

int openScratchFolder()
{
    return openFile(PlatformCall::Open, AT_FDCWD, scratchFolderPath(), O_PATH | O_DIRECTORY);
}

// Makes a name in the temporary folder for the file make gives it, and writes the
// whole path to path. 0, or -1 with errno.
template <class Make>
int nameInScratchFolder(char (&path)[kPlatformPathCapacity], Make make)
{
    const int folder = openScratchFolder();
    if (folder < 0) {
        return -1;
    }
    char name[kPlatformHiddenLength + 1] = {};
    const int status = make(folder, name);
    const int error = errno;
    close(folder);
    if (status != 0 || joinPath(path, scratchFolderPath(), "/", name) != 0) {
        path[0] = '\0';
        errno = status != 0 ? error : ENAMETOOLONG;
        return -1;
    }
    return 0;
}

}  // namespace

int platformScratchOpen(PlatformFile& file)
{
    const int folder = openScratchFolder();
    if (folder < 0) {
        return -1;
    }
    int status = createUnnamed(folder, O_RDWR, file);
    if (status != 0 && answerOf(errno) != PlatformAnswer::Failed &&
        !scratchFolderAppendOnly(folder)) {
        // Where the system makes no unnamed files: a named one, gone from its folder
        // at once, with the signals that would end the run kept out meanwhile. One
        // whose name cannot be removed is given up.
        char name[kPlatformHiddenLength + 1];
        bool removed = false;
        int fd = createHidden(folder, O_RDWR, name, [&](const char* hidden) {
            removed = sysCall(
                          PlatformCall::Remove, -1, [&] { return unlinkat(folder, hidden, 0); },
                          nullptr, onNames(folder, hidden)) == 0;
        });
        if (fd >= 0 && !removed) {
            const int error = errno;
            close(fd);
            fd = -1;
            errno = error;
        }
        file.handle = fd;
        status = fd < 0 ? -1 : 0;
    }
    const int error = errno;
    close(folder);
    errno = error;
    return status;
}

int platformScratchLink(const PlatformFile& file, char (&path)[kPlatformPathCapacity])
{
    // Only a file made with no name can be linked; one that had a name and lost it
    // cannot (ENOENT).
    return nameInScratchFolder(path, [&](int folder, char(&name)[kPlatformHiddenLength + 1]) {
        char link[kPlatformPathCapacity];
        descriptorPath(descriptor(file), link);
        return platformWithHiddenName([&](const char* hidden) {
            PlatformCallSubject subject = onNames(folder, nullptr, hidden);
            subject.file = descriptor(file);
            if (sysCall(
                    PlatformCall::Link, -1,
                    [&] { return linkat(AT_FDCWD, link, folder, hidden, AT_SYMLINK_FOLLOW); },
                    nullptr, subject) == 0) {
                std::memcpy(name, hidden, sizeof name);
                return PlatformHiddenTry::Made;
            }
            return errno == EEXIST ? PlatformHiddenTry::Taken : PlatformHiddenTry::Failed;
        });
    });
}

int platformScratchNamed(PlatformFile& file, char (&path)[kPlatformPathCapacity])
{
    return nameInScratchFolder(path, [&](int folder, char(&name)[kPlatformHiddenLength + 1]) {
        const int fd = createHidden(folder, O_WRONLY, name, [](const char*) {});
        file.handle = fd;
        return fd < 0 ? -1 : 0;
    });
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

// ---------------------------------------------------------------------------
// The process

char** platformArguments(int* /*argc*/, char** argv)
{
    return argv;
}

void platformSetUp()
{
    // A program started with 0, 1 or 2 closed (by a service manager, cron, or a
    // shell's >&-) would give those numbers to the first files it opens, and the
    // console's text would be written into them. /dev/null takes their place; where
    // it cannot, every descriptor the program opens is moved above 2.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = open("/dev/null", O_RDWR | O_NOCTTY);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
    blockLibrarySignals();
    collectInterrupts();
    // One call a signal: the handler is set and the old action read at once, and a
    // signal the program was started to ignore gets its SIG_IGN back. They are held
    // meanwhile, so that no such signal reaches the handler: one held while ignored
    // is discarded when SIG_IGN is put back, as it would have been on arrival.
    const sigset_t mask = blockInterrupts();
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction old {};
        if (sigismember(&g_interrupts, s) == 1 && sigaction(s, &action, &old) == 0 &&
            old.sa_handler == SIG_IGN) {
            sigaction(s, &old, nullptr);
        }
    }
    restoreInterrupts(mask);
    // Over a file-size limit a write must fail (and so remove the temporary file),
    // not end the program; a console stream whose reader has gone loses its text,
    // never the conversion.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}
