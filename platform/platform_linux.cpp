// Linux's own calls, used where the kernel answers (see platform_linux.h): files
// with no name, two names swapped in one step, identities asked of the file system
// itself with birth times, folders and files held without being opened, inotify,
// ACLs and extended attributes, and the rest.
#include "platform/platform_linux.h"

#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/magic.h>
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
#include <cstring>

#include "platform/platform_internal.h"
#include "platform/platform_posix.h"

namespace {

bool sameFile(const struct stat& st, const PlatformFileInfo& info)
{
    return static_cast<uint64_t>(st.st_dev) == info.device &&
           static_cast<uint64_t>(st.st_ino) == info.node;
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
int statxAt(int fd, const char* name, int flags, struct statx& st)
{
    return sysCall(PlatformCall::Stat, -1, [&] {
        return statx(fd, name, flags | AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                     STATX_TYPE | STATX_INO | STATX_BTIME, &st);
    });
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

int renameNames(int folder, PlatformCall call, const char* from, const char* to, unsigned flags)
{
    return sysCall(
        call, -1, [&] { return renameat2(folder, from, folder, to, flags); }, nullptr,
        onNames(folder, from, to));
}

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

int linuxIdentityAt(int fd, const char* name, PlatformIdentity& identity)
{
    struct statx st {};
    if (statxAt(fd, name == nullptr ? "" : name, name == nullptr ? AT_EMPTY_PATH : 0, st) != 0) {
        return -1;
    }
    identity = identityFrom(st);
    return 0;
}

int linuxFileInfo(int fd, PlatformFileInfo& info)
{
    // Asked of the file system itself: FUSE and NFS attribute caches would show
    // what the file had before another program wrote it, until their timeout.
    struct statx st {};
    if (sysCall(PlatformCall::Stat, -1, [&] {
            return statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &st);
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

// The signal mask is changed by the system call itself: the C library's calls leave
// out the two signals it keeps for its threads (32 and 33, whose default action
// ends the process), and a SIG_SETMASK through them unblocks those two again. The
// kernel's set is the first (NSIG - 1) / 8 bytes of a sigset_t.
constexpr size_t kKernelSignalSetSize = (NSIG - 1) / 8;

void linuxChangeSignalMask(int how, const sigset_t* set, sigset_t* old)
{
    syscall(SYS_rt_sigprocmask, how, set, old, kKernelSignalSetSize);
}

// Blocks the signals the C library keeps for itself, for the whole run: the run
// never starts a thread, and a process that receives one of them ends at once.
void linuxBlockLibrarySignals()
{
    // sigaddset refuses these numbers; the kernel's set is a plain 64-bit mask.
    uint64_t reserved = 0;
    for (int s = 32; s < SIGRTMIN; ++s) {
        reserved |= uint64_t{1} << (s - 1);
    }
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &reserved, nullptr, sizeof reserved);
}

bool linuxSymlinksProtected()
{
    char setting = '1';
    const int fd = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, &setting, 1) != 1) {
            setting = '1';
        }
        close(fd);
    }
    return setting != '0';
}

// True when the user may write the file found, as opening it for writing would
// require; asked without opening it, which would wake the file's watchers and break
// its leases. Through the descriptor itself (faccessat2), where no filter of system
// calls may forbid that newer call; else through its name under /proc, and without
// /proc through its name in the held folder. The last two ask with the real user,
// which for this program is the effective one, through the older call itself: the
// C library's faccessat would try faccessat2 first.
int linuxWritable(int folder, const char* name, int fd)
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

// True when the folder open for reading at fd lets names be added but none removed
// or renamed (chattr +a). A folder whose flags cannot be asked counts as without.
bool linuxAppendOnly(int fd)
{
    int flags = 0;
    return sysCall(PlatformCall::Flags, -1, [&] { return ioctl(fd, FS_IOC_GETFLAGS, &flags); }) ==
               0 &&
           (static_cast<unsigned>(flags) & FS_APPEND_FL) != 0;
}

bool linuxLoopHoldsInput(int fd, const PlatformFileInfo& input)
{
    struct loop_info64 loop {};
    return ioctl(fd, LOOP_GET_STATUS64, &loop) == 0 && loop.lo_device == input.device &&
           loop.lo_inode == input.node;
}

// Opens a file with no name in folder, with the mode a new file made there gets
// (the umask or the folder's default ACL applied by the system), and makes sure it
// can be linked in later: that is decided now, never once the data is written.
// -1 with errno as the system answered (EOPNOTSUPP where the file cannot be linked).
int linuxCreateUnnamed(int folder, int flags, PlatformFile& file)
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

// Links the open unnamed file under name in folder; -1 with errno as linkat leaves
// it (EEXIST when the name is taken).
int linuxLinkUnnamed(int folder, const PlatformFile& file, const char* name)
{
    char link[kPlatformPathCapacity];
    descriptorPath(descriptor(file), link);
    PlatformCallSubject subject = onNames(folder, nullptr, name);
    subject.file = descriptor(file);
    return sysCall(
        PlatformCall::Link, -1,
        [&] { return linkat(AT_FDCWD, link, folder, name, AT_SYMLINK_FOLLOW); }, nullptr, subject);
}

int linuxRenameNoReplace(int folder, const char* from, const char* to)
{
    return renameNames(folder, PlatformCall::Rename, from, to, RENAME_NOREPLACE);
}

int linuxExchange(int folder, const char* a, const char* b)
{
    return renameNames(folder, PlatformCall::Exchange, a, b, RENAME_EXCHANGE);
}

void linuxDefaultAclMode(int listing, int held, mode_t& mode)
{
    const AttributeSource folder = attributesOf(listing, held);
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
        mode = static_cast<mode_t>(user << 6 | (masked ? mask : group) << 3 | other);
    }
}

int linuxKeepAttributes(int fd, int readable, int held)
{
    return keepAttributes(fd, attributesOf(readable, held));
}

void linuxWriteback(int fd, uint64_t offset, uint64_t length)
{
    // Only a hint: a failure here shows again in the sync before the replacement. A
    // filter of system calls may not list it.
    if (!noCallFilter()) {
        return;
    }
    sysCall(PlatformCall::Writeback, -1, [&] {
        return sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                               SYNC_FILE_RANGE_WRITE);
    });
}

