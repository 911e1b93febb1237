// The WAVE reader: checks the RIFF header, walks the chunk list to the end of the
// file, keeps the format fields and finds the sample data, and reports each chunk
// on the console as it meets it.
#include "wav/wav_read.h"

#include <array>
#include <cstring>

#include "console/console.h"
#include "wav/wav_bytes.h"

namespace {

constexpr size_t kRiffHeaderSize = 12;
constexpr size_t kChunkHeaderSize = 8;
constexpr size_t kFmtRecordSize = 16;

// Chunk lengths are reported as signed 32-bit numbers, so lengths of 2 GiB and
// more show negative: existing logs and the scripts that read them expect that.
long signedLength(uint32_t length)
{
    return static_cast<long>(static_cast<int32_t>(length));
}

// A read that failed, and why. Where the copy of a stream read once could not be
// written, that is the failure: the room for the copy ran out. A file that ended
// before a chunk's length says so; an I/O error gives the system's error.
void readFailed(const WavSource& source, Reason ended = Reason::None)
{
    if (source.copyFailed) {
        consoleErr(Text::NoMemory);
    } else {
        consoleErr(Text::DataReadFailed);
    }
    consoleCause(source.failed ? systemCause(source.error) : Cause{ended});
}

// Moves to the end of a chunk body. Running out of file on the way is no error:
// the walk ends at the next header. An I/O error is.
int skipTo(WavSource& source, uint64_t position)
{
    if (wavSourceSeek(source, position) != 0 && source.failed) {
        readFailed(source);
        return -1;
    }
    return 0;
}

// The "data" chunk: the file must hold its body, whose start is noted. Both readings
// do the same, as the second one's source can always seek back to the body: the file
// again, or the copy of a stream the first reading could read only once.
int readDataChunk(WavSource& source, uint32_t length, WavInfo& info)
{
    info.dataSize = length;
    consoleErr(Text::DataLength, signedLength(length));
    // An empty chunk gives nothing to convert, and is refused as a buffer that
    // cannot be had.
    if (length == 0) {
        consoleErr(Text::NoMemory);
        consoleCause(Cause{Reason::EmptyData});
        return -1;
    }
    info.dataOffset = wavSourcePosition(source);
    const uint64_t end = info.dataOffset + length;
    // A file's length tells whether it holds the body; other streams are read through.
    const bool held = source.size == kUnknownSize || end <= source.size;
    if (!held || wavSourceSeek(source, end) != 0) {
        readFailed(source, Reason::DataBeyondEnd);
        return -1;
    }
    return 0;
}

}  // namespace

int wavFmtRead(WavSource& source, FmtChunk& fmt)
{
    std::array<uint8_t, kFmtRecordSize> record{};
    if (wavSourceRead(source, record.data(), record.size()) != record.size()) {
        // The end of the file refuses silently; a failed read says so.
        if (source.failed) {
            readFailed(source);
        }
        return -1;
    }
    fmt.wFormatTag = bytesToU16le(&record[0]);
    fmt.nChannels = bytesToU16le(&record[2]);
    fmt.nSamplesPerSec = bytesToU32le(&record[4]);
    fmt.nAvgBytesPerSec = bytesToU32le(&record[8]);
    fmt.nBlockAlign = bytesToU16le(&record[12]);
    fmt.wBitsPerSample = bytesToU16le(&record[14]);

    // The whole format is shown before it is judged, so a refused file still shows it.
    consoleOut(Text::FormatTag, static_cast<unsigned>(fmt.wFormatTag));
    consoleOut(Text::Channels, static_cast<unsigned>(fmt.nChannels));
    consoleOut(Text::SampleRate, static_cast<unsigned long>(fmt.nSamplesPerSec));
    consoleOut(Text::ByteRate, static_cast<unsigned long>(fmt.nAvgBytesPerSec));
    consoleOut(Text::BlockAlign, static_cast<unsigned>(fmt.nBlockAlign));
    consoleOut(Text::BitsPerSample, static_cast<unsigned>(fmt.wBitsPerSample));

    if (fmt.wFormatTag != 1) {
        consoleErr(Text::PcmOnly);
        consoleErr(Text::FormatIs, static_cast<unsigned>(fmt.wFormatTag));
        return -1;
    }
    if (fmt.wBitsPerSample != 8 && fmt.wBitsPerSample != 16) {
        consoleErr(Text::BitsOnly);
        consoleErr(Text::BitsIs, static_cast<int>(fmt.wBitsPerSample));
        return -1;
    }
    return 0;
}

