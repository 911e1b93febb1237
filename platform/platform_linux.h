// Linux's own calls beside the portable POSIX steps of platform_posix.cpp: each is
// used where the kernel answers, and the POSIX side falls back to its portable step
// where it does not, or where the build leaves Linux's extras out (SONARI3_LINUX_EXTRAS
// off, the road of a port to another POSIX system). Only platform_linux.cpp
// includes Linux's headers; the calls here take portable types.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

#if defined(SONARI3_LINUX_EXTRAS)
inline constexpr bool kLinuxExtras = true;
// Opens a name only to hold what it names, never its data (O_PATH).
inline constexpr int kHoldOnly = O_PATH;
#else
inline constexpr bool kLinuxExtras = false;
// Elsewhere a folder is held by opening it for reading.
inline constexpr int kHoldOnly = O_RDONLY;
#endif

// A file's identity asked of the file system itself (statx with
// AT_STATX_FORCE_SYNC), with its birth time: at name in the folder fd, a link not
// followed, or, name null, of fd itself.
int linuxIdentityAt(int fd, const char* name, PlatformIdentity& identity);

// What an open file is, asked of the file system itself.
int linuxFileInfo(int fd, PlatformFileInfo& info);

// The second opening of the input: looked up once without opening what the path
// names, and opened only if it is the file first describes.
PlatformReopen linuxReopenRead(const char* path, const PlatformFileInfo& first, PlatformFile& file);

// The signal mask changed by the system call itself, and the two signals the C
// library keeps for its threads blocked for the whole run.
void linuxChangeSignalMask(int how, const sigset_t* set, sigset_t* old);
void linuxBlockLibrarySignals();

// True where the kernel follows a link in a sticky folder that others may write only
// for its owner or the folder's (fs.protected_symlinks; true where it cannot be read).
bool linuxSymlinksProtected();

// True when the user may write the file found at name in folder (held at fd), as
// opening it would require, without opening it.
int linuxWritable(int folder, const char* name, int fd);

// True when the folder open for reading at fd lets names be added but none removed
// or renamed (chattr +a).
bool linuxAppendOnly(int fd);

// True when the block device open at fd is a loop device over the input file.
bool linuxLoopHoldsInput(int fd, const PlatformFileInfo& input);

// A file with no name in folder (O_TMPFILE) that can be linked in later, and its
// link under name in folder (which must be free).
int linuxCreateUnnamed(int folder, int flags, PlatformFile& file);
int linuxLinkUnnamed(int folder, const PlatformFile& file, const char* name);

// renameat2: without replacing, and two names swapping their files.
int linuxRenameNoReplace(int folder, const char* from, const char* to);
int linuxExchange(int folder, const char* a, const char* b);

// The mode a file made in the folder (open for reading at listing, held at held)
// gets from its default ACL, where it has one (mode is left as it is otherwise).
void linuxDefaultAclMode(int listing, int held, mode_t& mode);

// The replaced file's access ACL and user. attributes onto the new file at fd, read
// from readable (or, where the user may not read it, through held).
int linuxKeepAttributes(int fd, int readable, int held);

// Hints and reservations: writing back a range, room for a range, a buffer's pages.
void linuxWriteback(int fd, uint64_t offset, uint64_t length);
PlatformAnswer linuxReserve(int fd, uint64_t offset, uint64_t length);
void linuxPrefault(void* buffer, size_t size);

// Random bytes from the kernel's pool (getrandom); -1 where it has none ready.
int linuxRandomBytes(uint8_t* buffer, size_t count);

// The input's watch: an inotify watch for writes on the open file, and, on a FUSE,
// overlay or network mount, the change time compared as well (byStatus).
void linuxWatchStart(int file, PlatformWatch& watch);
bool linuxWatchSawWrite(PlatformWatch& watch);
void linuxWatchStop(PlatformWatch& watch);
