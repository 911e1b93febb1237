// Writing the stereo output: a canonical 44-byte WAVE header and the sample data,
// made block by block from the input as it is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/wav_info.h"
#include "platform/platform.h"
#include "wav/wav_source.h"

// The canonical header: "RIFF", "WAVE", a 16-byte PCM "fmt " chunk and the "data"
// chunk's header.
inline constexpr size_t kWavHeaderSize = 44;

// Input frames made into output at a time: large enough that system calls do not
// count, small enough to stay in the caches.
inline constexpr size_t kWavBlockFrames = size_t{1} << 18;

// The sizes of the buffers an output is made in, for a mono description and a delay.
struct WavBlockPlan {
    size_t blockFrames = 0;     // input frames per block
    uint64_t windowFrames = 0;  // input frames the window holds: a block and the rule's reach
    size_t outputBytes = 0;     // the output buffer: the header, one block, a last partial sample
    size_t windowBytes = 0;     // the window of input frames
};

WavBlockPlan wavBlockPlan(const WavInfo& mono, float delaySec,
                          size_t blockFrames = kWavBlockFrames);

// The output file as the writer sees it: made in a buffer, then written out.
struct WavSink {
    PlatformOutput* output = nullptr;
    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    size_t used = 0;       // bytes made and not yet written
    uint64_t written = 0;  // bytes written to the file
};

// Writes job.out as a WAVE file at path, with its data made from the input's
// samples, read from input at job.in.dataOffset. job.out.samples is the output
// buffer and job.in.samples the window, sized by plan. An existing regular file
// (or the file a symbolic link names) is replaced only once the new file is
// complete; on failure it is left as it was. Returns 0 or -1.
int wavFileWrite(const char* path, StereoJob& job, WavSource& input, const WavBlockPlan& plan);

// Puts the 44-byte header for info into the sink and returns the sink's position
// after it; 44 means success.
long wavHeaderWrite(WavSink& sink, const WavInfo& info);

// Makes the sample data block by block, running the synthesis over the window, and
// writes it. Returns 0, or -1 after its message: a failed write, or an input that
// no longer holds the data it was found to hold.
int wavDataWrite(WavSink& sink, StereoJob& job, WavSource& input, const WavBlockPlan& plan);
