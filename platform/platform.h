// The few calls that differ between operating systems: files, the primitives the
// output's plan is built from, interrupts and heap buffers. Each has a POSIX and a
// Windows side; everything above this layer is portable C++.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Heap buffers

// A buffer of size bytes, or null when it cannot be had (the last error then says
// the system has no memory for it); a request for 0 bytes fails like any other.
void* platformAllocate(size_t size);

void platformFree(void* buffer);

// ---------------------------------------------------------------------------
// Files

// An open file: a descriptor, or a Windows handle.
struct PlatformFile {
    intptr_t handle = -1;
};

inline bool platformIsOpen(const PlatformFile& file)
{
    return file.handle != -1;
}

// A file's time as the system keeps it: whole seconds and the nanoseconds after
// them, compared as a pair, so that no time a file system can hold overflows.
struct PlatformFileTime {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
};

inline bool operator==(const PlatformFileTime& a, const PlatformFileTime& b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

inline bool operator!=(const PlatformFileTime& a, const PlatformFileTime& b)
{
    return !(a == b);
}

// What the program needs to know of an open file.
struct PlatformFileInfo {
    bool regular = false;  // a regular file: its size is known, it can be read at a position
    uint64_t size = 0;     // its length, for a regular file
    uint64_t device = 0;   // device and node together name the file, whatever path led to it
    uint64_t node = 0;
    PlatformFileTime modified;  // the last write's time
    // On Linux, the last change of its bytes or of what it has (mode, attributes,
    // links): a time no one can set back.
    PlatformFileTime statusChanged;
};

// Opens path for reading. -1 when it cannot be opened (no message).
int platformOpenRead(const char* path, PlatformFile& file);

// What a second opening of the input found at its path.
enum class PlatformReopen {
    Same,     // the file the first reading read, open again for reading
    Missing,  // nothing that can be read: no file, or a socket (no message)
    Changed,  // another file, or something that is no plain file any more
};

// Opens path for reading again, only if it still names the file first describes:
// the path is looked up once, without opening what it names, and a FIFO or device
// put there is never opened. file is open only for Same.
PlatformReopen platformReopenRead(const char* path, const PlatformFileInfo& first,
                                  PlatformFile& file);

// True when path still names the file first describes.
bool platformStillAt(const char* path, const PlatformFileInfo& first);

int platformFileInfo(const PlatformFile& file, PlatformFileInfo& info);

// Reads up to count bytes, retrying interrupted calls and short transfers, so that
// *got < count means the end of the file. -1 on an I/O error, with *got the bytes
// read before it.
int platformRead(const PlatformFile& file, void* buffer, size_t count, size_t* got);

// Moves to an absolute position; -1 where the file cannot seek or on an error.
int platformSeek(const PlatformFile& file, uint64_t position);

// Writes all count bytes, retrying interrupted calls and short transfers; -1 on an
// error. *written, where given, is what reached the file, also before a failure.
int platformWrite(const PlatformFile& file, const void* data, size_t count,
                  size_t* written = nullptr);

// Closes the file and reports whether the close succeeded. The file is closed
// either way.
int platformClose(PlatformFile& file);

// ---------------------------------------------------------------------------
// The output's surroundings, in single steps. How an output is written is decided
// above this layer (output/output_plan.cpp); each call here does one thing with the
// arguments it is given and keeps the system's error for platformLastError.

// Room for a path or a name the layer builds (a temporary file's name, a link's
// target).
inline constexpr size_t kPlatformPathCapacity = 4096;

// Every hidden name given to a file in the output's folder starts with this,
// followed by a fixed number of random letters and digits; it never depends on the
// output's own name, so the longest name a folder allows still converts.
inline constexpr char kPlatformHiddenPrefix[] = ".sonari3-";

// Names as the system takes them: bytes on POSIX systems, UTF-16 on Windows.
#if defined(_WIN32)
using PlatformChar = wchar_t;
#else
using PlatformChar = char;
#endif

using PlatformName = PlatformChar[kPlatformPathCapacity];

// What each system has: files made with no name that can be linked in later
// (Linux's O_TMPFILE), a second name for a file (link), and a temporary file that
// goes with its handle until it is kept (Windows). The plan uses only what a system
// has; the calls of what it has not are not built there.
#if defined(_WIN32)
inline constexpr bool kPlatformUnnamedFiles = false;
inline constexpr bool kPlatformSecondNames = false;
inline constexpr bool kPlatformTemporaryGoesWithHandle = true;
#else
#if defined(SONARI3_LINUX_EXTRAS)
inline constexpr bool kPlatformUnnamedFiles = true;
#else
inline constexpr bool kPlatformUnnamedFiles = false;
#endif
inline constexpr bool kPlatformSecondNames = true;
inline constexpr bool kPlatformTemporaryGoesWithHandle = false;
#endif

// What the output's path names, once its links are followed as the kernel would.
enum class PlatformTarget {
    Missing,  // nothing: a new output
    Regular,  // a regular file, held and known by its identity from here to the commit
    Other,    // a device, a FIFO or a pipe, written where it is
};

// A file's identity: the volume and the file's number there, whatever path led to
// it, and its birth time where the system keeps one (a number given again to a new
// file comes with a new birth time).
struct PlatformIdentity {
    uint64_t volume = 0;
    uint8_t id[16] = {};
    int64_t birthSeconds = -1;  // -1: no birth time known
    int64_t birthNanoseconds = 0;
};

// The output's folder, held from the open to the commit.
struct PlatformFolder {
    intptr_t handle = -1;    // POSIX: a descriptor that names the folder (nothing else on Windows)
    intptr_t listing = -1;   // POSIX: the folder opened for reading, for its flags and the lock
    intptr_t lock = 0;       // Windows: the commit's mutex, once asked for (never closed)
    PlatformName path = {};  // the folder as the path reached it (Windows: its long form)
};

// The regular file found at the output's path, held from the open to the commit,
// and what it had then.
struct PlatformFound {
    PlatformFile held;      // held without being opened for its data (a handle to look at)
    PlatformFile readable;  // POSIX: the same file opened for reading, where the user may
    PlatformIdentity identity;
    uint32_t mode = 0;  // POSIX: its permission bits, owner and group
    uint32_t owner = 0;
    uint32_t group = 0;
};

// A system's answer to a request to make a file (or room in one): made; not made
// because the system makes none such here (an old kernel, a file system without
// them); refused to this user (a folder they may not write, a security policy); or
// failed for any other reason, a write fault among them.
enum class PlatformAnswer {
    Made,
    Missing,
    Refused,
    Failed,
    Taken,  // a name that must be free was not
};

// Follows path to what writing through it reaches: its folder is held and a regular
// file found there is held and known by its identity, with what it has; the user
// must be allowed to write it. name is the target's name in the folder; appendOnly
// tells a folder where names can be made but none removed or renamed. input is the
// input file, which may be held against writers (Windows) and is known by its
// identity. -1 when the path cannot be an output (nothing is held then).
int platformTargetFind(const char* path, const PlatformFileInfo& input, PlatformTarget& target,
                       PlatformFolder& folder, PlatformName& name, PlatformFound& found,
                       bool& appendOnly);

// Opens the device, FIFO or pipe that platformTargetFind found at path, for writing
// where it is: it must still be what was found (found.identity), and never a block
// device that holds the input.
int platformDeviceOpen(const char* path, const PlatformFound& found, const PlatformFileInfo& input,
                       PlatformFile& file);

// True when the file info describes is where the program's own standard output or
// error writes: a file or pipe that the console text would land inside. A character
// device (a terminal, /dev/null) takes both without harm.
bool platformIsConsole(const PlatformFileInfo& info);

// Makes a file with no name in folder, with the mode a new file gets there, that can
// be linked in later. Only where kPlatformUnnamedFiles.
PlatformAnswer platformUnnamedMake(const PlatformFolder& folder, PlatformFile& file);

// Makes a private file under name in folder, which must be free (EEXIST, or the
// system's own error, when it is not). Until the name is moved or removed a signal
// that ends the run removes it, or, where kPlatformTemporaryGoesWithHandle, it goes
// when its handle closes.
PlatformAnswer platformNameMake(const PlatformFolder& folder, const PlatformChar* name,
                                PlatformFile& file);

// Keeps a file made by platformNameMake when its handle closes. Only where
// kPlatformTemporaryGoesWithHandle.
int platformTemporaryKeep(const PlatformFile& file);

// The identity of an open file, and of what name in folder names (a link not
// followed), asked of the file system itself.
int platformIdentityOf(const PlatformFile& file, PlatformIdentity& identity);
int platformIdentityAt(const PlatformFolder& folder, const PlatformChar* name,
                       PlatformIdentity& identity);

// Links the open unnamed file under name in folder, which must be free. Only where
// kPlatformUnnamedFiles.
int platformUnnamedLink(const PlatformFolder& folder, const PlatformFile& file,
                        const PlatformChar* name);

// Gives the file at from a second name, to, which must be free. Only where
// kPlatformSecondNames.
int platformNameLink(const PlatformFolder& folder, const PlatformChar* from,
                     const PlatformChar* to);

// Renames from to to in folder: without replacing (to must be free; EINVAL or
// ENOSYS where the file system cannot do that), or replacing what to names.
int platformNameMove(const PlatformFolder& folder, const PlatformChar* from, const PlatformChar* to,
                     bool replace);

// What a swap came to.
enum class PlatformSwap {
    Done,         // made is at target's name; what was there is at displaced
    Unsupported,  // the file system cannot swap: nothing moved
    Failed,       // nothing moved
    FailedKept,   // the system failed halfway: the old file is back at target, made stays
};

// Puts the closed file at made in place of what target names, in one step, and
// names where the displaced file is now (the made name itself, where the two names
// swap their files).
PlatformSwap platformSwapIn(const PlatformFolder& folder, const PlatformChar* made,
                            const PlatformChar* target, PlatformName& displaced);

// Undoes a swap that displaced another file than the one found: that file gets
// target's name back, and the made file is at made again.
int platformSwapBack(const PlatformFolder& folder, const PlatformChar* made,
                     const PlatformChar* displaced, const PlatformChar* target);

// Removes name from folder, only if it still names the file only identifies where
// only is given (as close to one step as the system allows). A name already gone
// fails with the system's "not found".
int platformNameRemove(const PlatformFolder& folder, const PlatformChar* name,
                       const PlatformIdentity* only);

// The path of name in folder for the console, in UTF-8 on Windows.
void platformNameShown(const PlatformFolder& folder, const PlatformChar* name,
                       char (&shown)[kPlatformPathCapacity]);

// Opens the file found at name in folder for reading and writing where it is, for a
// copy over it: it must still be the file found.
int platformFoundOpen(const PlatformFolder& folder, const PlatformChar* name,
                      const PlatformFound& found, PlatformFile& file);

// Gives a named new file the mode a file created in its folder gets.
int platformNewFileMode(const PlatformFolder& folder, const PlatformFile& file);

// Gives the new file what the file found has (owner and group where allowed, ACLs
// and user attributes, attributes shown by the system, the permission bits).
int platformKeepFound(const PlatformFound& found, const PlatformFile& file);

// Makes the file's bytes and metadata durable.
int platformSync(const PlatformFile& file);

// Asks the system to start writing back length bytes from offset. Only a hint.
void platformWriteback(const PlatformFile& file, uint64_t offset, uint64_t length);

// What one try at the commit's lock came to.
enum class PlatformLock {
    Held,     // this run holds it until the output is let go
    Busy,     // another holds it now
    Missing,  // none can be had here (a folder the user may not read, no locks there)
    Failed,
};

// Tries once, without waiting, to lock out the commits of other runs: those into
// folder, or, with file given, those writing that same file.
PlatformLock platformLockTry(PlatformFolder& folder, const PlatformFile* file);

// Sleeps for about milliseconds; a signal that ends the run ends it meanwhile.
void platformPause(uint32_t milliseconds);

// Milliseconds on a clock that only goes forward.
uint64_t platformClockMs();

// The point of no return: every signal or console event that would end the run is
// held from here until the process ends.
void platformHoldSignals();

// Reserves room for length bytes from offset in file without changing its length.
// Missing where the file system cannot reserve.
PlatformAnswer platformReserve(const PlatformFile& file, uint64_t offset, uint64_t length);

// Cuts or extends file to size bytes.
int platformSetLength(const PlatformFile& file, uint64_t size);

// Lets go of the folder and of the file found. Doing it twice does nothing.
void platformFolderRelease(PlatformFolder& folder);
void platformFoundRelease(PlatformFound& found);

// The error the last failed call met: errno, or the Win32 code.
int platformLastError();

// What the last failed call's error says, where the plan decides by it.
enum class PlatformErrorKind {
    Other,
    NameTaken,    // a name that was to be free is taken (EEXIST)
    NameMissing,  // a name that was to be there is not (ENOENT)
    Unsupported,  // the file system cannot do that (EINVAL, ENOSYS for a rename)
};

PlatformErrorKind platformLastErrorKind();

// What a system error is, for the line that tells the user why a step failed.
enum class PlatformErrorClass {
    Unknown,
    NotFound,
    Denied,
    NoSpace,
    Quota,
    ReadOnly,
    NameTooLong,
    IsFolder,
    NotFolder,
    Links,
    InputOutput,
    TooManyFiles,
    NoMemory,
    Exists,
    TooBig,
    Busy,
    NoDevice,
    Unsupported,
    InvalidName,
    Stale,
    BrokenPipe,
    // What the layer finds by itself, where no call failed (the kPlatformFound codes).
    PathTooLong,
    LinkChanged,
    FoundChanged,
    HoldsInput,
    AppendOnlyTemp,
};

// Codes the layer keeps as the last error where it refuses by itself, never a
// number a system uses: a path longer than it can hold, a link that changed while
// it was followed, a name that no longer names what was found there, a device that
// holds the input.
inline constexpr int kPlatformFoundPathTooLong = -1001;
inline constexpr int kPlatformFoundLinkChanged = -1002;
inline constexpr int kPlatformFoundChanged = -1003;
inline constexpr int kPlatformFoundHoldsInput = -1004;
// A temporary folder where names cannot be removed (chattr +a): a named scratch file
// could not be removed from it, so none is made there.
inline constexpr int kPlatformFoundAppendOnlyTemp = -1005;

// The class of an error code (errno, or the Win32 code), and the system's own name
// for it ("ENOSPC", "ERROR_DISK_FULL"); null for a code the layer does not name.
PlatformErrorClass platformErrorClass(int code);
const char* platformErrorName(int code);

// Keeps code as the last error, as a failed call of the system would.
void platformSetLastError(int code);

// The system's error for memory that cannot be had (ENOMEM, ERROR_NOT_ENOUGH_MEMORY).
int platformNoMemoryError();

// Draws a fresh hidden name for a file in the output's folder: kPlatformHiddenPrefix
// and random lower-case letters and digits (Windows names ignore case).
int platformHiddenDraw(PlatformName& name);

// ---------------------------------------------------------------------------
// The input, held from its first reading to the commit

// What keeps watch over the input between its first open and the output's commit.
// On Linux an inotify watch on the open file, and on a FUSE, overlay or network
// mount, where inotify sees only the writes made through that mount, the change
// time as well; on Windows a handle that shares no writing, so that no one can
// write the file meanwhile.
struct PlatformWatch {
    intptr_t handle = -1;   // the watch, where one could be had
    int64_t mark = -1;      // on Linux, the watch descriptor of the file within it
    PlatformFileInfo seen;  // the file as its first reading found it
    bool watching = false;  // started, and not yet stopped
    bool changed = false;   // a write has been seen (it stays seen)
    bool byStatus = false;  // the change time is compared too
};

// Starts watching file, open for reading, as info describes it. Never fails: where
// no watch can be had, the checks compare size, modification time, device and node
// with what was seen, which misses a write that keeps them.
void platformWatchStart(const PlatformFile& file, const PlatformFileInfo& info,
                        PlatformWatch& watch);

// True when the watched file has been written since the watch began, or when
// current (the same input, open now) differs from what was seen in size,
// modification time, device or node, or, where it is compared, change time (which
// a chmod or an attribute moves too). Does not block.
bool platformWatchChanged(PlatformWatch& watch, const PlatformFileInfo& current);

// Ends the watch and lets the file go, without waiting for the system to free
// what the watch took. Ending it twice does nothing.
void platformWatchStop(PlatformWatch& watch);

// ---------------------------------------------------------------------------
// Scratch files

// Opens a file for reading and writing with no name in the system's temporary
// folder (TMPDIR, else the C library's default), so that it never outlives the
// process: the copy of an input that can be read only once. -1 when it cannot be
// made (no message).
int platformScratchOpen(PlatformFile& file);

// Gives the scratch file open in file a name of its own in the temporary folder,
// where it stays after the run, without copying it. Only where
// kPlatformUnnamedFiles. The name goes to path; -1 where it cannot be given.
int platformScratchLink(const PlatformFile& file, char (&path)[kPlatformPathCapacity]);

// Makes a file under a fresh hidden name in the temporary folder, open for writing,
// that stays after the run. The name goes to path.
int platformScratchNamed(PlatformFile& file, char (&path)[kPlatformPathCapacity]);

// ---------------------------------------------------------------------------
// The console

// True when the console takes UTF-8: the locale's character type says so on POSIX
// systems, the console's output code page on Windows. Otherwise the texts go out
// in Shift_JIS.
bool platformConsoleUsesUtf8();

// A path converted for the console, where it needs converting.
struct PlatformConsoleText {
    char* bytes = nullptr;  // owned; null where the path is shown as it is
};

// The bytes that show path on the console. POSIX systems show a path's own bytes,
// whatever they are. On Windows, where paths are UTF-8 inside the program, they are
// converted to the console's encoding; a character Shift_JIS cannot hold shows as
// "?". The result lives as long as room.
const char* platformConsolePath(const char* path, bool utf8, PlatformConsoleText& room);

void platformConsoleTextFree(PlatformConsoleText& room);

// ---------------------------------------------------------------------------
// The process

// The program's arguments as UTF-8 text: argv itself on POSIX systems; on Windows
// the command line as the user typed it, converted from UTF-16, so that any file
// name reaches the file (*argc is set to their count). Null when they cannot be had.
char** platformArguments(int* argc, char** argv);

// Sets the process up for a run; the first call of main. The console's streams are
// made safe: on POSIX systems a closed descriptor 0, 1 or 2 is opened on /dev/null,
// so that no file the program opens takes its number; on Windows a standard
// stream whose number names no handle is pointed at NUL. From here on a signal that
// ends a program (HUP, INT, QUIT, TERM, ALRM, USR1, USR2, XCPU, VTALRM, PROF, IO,
// PWR, STKFLT and the real-time signals; Ctrl-C, Ctrl-Break or the console closing
// on Windows) removes the temporary output file,
// if one exists, and ends the program as the signal would have; one the program was
// started to ignore or to block stays so. A closed console stream loses text
// instead of ending the program (SIGPIPE is ignored), and a file-size limit makes a
// write fail instead.
void platformSetUp();

// ---------------------------------------------------------------------------
// A seam for the tests that make each call fail in turn. The hook exists only in
// test binaries; the program has no way to reach it.

// The kinds of call the layer makes.
enum class PlatformCall {
    Allocate,
    Open,
    Stat,
    Read,
    Seek,
    Write,
    Sync,
    Writeback,  // starting to write back what was written, which makes nothing durable
    Close,
    Create,
    Permissions,
    Owner,       // giving a file the replaced one's owner and group
    Attributes,  // listing, reading and writing extended attributes
    Acl,         // copying an access control list
    Link,        // giving a file with no name its name, or a file a second name
    Rename,
    Exchange,  // two names swapping their files in one step
    Remove,
    Watch,    // watching the input for writes
    Reserve,  // reserving room in a file for what is to be written
    Lock,     // the lock that keeps runs' commits in one folder apart
    Flags,    // asking a folder for its flags (append-only)
    Filter,   // asking whether a filter of system calls is in force (seccomp)
};

// What a call worked on: the file it wrote, cut, reserved room in, synced or gave
// metadata (mode, owner, ACL, attributes), or the names it made, moved or removed
// (a name relative to folder, or a path). Filled only where the seam is built.
struct PlatformCallSubject {
    intptr_t file = -1;
    const char* name = nullptr;
    const char* other = nullptr;  // a link's, rename's or exchange's second name
    intptr_t folder = -1;         // the folder the names are in; AT_FDCWD for paths
    const void* bytes = nullptr;  // what a write wrote: count bytes at the file's position
    uint64_t offset = 0;          // where a reservation starts
    uint64_t length = 0;          // a cut's new length, a reservation's length, a mode
    bool cut = false;             // a Write that sets the file's length (ftruncate)
};

#if defined(SONARI3_FAULT_SEAM)
// Asked before each call. Returns 0 to let the call run, or an error number to
// make it fail with that error. For Read and Write it may lower *count to make the
// transfer short.
using PlatformFaultHook = int (*)(PlatformCall call, size_t* count);

void platformSetFaultHook(PlatformFaultHook hook);

// Told after each call that ran, with what it worked on, what it returned (-1 for
// a failure; a descriptor for a call that makes a file) and, for Read and Write,
// the bytes asked for: a test's record of what a run did to its files, for the
// model of a power loss.
using PlatformCallRecorder = void (*)(PlatformCall call, const PlatformCallSubject& subject,
                                      int64_t result, size_t count);

void platformSetCallRecorder(PlatformCallRecorder recorder);

// Makes conversions work in blocks of frames input frames; 0 gives back the
// program's own size.
void platformSetBlockFrames(size_t frames);
#endif
