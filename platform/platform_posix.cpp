// The POSIX side of the platform layer, in what POSIX systems and the BSDs share:
// descriptors kept off the console's numbers, folders held and names looked up in
// them, a named temporary output that a signal handler removes, the file found
// known by its identity, and the input watched by its size and times. Linux's own
// calls (platform_linux.h) are used where they are built and the kernel answers.
#include <fcntl.h>
#include <langinfo.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include "platform/platform_linux.h"
#include "platform/platform_posix.h"
#include "platform/platform_seam.h"

namespace {

// One transfer stays well below what a single read or write may move.
constexpr size_t kMaxTransfer = size_t{1} << 30;

int folderOf(const PlatformFolder& folder)
{
    return static_cast<int>(folder.handle);
}

// True when the folder open for reading at fd lets names be added but none removed
// or renamed (chattr +a). Only Linux can be asked; elsewhere such a folder is seen
// only by the failures it gives.
bool folderAppendOnly(int fd)
{
    if constexpr (kLinuxExtras) {
        return linuxAppendOnly(fd);
    }
    (void)fd;
    return false;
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
                        SIGVTALRM, SIGPROF, SIGIO}) {
        sigaddset(&g_interrupts, s);
    }
#if defined(SIGPWR)
    sigaddset(&g_interrupts, SIGPWR);
#endif
#if defined(SIGSTKFLT)
    sigaddset(&g_interrupts, SIGSTKFLT);
#endif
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

// The signal mask as the program changes it: through the system call itself where
// Linux's extras are built (the C library's calls leave out the two signals it keeps
// for its threads).
void changeSignalMask(int how, const sigset_t* set, sigset_t* old)
{
    if constexpr (kLinuxExtras) {
        linuxChangeSignalMask(how, set, old);
    } else {
        sigprocmask(how, set, old);
    }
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
    // A folder part longer than the layer holds is refused, never copied past its room.
    if (length >= kPlatformPathCapacity) {
        errno = kPlatformFoundPathTooLong;
        return -1;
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
    // Only Linux is known to have the rule; elsewhere the kernel's own answer alone
    // decides.
    if constexpr (kLinuxExtras) {
        return !linuxSymlinksProtected();
    }
    return true;
}

// What a look at a name in the held folder found: what is there, a link not
// followed, and, on Linux, the name held (O_PATH), so that what follows works on
// what was looked at.
struct NameLook {
    int held = -1;
    struct stat st {};
};

// Looks at name in folder, a link not followed. -1 with errno (ENOENT: nothing).
int lookAt(int folder, const char* name, NameLook& look)
{
    if constexpr (kLinuxExtras) {
        look.held = openFile(PlatformCall::Open, folder, name, kHoldOnly | O_NOFOLLOW);
        if (look.held < 0) {
            return -1;
        }
        if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(look.held, &look.st); }) != 0) {
            const int error = errno;
            close(look.held);
            look.held = -1;
            errno = error;
            return -1;
        }
        return 0;
    }
    return sysCall(PlatformCall::Stat, -1,
                   [&] { return fstatat(folder, name, &look.st, AT_SYMLINK_NOFOLLOW); });
}

// What the kernel itself reaches through name, links followed: -1 with its answer.
int kernelReaches(int folder, const char* name, struct stat& st)
{
    if constexpr (kLinuxExtras) {
        const int end = openFile(PlatformCall::Open, folder, name, kHoldOnly);
        if (end < 0) {
            return -1;
        }
        const int known = sysCall(PlatformCall::Stat, -1, [&] { return fstat(end, &st); });
        const int error = errno;
        close(end);
        errno = error;
        return known;
    }
    return sysCall(PlatformCall::Stat, -1, [&] { return fstatat(folder, name, &st, 0); });
}

