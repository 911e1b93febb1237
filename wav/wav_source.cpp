// The reader's byte source: buffered reads from a file, with a few bytes kept
// behind the cursor.
#include "wav/wav_source.h"

#include <cstring>

namespace {

// Adds what was just read from a stream that can be read only once to its copy. A
// copy that cannot be written ends the reading as a failed read would.
void copyRead(WavSource& source, const uint8_t* bytes, size_t count)
{
    if (platformIsOpen(source.copy) && count > 0 && platformWrite(source.copy, bytes, count) != 0) {
        source.copyFailed = true;
        source.failed = true;
        source.error = platformLastError();
    }
}

// Reads more of the file into the store once everything at hand is handed out,
// keeping the last few bytes handed out. Returns the number of new bytes.
size_t refill(WavSource& source)
{
    if (!platformIsOpen(source.file) || source.failed) {
        return 0;
    }
    const size_t keep = source.begin < kSourceLookBehind ? source.begin : kSourceLookBehind;
    std::memmove(source.store, source.store + source.begin - keep, keep);
    source.start += source.begin - keep;
    source.begin = keep;
    source.end = keep;
    size_t got = 0;
    if (platformRead(source.file, source.store + keep, sizeof source.store - keep, &got) != 0) {
        source.failed = true;
        source.error = platformLastError();
    }
    copyRead(source, source.store + keep, got);
    source.end += got;
    return got;
}

// What the source knows of the file just opened in it: only a regular file can
// seek, and only its size is known. The file is closed on -1.
int describeOpened(WavSource& source)
{
    if (platformFileInfo(source.file, source.fileInfo) != 0) {
        source.error = platformLastError();
        platformClose(source.file);
        return -1;
    }
    source.seekable = source.fileInfo.regular;
    source.size = source.fileInfo.regular ? source.fileInfo.size : kUnknownSize;
    return 0;
}

}  // namespace

int wavSourceOpen(const char* path, WavSource& source)
{
    if (platformOpenRead(path, source.file) != 0) {
        source.error = platformLastError();
        return -1;
    }
    return describeOpened(source);
}

PlatformReopen wavSourceReopen(const char* path, const PlatformFileInfo& first, WavSource& source)
{
    const PlatformReopen found = platformReopenRead(path, first, source.file);
    if (found == PlatformReopen::Missing) {
        // Nothing that can be read: a call failed, or a socket is there (no error).
        source.error = platformLastError();
    }
    if (found != PlatformReopen::Same) {
        return found;
    }
    return describeOpened(source) == 0 ? PlatformReopen::Same : PlatformReopen::Missing;
}

int wavSourceFromCopy(PlatformFile& copy, WavSource& source)
{
    source.file = copy;
    copy = PlatformFile{};
    if (platformSeek(source.file, 0) != 0 || platformFileInfo(source.file, source.fileInfo) != 0) {
        source.error = platformLastError();
        platformClose(source.file);
        return -1;
    }
    source.seekable = true;
    source.size = source.fileInfo.size;
    return 0;
}

void wavSourceClose(WavSource& source)
{
    platformClose(source.file);
}

size_t wavSourceRead(WavSource& source, void* out, size_t count)
{
    auto* bytes = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < count) {
        if (source.begin < source.end) {
            const size_t at = source.end - source.begin;
            const size_t n = count - done < at ? count - done : at;
            std::memcpy(bytes + done, source.store + source.begin, n);
            source.begin += n;
            done += n;
            continue;
        }
        // A large read goes straight to its destination; nothing is kept behind it.
        const size_t left = count - done;
        if (left >= sizeof source.store / 2 && platformIsOpen(source.file) && !source.failed) {
            size_t got = 0;
            if (platformRead(source.file, bytes + done, left, &got) != 0) {
                source.failed = true;
                source.error = platformLastError();
            }
            copyRead(source, bytes + done, got);
            source.start += source.end + got;
            source.begin = 0;
            source.end = 0;
            done += got;
            break;
        }
        if (refill(source) == 0) {
            break;
        }
    }
    return done;
}

uint64_t wavSourcePosition(const WavSource& source)
{
    return source.start + source.begin;
}

int wavSourceSeek(WavSource& source, uint64_t position)
{
    if (position >= source.start && position - source.start <= source.end) {
        source.begin = static_cast<size_t>(position - source.start);
        return 0;
    }
    if (source.seekable) {
        if (platformSeek(source.file, position) != 0) {
            source.failed = true;
            source.error = platformLastError();
            return -1;
        }
        source.start = position;
        source.begin = 0;
        source.end = 0;
        return 0;
    }
    if (position < source.start) {
        return -1;
    }
    // Forward on a stream that cannot seek: read and drop what lies between.
    source.begin = source.end;
    while (position - source.start > source.end) {
        source.begin = source.end;
        if (refill(source) == 0) {
            return -1;
        }
    }
    source.begin = static_cast<size_t>(position - source.start);
    return 0;
}
