// The delay-and-echo rule that derives two channels from one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/wav_info.h"

// The exact product of the rate and the single-precision delay, in double precision.
double delayProduct(uint32_t sampleRate, float delaySec);

// The delay step D in frames: delayProduct truncated toward zero. Beyond the signed
// 32-bit range it saturates at either end; a NaN gives 0.
int32_t delaySamples(uint32_t sampleRate, float delaySec);

// The largest delay step and gain magnitude the rule can take for a sample width:
// its latest echo onset, 3D or 4D, is formed in signed 32 bits, and so are its echo
// terms and sums.
int32_t pseudoStereoMaxDelay(uint16_t bitsPerSample);
double pseudoStereoMaxGain(uint16_t bitsPerSample);

// How many frames back from the frame it makes the rule reads: 3D.
uint64_t pseudoStereoReach(uint32_t sampleRate, float delaySec);

// Output frames [first, first + count) of the rule into out, left then right, from a
// window of input frames in which frame k sits at sample k mod windowFrames. The
// window must hold the frames from first - pseudoStereoReach (or 0) to
// first + count - 1. The width is job.out's, as the writer chooses; rate and delay
// come from job.in and job.delaySec, the gain from job.echoGain.
void pseudoStereoBlock(const StereoJob& job, const uint8_t* window, uint64_t windowFrames,
                       uint64_t first, size_t count, uint8_t* out);

// The whole output at once: fill job.out.samples (2 * job.in.dataSize bytes) from
// job.in.samples, which holds all of the input's data; both return 0. The program
// never calls them: it makes its output block by block (pseudoStereoBlock), so that
// memory does not grow with the file. The tests check the rule's frames on whole
// inputs through them (onsets, clamping, truncation, sample layout, and the split
// loops against a per-frame reading of the rule), and the benchmark times the
// synthesis through them against a memcpy of as many bytes.
int pseudoStereo8(StereoJob& job);
int pseudoStereo16(StereoJob& job);