// The text of the link looked at: read from the link held, where it is held.
ssize_t readLink(const NameLook& look, int folder, const char* name, char* out, size_t room)
{
    return sysCall(PlatformCall::Stat, ssize_t{-1}, [&] {
        return look.held >= 0 ? readlinkat(look.held, "", out, room)
                              : readlinkat(folder, name, out, room);
    });
}

// A folder held for the walk and the names looked up in it.
int holdFolder(int at, const char* path)
{
    return openFile(PlatformCall::Open, at, path, kHoldOnly | O_DIRECTORY);
}

// The walk from a path to what writing through it reaches.
struct Walk {
    PlatformFolder& folder;
    PlatformName& name;
    PlatformTarget target = PlatformTarget::Missing;
    struct stat reached {};
    int found = -1;            // the file reached, held where the system holds names
    int followed = 0;          // links followed so far
    bool throughSeen = false;  // the kernel's own end of the first link is known
    struct stat through {};
};

// As many links as the kernel follows (MAXSYMLINKS).
constexpr int kLinksFollowed = 40;

// Follows the link looked at: the folder it names is held in place of the last one,
// and its text kept for the console.
int followLink(Walk& w, const NameLook& look)
{
    char link[kPlatformPathCapacity];
    const ssize_t length = readLink(look, folderOf(w.folder), w.name, link, sizeof link - 1);
    if (length <= 0) {
        return -1;
    }
    link[length] = '\0';
    char linkFolder[kPlatformPathCapacity];
    if (splitPath(link, linkFolder, w.name) != 0) {
        return -1;
    }
    const int next = holdFolder(link[0] == '/' ? AT_FDCWD : folderOf(w.folder), linkFolder);
    if (next < 0) {
        return -1;
    }
    closeHeld(w.folder.handle);
    w.folder.handle = next;
    char text[kPlatformPathCapacity];
    if (link[0] == '/' || std::strcmp(w.folder.path, ".") == 0) {
        joinPath(text, linkFolder);
    } else if (std::strcmp(linkFolder, ".") == 0) {
        joinPath(text, w.folder.path);
    } else {
        joinPath(text, w.folder.path, "/", linkFolder);
    }
    std::memcpy(w.folder.path, text, sizeof text);
    ++w.followed;
    return 0;
}

// One step of the walk: the name in the held folder looked at, and a link there
// followed, only where the kernel would follow it for this user (its own answer,
// then its rule applied to the link looked at, so that a link put there meanwhile is
// judged as it is). 1 at the walk's end, 0 after a link, -1 with errno.
int walkStep(Walk& w)
{
    NameLook look;
    if (lookAt(folderOf(w.folder), w.name, look) != 0) {
        if (errno != ENOENT || w.throughSeen) {
            errno = w.throughSeen ? kPlatformFoundLinkChanged : errno;
            return -1;
        }
        // The end of a link to nothing, or no file: where a new output goes.
        w.target = PlatformTarget::Missing;
        return 1;
    }
    if (!S_ISLNK(look.st.st_mode)) {
        // The end must be what the kernel reached through the first link.
        if (w.throughSeen && !sameFile(look.st, static_cast<uint64_t>(w.through.st_dev),
                                       static_cast<uint64_t>(w.through.st_ino))) {
            if (look.held >= 0) {
                close(look.held);
            }
            errno = kPlatformFoundLinkChanged;
            return -1;
        }
        w.reached = look.st;
        w.target = S_ISREG(look.st.st_mode) ? PlatformTarget::Regular : PlatformTarget::Other;
        w.found = look.held;
        return 1;
    }
    // The kernel's own answer for this name: a link it would not follow (EACCES,
    // ELOOP) is not followed here either. Where it reaches something other than a
    // regular file (a terminal, a pipe through /dev/stdout), the kernel's way is the
    // only one: such links need not name their end as text.
    struct stat end {};
    const int ended = kernelReaches(folderOf(w.folder), w.name, end);
    const int answer = errno;
    if (ended == 0 && w.followed == 0) {
        w.throughSeen = true;
        w.through = end;
    }
    struct stat folder {};
    const bool refused =
        (ended != 0 && answer != ENOENT) || w.followed == kLinksFollowed ||
        sysCall(PlatformCall::Stat, -1, [&] { return fstat(folderOf(w.folder), &folder); }) != 0 ||
        !mayFollow(folder, look.st);
    if (refused || (w.throughSeen && !S_ISREG(w.through.st_mode))) {
        if (look.held >= 0) {
            close(look.held);
        }
        if (refused) {
            errno = ended != 0 && answer != ENOENT ? answer
                    : w.followed == kLinksFollowed ? ELOOP
                                                   : EACCES;
            return -1;
        }
        w.reached = w.through;
        w.target = PlatformTarget::Other;
        return 1;
    }
    const int followed = followLink(w, look);
    if (look.held >= 0) {
        close(look.held);
    }
    return followed;
}

