// Reading a WAVE file into a stream description, with a report of its chunks
// and PCM format on the console.
#pragma once

#include <cstdint>

#include "app/wav_info.h"
#include "platform/platform.h"
#include "wav/wav_input.h"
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

// The first reading: reads the file at path into info, reporting as it goes, and
// makes sure the file holds the sample data it declares, without keeping it.
// info is cleared first. With input, a file is watched from its opening on, and
// any other stream is copied as it is read (a copy that cannot be made or written
// is reported as memory that cannot be had). Returns 0 or -1.
int wavFileRead(const char* path, WavInfo& info, WavInput* input = nullptr);

// The second reading: the same report, and the file is left open in input.source
// with its sample data at info.dataOffset. The copy the first reading made, where
// input holds one, is read in place of path, and a file that is no longer the one
// the first reading read, or that was written since, is refused as changed before
// the report; the source can then always seek back to the data. A record that holds
// nothing opens path as it is. On -1 the source is closed.
int wavFileOpen(const char* path, WavInfo& info, WavInput& input);

// The report and walk of a whole stream from its RIFF header on (everything after
// the file name line), making sure the stream holds the sample data it declares
// and noting where it starts. Returns 0 or -1.
int wavChunksRead(WavSource& source, WavInfo& info);

// Reads, prints and checks the 16-byte format record at the source's position.
// Only uncompressed PCM of 8 or 16 bits passes. A record cut short by the end of
// the stream fails silently; one cut short by an I/O error fails with a message.
int wavFmtRead(WavSource& source, FmtChunk& fmt);