int wavChunksRead(WavSource& source, WavInfo& info)
{
    std::array<uint8_t, kRiffHeaderSize> riff{};
    const size_t got = wavSourceRead(source, riff.data(), riff.size());
    if (got != riff.size()) {
        if (source.copyFailed) {
            consoleErr(Text::NoMemory);
            consoleCause(systemCause(source.error));
            return -1;
        }
        consoleErr(Text::ReadFailedAt, static_cast<long>(got));
        consoleCause(source.failed ? systemCause(source.error) : Cause{Reason::EndsEarly});
        return -1;
    }
    // The form type is judged before the tag.
    if (std::memcmp(&riff[8], "WAVE", 4) != 0) {
        consoleErr(Text::NoWave);
        return -1;
    }
    if (std::memcmp(&riff[0], "RIFF", 4) != 0) {
        consoleErr(Text::NotRiff);
        return -1;
    }

    // The walk ends only at the true end of the file. Each step moves to the 64-bit
    // position after the chunk body, so no length can make it go back.
    std::array<uint8_t, kChunkHeaderSize> header{};
    for (;;) {
        if (wavSourceRead(source, header.data(), header.size()) != header.size()) {
            if (source.failed) {
                readFailed(source);
                return -1;
            }
            break;
        }
        const uint32_t length = bytesToU32le(&header[4]);
        const uint64_t next = wavSourcePosition(source) + length;
        switch (bytesToU32le(&header[0])) {
        case fourCc("fmt "): {
            consoleErr(Text::FmtLength, signedLength(length));
            FmtChunk fmt;
            if (wavFmtRead(source, fmt) != 0) {
                return -1;
            }
            info.sampleRate = fmt.nSamplesPerSec;
            info.bitsPerSample = fmt.wBitsPerSample;
            info.channels = fmt.nChannels;
            info.bytesPerSec = fmt.nAvgBytesPerSec;
            // A body declared shorter than the record takes the walk back to its end.
            if (skipTo(source, next) != 0) {
                return -1;
            }
            break;
        }
        case fourCc("data"):
            // The next header is read where the data ends: no pad byte.
            if (readDataChunk(source, length, info) != 0) {
                return -1;
            }
            break;
        default:
            consoleOut(Text::ChunkLength, header[0], header[1], header[2], header[3],
                       signedLength(length));
            if (skipTo(source, next) != 0) {
                return -1;
            }
            break;
        }
    }

    if (info.bytesPerSec == 0) {
        consoleOut(Text::TimeUnknown);
    } else {
        consoleOut(Text::Time,
                   static_cast<double>(info.dataSize) / static_cast<double>(info.bytesPerSec));
    }
    return 0;
}

int wavFileRead(const char* path, WavInfo& info, WavInput* input)
{
    info = WavInfo{};
    WavSource source;
    const WavSourceScope scope(&source);
    if (wavSourceOpen(path, source) != 0) {
        consoleErr(Text::ReadOpenFailed, path);
        consoleCause(systemCause(source.error));
        return -1;
    }
    // A file is watched from here to the commit; anything else is read once, into a
    // copy that the second reading and the conversion read.
    if (input != nullptr && wavInputHold(*input, path, source) != 0) {
        consoleErr(Text::NoMemory);
        consoleCause(systemCause(input->cause));
        return -1;
    }
    consoleOut(Text::FileName, path);
    return wavChunksRead(source, info);
}

int wavFileOpen(const char* path, WavInfo& info, WavInput& input)
{
    info = WavInfo{};
    const PlatformReopen reopened = wavInputReopen(input, path);
    if (reopened == PlatformReopen::Missing) {
        consoleErr(Text::ReadOpenFailed, path);
        consoleCause(systemCause(input.source.error));
        return -1;
    }
    if (reopened == PlatformReopen::Changed) {
        consoleErr(Text::InputChanged);
        return -1;
    }
    consoleOut(Text::FileName, path);
    if (wavChunksRead(input.source, info) != 0) {
        wavSourceClose(input.source);
        return -1;
    }
    return 0;
}