// Follows path to what writing through it reaches: its folder is held and every
// link at its last name is followed one step at a time, from the held folder (a
// user may work in a folder they cannot reach from the root), and at most as many
// as the kernel follows. The folder's text is kept for the console. -1 with errno.
int walkToTarget(const char* path, PlatformFolder& folder, PlatformName& name,
                 PlatformTarget& target, struct stat& reached, int& found)
{
    if (splitPath(path, folder.path, name) != 0) {
        return -1;
    }
    folder.handle = holdFolder(AT_FDCWD, folder.path);
    if (folder.handle < 0) {
        return -1;
    }
    Walk w{folder, name};
    for (;;) {
        const int step = walkStep(w);
        if (step < 0) {
            return -1;
        }
        if (step > 0) {
            target = w.target;
            reached = w.reached;
            found = w.found;
            return 0;
        }
    }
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

// ---------------------------------------------------------------------------
// The output's names, all relative to its held folder

// True when the user may write the file found at name in folder (held at held on
// Linux), as opening it for writing would require; asked without opening it, which
// would wake the file's watchers and break its leases.
int writableFound(int folder, const char* name, int held)
{
    if constexpr (kLinuxExtras) {
        return linuxWritable(folder, name, held);
    }
    (void)held;
    return sysCall(PlatformCall::Open, -1,
                   [&] { return faccessat(folder, name, W_OK, AT_EACCESS); });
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
    const bool known = sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &st); }) == 0;
    if (!known || !sameFile(st, found.identity)) {
        const int error = known ? kPlatformFoundChanged : errno;
        closeHeld(found.readable.handle);
        errno = error;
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
    if constexpr (kLinuxExtras) {
        return linuxLoopHoldsInput(fd, input);
    }
    return false;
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
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &st); }) != 0) {
        const int error = errno;
        platformClose(file);
        errno = error;
        return -1;
    }
    // What the path names now must be what was found there, and no block device that
    // holds the input.
    const int refused = S_ISREG(st.st_mode) || !sameFile(st, found.identity) ? kPlatformFoundChanged
                        : S_ISBLK(st.st_mode) && deviceHoldsInput(fd, st, input)
                            ? kPlatformFoundHoldsInput
                            : 0;
    if (refused != 0) {
        platformClose(file);
        errno = refused;
        return -1;
    }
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

}  // namespace

// ---------------------------------------------------------------------------
// Files

