// The byte source under the reader and the conversion: a file read forward, with
// the last few bytes kept so that a chunk walk can step back to the declared end of
// a chunk it read past, whether or not the file can seek.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

inline constexpr uint64_t kUnknownSize = UINT64_MAX;

// Bytes read from a file at once; large reads go straight to their destination.
inline constexpr size_t kSourceBufferSize = size_t{64} << 10;

// Bytes a source can always give back: a "fmt " record is read whole even where
// its chunk declares fewer bytes.
inline constexpr size_t kSourceLookBehind = 16;

struct WavSource {
    PlatformFile file;          // the open file
    PlatformFileInfo fileInfo;  // what the file is, and its identity
    // The file's bytes read ahead (and behind); only those from begin to end are
    // ever read. Left uninitialised: cleared, every new source would be copied from
    // a 64 KiB image of the record kept in the program.
    uint8_t store[kSourceBufferSize];
    size_t begin = 0;              // the next byte to hand out
    size_t end = 0;                // the end of the bytes at hand
    uint64_t start = 0;            // the stream position of the first byte at hand
    uint64_t size = kUnknownSize;  // the stream's length, where known
    bool seekable = false;         // it can be read again at any position
    bool failed = false;           // a read failed: an I/O error, not the end
    int error = 0;                 // the system's error behind a failed open or read
    PlatformFile copy;             // not owned: where a stream read once is copied
    bool copyFailed = false;       // the copy could not be written, and reading stopped
};

// Opens path as a source. -1 when it cannot be opened (no message).
int wavSourceOpen(const char* path, WavSource& source);

// Opens path again as a source, only if it still names the file first describes;
// the source is open only for PlatformReopen::Same (no message).
PlatformReopen wavSourceReopen(const char* path, const PlatformFileInfo& first, WavSource& source);

// Opens the copy of an input that could be read only once as a source, from its
// start; the source owns the copy from here on. -1 on failure (no message).
int wavSourceFromCopy(PlatformFile& copy, WavSource& source);

// Closes the file, if any.
void wavSourceClose(WavSource& source);

struct WavSourceCloser {
    void operator()(WavSource* source) const { wavSourceClose(*source); }
};

// Closes a source on every way out of a scope.
using WavSourceScope = std::unique_ptr<WavSource, WavSourceCloser>;

// Reads up to count bytes. Fewer means the end of the stream, or an I/O error
// when failed is set.
size_t wavSourceRead(WavSource& source, void* out, size_t count);

// The stream position of the next byte.
uint64_t wavSourcePosition(const WavSource& source);

// Moves to position: forward by reading where the stream cannot seek, back within
// the bytes kept behind. On a stream that can seek, a position past the end is
// reached and the next read gives nothing. -1 when the stream ended before it or
// cannot go back there, or on an I/O error (failed is set).
int wavSourceSeek(WavSource& source, uint64_t position);