PlatformAnswer linuxReserve(int fd, uint64_t offset, uint64_t length)
{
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

void linuxPrefault(void* buffer, size_t size)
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

int linuxRandomBytes(uint8_t* buffer, size_t count)
{
    return getrandom(buffer, count, GRND_NONBLOCK) == static_cast<ssize_t>(count) ? 0 : -1;
}

PlatformReopen linuxReopenRead(const char* path, const PlatformFileInfo& first, PlatformFile& file)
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

PlatformAnswer platformUnnamedMake(const PlatformFolder& folder, PlatformFile& file)
{
    return linuxCreateUnnamed(static_cast<int>(folder.handle), O_WRONLY, file) == 0
               ? PlatformAnswer::Made
               : answerOf(errno);
}

int platformUnnamedLink(const PlatformFolder& folder, const PlatformFile& file,
                        const PlatformChar* name)
{
    return linuxLinkUnnamed(static_cast<int>(folder.handle), file, name);
}

void linuxWatchStart(int file, PlatformWatch& watch)
{
    // There a write past the mount moves the change time, which no one can set back
    // as a modification time can be.
    watch.byStatus = writtenPastTheMount(file);
    // Every write through the file raises IN_MODIFY, even one that keeps its size
    // and time stamp; the watch follows the file, not its name.
    const int fd = offConsole(
        sysCall(PlatformCall::Watch, -1, [] { return inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }));
    if (fd < 0) {
        return;
    }
    char link[kPlatformPathCapacity];
    descriptorPath(file, link);
    const int mark =
        sysCall(PlatformCall::Watch, -1, [&] { return inotify_add_watch(fd, link, IN_MODIFY); });
    if (mark < 0) {
        close(fd);
        return;
    }
    watch.handle = fd;
    watch.mark = mark;
}

bool linuxWatchSawWrite(PlatformWatch& watch)
{
    if (watch.handle < 0) {
        return false;
    }
    bool seen = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = sysCall(PlatformCall::Watch, ssize_t{-1}, [&] {
            return read(static_cast<int>(watch.handle), events, sizeof events);
        });
        if (n > 0) {
            // Only IN_MODIFY was asked for; an overflow may have hidden one, and the
            // watch's removal means the file is gone.
            seen = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Nothing more to read (EAGAIN); any other answer leaves the watch blind.
        return seen || !(n < 0 && errno == EAGAIN);
    }
}

void linuxWatchStop(PlatformWatch& watch)
{
    if (watch.handle < 0) {
        return;
    }
    const auto fd = static_cast<int>(watch.handle);
    // Removed at once, the watch lets go of the file now, not when the kernel gets
    // round to freeing the instance. The close then waits for that freeing, a grace
    // period: a fraction of a millisecond in the median, under load too (handing the
    // instance to an io_uring, to be freed after the run, saved less than a
    // millisecond a run and is a call a seccomp filter may kill on).
    sysCall(PlatformCall::Watch, -1,
            [&] { return inotify_rm_watch(fd, static_cast<int>(watch.mark)); });
    close(fd);
}

int platformScratchLink(const PlatformFile& file, char (&path)[kPlatformPathCapacity])
{
    // Only a file made with no name can be linked; one that had a name and lost it
    // cannot (ENOENT).
    return nameInScratchFolder(path, [&](int folder, char(&name)[kPlatformHiddenLength + 1]) {
        return platformWithHiddenName([&](const char* hidden) {
            if (linuxLinkUnnamed(folder, file, hidden) == 0) {
                std::memcpy(name, hidden, sizeof name);
                return PlatformHiddenTry::Made;
            }
            return errno == EEXIST ? PlatformHiddenTry::Taken : PlatformHiddenTry::Failed;
        });
    });
}
