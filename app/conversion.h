// The conversion stage: the second half of a run, from the checks of what the
// output and the rule can hold to the confirmation line, with the loop that makes
// the output block by block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/wav_info.h"
#include "wav/wav_read.h"

// Input frames made into output at a time: large enough that system calls do not
// count, small enough to stay in the caches.
inline constexpr size_t kBlockFrames = size_t{1} << 18;

// The sizes of the buffers an output is made in, for a mono description and a delay.
struct BlockPlan {
    size_t blockFrames = 0;     // input frames per block
    uint64_t windowFrames = 0;  // input frames the window holds: a block and the rule's reach
    size_t outputBytes = 0;     // the output buffer: the header, one block, a last partial sample
    size_t windowBytes = 0;     // the window of input frames
};

BlockPlan blockPlan(const WavInfo& mono, float delaySec, size_t blockFrames = kBlockFrames);

// Writes job.out as a WAVE file at path, its data made block by block from the
// input's samples, read from input.source at job.in.dataOffset; then lets the input
// go and puts the output in place. job.out.samples is the output buffer and
// job.in.samples the window, sized by plan. A write to the input seen after any
// block, or before the commit, refuses the run. On failure the output is discarded
// and an existing file at path is left as it was. Returns 0 or -1.
int writeStereoFile(const char* path, StereoJob& job, WavInput& input, const BlockPlan& plan);

// Turns job.out, as the first reading left it, into the stereo description, reads
// the input a second time into job.in (from the first reading's copy, where input
// holds one), writes the output file block by block and confirms. A write to the
// input seen before the output's commit refuses the run. Returns 0 or -1.
int runConversion(const char* inputPath, const char* outputPath, StereoJob& job, WavInput& input);