int platformRandomBytes(uint8_t* buffer, size_t count)
{
    if constexpr (kLinuxExtras) {
        if (linuxRandomBytes(buffer, count) == 0) {
            return 0;
        }
    } else if (const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
        const ssize_t got = read(fd, buffer, count);
        close(fd);
        if (got == static_cast<ssize_t>(count)) {
            return 0;
        }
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
    if constexpr (kLinuxExtras) {
        return linuxReopenRead(path, first, file);
    }
    // What the path names is looked at before it is opened, and opened without
    // waiting on a FIFO; only the file first read is kept (a window of one call).
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return stat(path, &st); }) != 0 ||
        S_ISSOCK(st.st_mode)) {
        return PlatformReopen::Missing;
    }
    if (!S_ISREG(st.st_mode) || !sameFile(st, first)) {
        return PlatformReopen::Changed;
    }
    const int fd = openFile(PlatformCall::Open, AT_FDCWD, path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return PlatformReopen::Missing;
    }
    struct stat now {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &now); }) != 0 ||
        !S_ISREG(now.st_mode) || !sameFile(now, first)) {
        close(fd);
        return PlatformReopen::Changed;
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
    if constexpr (kLinuxExtras) {
        return linuxFileInfo(descriptor(file), info);
    }
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(descriptor(file), &st); }) != 0) {
        return -1;
    }
    info.regular = S_ISREG(st.st_mode);
    info.size = info.regular ? static_cast<uint64_t>(st.st_size) : 0;
    info.device = static_cast<uint64_t>(st.st_dev);
    info.node = static_cast<uint64_t>(st.st_ino);
    info.modified.seconds = int64_t{st.st_mtim.tv_sec};
    info.modified.nanoseconds = int64_t{st.st_mtim.tv_nsec};
    info.statusChanged.seconds = int64_t{st.st_ctim.tv_sec};
    info.statusChanged.nanoseconds = int64_t{st.st_ctim.tv_nsec};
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
        if (held >= 0 && platformIdentityOf(found.held, born) == 0 && sameFile(reached, born)) {
            found.identity = born;
        }
        if (writableFound(folderOf(folder), name, held) != 0 ||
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

namespace {

PlatformIdentity identityOfStat(const struct stat& st)
{
    PlatformIdentity identity;
    identity.volume = static_cast<uint64_t>(st.st_dev);
    const auto node = static_cast<uint64_t>(st.st_ino);
    std::memcpy(identity.id, &node, sizeof node);
    return identity;
}

// A file's identity at name in folder, a link not followed, or (name null) of the
// open file fd. Linux asks the file system itself and gives the birth time too.
int identityAt(int fd, const char* name, PlatformIdentity& identity)
{
    if constexpr (kLinuxExtras) {
        return linuxIdentityAt(fd, name, identity);
    }
    struct stat st {};
    if (sysCall(PlatformCall::Stat, -1, [&] {
            return name == nullptr ? fstat(fd, &st) : fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
        return -1;
    }
    identity = identityOfStat(st);
    return 0;
}

}  // namespace

int platformIdentityOf(const PlatformFile& file, PlatformIdentity& identity)
{
    return identityAt(descriptor(file), nullptr, identity);
}

int platformIdentityAt(const PlatformFolder& folder, const PlatformChar* name,
                       PlatformIdentity& identity)
{
    return identityAt(folderOf(folder), name, identity);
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
    const int dir = folderOf(folder);
    const sigset_t old = blockInterrupts();
    int moved = -1;
    if (!replace) {
        // Only Linux renames without replacing; elsewhere the plan gives the file a
        // second name instead.
        if constexpr (kLinuxExtras) {
            moved = linuxRenameNoReplace(dir, from, to);
        } else {
            errno = EINVAL;
        }
    } else {
        moved = sysCall(
            PlatformCall::Rename, -1, [&] { return renameat(dir, from, dir, to); }, nullptr,
            onNames(dir, from, to));
    }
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
    // The two names swap their files: what target named is now at made. Only Linux
    // swaps two names in one step.
    if constexpr (!kLinuxExtras) {
        return PlatformSwap::Unsupported;
    }
    if (linuxExchange(folderOf(folder), made, target) != 0) {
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
    if constexpr (kLinuxExtras) {
        return linuxExchange(folderOf(folder), made, target);
    }
    errno = ENOSYS;
    return -1;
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
        PlatformIdentity at;
        if (identityAt(dir, name, at) == 0) {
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
    if (sysCall(PlatformCall::Stat, -1, [&] { return fstat(fd, &st); }) != 0) {
        const int error = errno;
        platformClose(file);
        errno = error;
        return -1;
    }
    if (!S_ISREG(st.st_mode) || !sameFile(st, found.identity)) {
        platformClose(file);
        errno = kPlatformFoundChanged;
        return -1;
    }
    return 0;
}

int platformNewFileMode(const PlatformFolder& folder, const PlatformFile& file)
{
    const int fd = descriptor(file);
    // As touch would make it: the folder's default ACL applies where it has one (on
    // Linux, which can be asked), else the umask.
    auto mode = static_cast<mode_t>(0666 & ~currentUmask());
    if constexpr (kLinuxExtras) {
        linuxDefaultAclMode(static_cast<int>(folder.listing), static_cast<int>(folder.handle),
                            mode);
    }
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
    if (keepOwner(fd, found, &ownerKept, &groupKept) != 0) {
        return -1;
    }
    // ACLs and extended attributes are Linux's to copy.
    if constexpr (kLinuxExtras) {
        if (linuxKeepAttributes(fd, static_cast<int>(found.readable.handle),
                                static_cast<int>(found.held.handle)) != 0) {
            return -1;
        }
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
    // Only a hint: a failure here shows again in the sync before the replacement.
    if constexpr (kLinuxExtras) {
        linuxWriteback(descriptor(file), offset, length);
    }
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
    if constexpr (kLinuxExtras) {
        return linuxReserve(descriptor(file), offset, length);
    }
    errno = EOPNOTSUPP;
    return PlatformAnswer::Missing;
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

void platformWatchStart(const PlatformFile& file, const PlatformFileInfo& info,
                        PlatformWatch& watch)
{
    watch = PlatformWatch{};
    watch.seen = info;
    watch.watching = true;
    // Without a watch for writes, the change time is compared too: no one can set it
    // back, as a modification time can be.
    watch.byStatus = true;
    if constexpr (kLinuxExtras) {
        linuxWatchStart(descriptor(file), watch);
    }
}

bool platformWatchChanged(PlatformWatch& watch, const PlatformFileInfo& current)
{
    if (!watch.watching || watch.changed) {
        return watch.changed;
    }
    watch.changed = !platformSameFingerprint(current, watch.seen) ||
                    (watch.byStatus && current.statusChanged != watch.seen.statusChanged);
    if constexpr (kLinuxExtras) {
        watch.changed = linuxWatchSawWrite(watch) || watch.changed;
    }
    return watch.changed;
}

void platformWatchStop(PlatformWatch& watch)
{
    if constexpr (kLinuxExtras) {
        linuxWatchStop(watch);
    }
    watch.handle = -1;
    watch.mark = -1;
    watch.watching = false;
}

// ---------------------------------------------------------------------------
// Heap buffers

void platformPrefault(void* buffer, size_t size)
{
    if constexpr (kLinuxExtras) {
        linuxPrefault(buffer, size);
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
        errno = kPlatformFoundAppendOnlyTemp;
    }
    return appendOnly;
}

}  // namespace

const char* scratchFolderPath()
{
    const char* path = std::getenv("TMPDIR");
    return path == nullptr || path[0] == '\0' ? P_tmpdir : path;
}

int openScratchFolder()
{
    return openFile(PlatformCall::Open, AT_FDCWD, scratchFolderPath(), kHoldOnly | O_DIRECTORY);
}

int platformScratchOpen(PlatformFile& file)
{
    const int folder = openScratchFolder();
    if (folder < 0) {
        return -1;
    }
    int status = -1;
    errno = EOPNOTSUPP;
    if constexpr (kLinuxExtras) {
        status = linuxCreateUnnamed(folder, O_RDWR, file);
    }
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
    if constexpr (kLinuxExtras) {
        linuxBlockLibrarySignals();
    }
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
