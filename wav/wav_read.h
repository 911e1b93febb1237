// Reading a WAVE file into a stream description, with a report of its chunks
// and PCM format on the console.
#pragma once

#include <cstdint>

#include "app/wav_info.h"
#include "wav/wav_source.h"

// The first 16 bytes of a "fmt " chunk's body.
struct FmtChunk {
    uint16_t wFormatTag = 0;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
};

// What a reading does with the body of each "data" chunk.
enum class WavDataUse {
    Check,   // makes sure the file holds it, and keeps nothing
    Locate,  // notes where it is; keeps a copy where the stream cannot be read again
};

// The first reading: reads the file at path into info, reporting as it goes, and
// makes sure the file holds the sample data it declares, without keeping it.
// info is cleared first. Returns 0 or -1.
int wavFileRead(const char* path, WavInfo& info);

// The second reading: the same report, and the file is left open in source with
// its sample data located. Where source can seek, the data is at info.dataOffset;
// otherwise source now serves a copy of it from position 0 (info.dataOffset is
// then 0). On -1 source is closed.
int wavFileOpen(const char* path, WavInfo& info, WavSource& source);

// The report and walk of a whole stream from its RIFF header on (everything after
// the file name line). Returns 0 or -1.
int wavChunksRead(WavSource& source, WavInfo& info, WavDataUse use);

// Reads, prints and checks the 16-byte format record at the source's position.
// Only uncompressed PCM of 8 or 16 bits passes. A record cut short by the end of
// the stream fails silently; one cut short by an I/O error fails with a message.
int wavFmtRead(WavSource& source, FmtChunk& fmt);
