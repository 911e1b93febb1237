// The few calls that differ between operating systems: files, the safe replacement
// of the output, interrupts and heap buffers. Each has a POSIX and a Windows side;
// everything above this layer is portable C++.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Heap buffers

// A buffer of size bytes, or null when it cannot be had; a request for 0 bytes
// fails like any other.
void* platformAllocate(size_t size);

// The buffer grown (or shrunk) to size bytes, its contents kept; null when that
// cannot be had, and then the old buffer is still valid.
void* platformReallocate(void* buffer, size_t size);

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

// What the program needs to know of an open file.
struct PlatformFileInfo {
    bool regular = false;  // a regular file: its size is known, it can be read at a position
    uint64_t size = 0;     // its length, for a regular file
    uint64_t device = 0;   // device and node together name the file, whatever path led to it
    uint64_t node = 0;
};

// Opens path for reading. -1 when it cannot be opened (no message).
int platformOpenRead(const char* path, PlatformFile& file);

int platformFileInfo(const PlatformFile& file, PlatformFileInfo& info);

// Reads up to count bytes, retrying interrupted calls and short transfers, so that
// *got < count means the end of the file. -1 on an I/O error, with *got the bytes
// read before it.
int platformRead(const PlatformFile& file, void* buffer, size_t count, size_t* got);

// Moves to an absolute position; -1 where the file cannot seek or on an error.
int platformSeek(const PlatformFile& file, uint64_t position);

// Writes all count bytes, retrying interrupted calls and short transfers; -1 on an error.
int platformWrite(const PlatformFile& file, const void* data, size_t count);

// Closes the file and reports whether the close succeeded. The file is closed
// either way.
int platformClose(PlatformFile& file);

// ---------------------------------------------------------------------------
// The output file

// Room for a path the layer builds (a temporary file's name, a link's target).
inline constexpr size_t kPlatformPathCapacity = 4096;

// Where the output goes: a temporary file beside the file it becomes, renamed over
// it once complete; or, where that is not possible or not wanted (devices, FIFOs,
// a folder that allows no new files), the path itself.
struct PlatformOutput {
    PlatformFile file;
    bool direct = true;                       // written straight into the path
    bool replacing = false;                   // an existing file is replaced, and so synced first
    char target[kPlatformPathCapacity] = {};  // the file the temporary one becomes
    char temporary[kPlatformPathCapacity] = {};  // the file being written, when not direct
    uint32_t oldMode = 0;                        // the replaced file's permission bits and owner
    uint32_t oldOwner = 0;
    uint32_t oldGroup = 0;
    uint64_t writebackFrom = 0;  // the start of the bytes not yet sent to disk
};

// Opens the output at path. input is the input file: a direct write into it would
// destroy the data being converted, so that is refused. -1 when the output cannot
// be opened (no message).
int platformOutputOpen(const char* path, const PlatformFileInfo& input, PlatformOutput& output);

// Starts writing back what has been written of a replacing output, so that the
// sync before the replacement waits for little. Does nothing for other outputs.
void platformOutputWriteback(PlatformOutput& output, uint64_t written);

// Completes the output: gives a new or replacing file its permission bits (those of
// the file it replaces, or those a new file gets), syncs a replacement, closes the
// file and puts it in place of the target. -1 on any failure, and then the
// temporary file is gone and the target is as it was.
int platformOutputCommit(PlatformOutput& output);

// Abandons the output: closes it and removes the temporary file, if any.
void platformOutputDiscard(PlatformOutput& output);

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

// Sets the process up for a run. From here on an interrupt (SIGINT, SIGTERM or
// SIGHUP; Ctrl-C, Ctrl-Break or the console closing on Windows) removes the
// temporary output file, if one exists, and ends the program as the interrupt
// would have; an interrupt the program was started to ignore stays ignored. A
// file-size limit makes a write fail instead of ending the program.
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
    Close,
    Create,
    Permissions,
    Rename,
    Remove,
};

#if defined(SONARI3_FAULT_SEAM)
// Asked before each call. Returns 0 to let the call run, or an error number to
// make it fail with that error. For Read and Write it may lower *count to make the
// transfer short.
using PlatformFaultHook = int (*)(PlatformCall call, size_t* count);

void platformSetFaultHook(PlatformFaultHook hook);
#endif
