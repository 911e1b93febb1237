// The records every stage of a conversion shares: one WAVE stream's description
// and the whole conversion job, with the effect's defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The effect's defaults: a delay step of 30 ms and an echo at 0.3 of the signal.
inline constexpr float kDefaultDelaySec = 0.03f;
inline constexpr float kDefaultEchoGain = 0.3f;

struct SampleBufferFree {
    void operator()(uint8_t* buffer) const;
};

// A heap buffer of sample bytes with one owner, released on every way out.
using SampleBuffer = std::unique_ptr<uint8_t[], SampleBufferFree>;

// One WAVE stream as read from the input or as it is to be written out.
// A description starts cleared: every field 0 and no sample buffer.
struct WavInfo {
    uint32_t sampleRate = 0;     // frames per second, from "fmt "
    uint16_t bitsPerSample = 0;  // 8 or 16 once the reader has accepted the file
    uint32_t dataSize = 0;       // length of the sample data in bytes
    uint16_t channels = 0;       // channel count
    uint32_t bytesPerSec = 0;    // average byte rate as "fmt " states it
    uint64_t dataOffset = 0;     // where the last "data" chunk's body starts in the file
    SampleBuffer samples;        // sample bytes held in memory, or null
};

// The conversion: output description, input description and the effect parameters,
// both kept in single precision as the rule computes with them. During the
// conversion out.samples is the buffer the output is made in, block by block, and
// in.samples the window of input frames the rule reads back.
struct StereoJob {
    WavInfo out;
    WavInfo in;
    float echoGain = kDefaultEchoGain;
    float delaySec = kDefaultDelaySec;
};

// A sample buffer of size bytes, or null when it cannot be had. A request for
// 0 bytes fails like any other.
SampleBuffer wavAllocate(size_t size);
