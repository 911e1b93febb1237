// The conversion stage: refuses what the output or the rule cannot hold, builds
// the stereo description, reads the input a second time and writes the result.
#include "app/conversion.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "console/console.h"
#include "stereo/pseudo_stereo.h"
#include "wav/wav_read.h"
#include "wav/wav_write.h"

namespace {

// Twice the data plus the header bytes counted in the RIFF length (all but its
// first 8) must fit the 32-bit length fields.
constexpr uint32_t kMaxInputData = (UINT32_MAX - (kWavHeaderSize - 8)) / 2;

int checkParameters(const StereoJob& job)
{
    const uint16_t bits = job.out.bitsPerSample;
    if (delaySamples(job.out.sampleRate, job.delaySec) > pseudoStereoMaxDelay(bits)) {
        consoleErr(Text::BadDelay);
        return -1;
    }
    if (std::fabs(static_cast<double>(job.echoGain)) > pseudoStereoMaxGain(bits)) {
        consoleErr(Text::BadGain);
        return -1;
    }
    // The output's byte rate field must hold the stereo rate, or every reader would
    // take the file for another.
    if (uint64_t{bits / 8u} * 2 * job.out.sampleRate > UINT32_MAX) {
        consoleErr(Text::InputTooLarge);
        return -1;
    }
    return 0;
}

// The second reading must find the stream the stereo description was made from:
// the buffers were sized by it.
bool madeFrom(const WavInfo& stereo, const WavInfo& mono)
{
    return uint64_t{mono.dataSize} * 2 == stereo.dataSize &&
           mono.bitsPerSample == stereo.bitsPerSample && mono.sampleRate == stereo.sampleRate &&
           mono.channels == 1;
}

}  // namespace

int runConversion(const char* inputPath, const char* outputPath, StereoJob& job, WavInput& held)
{
    if (job.out.dataSize > kMaxInputData) {
        consoleErr(Text::InputTooLarge);
        return -1;
    }
    if (checkParameters(job) != 0) {
        return -1;
    }
    // Without sample data there is nothing to convert: refused as a buffer that
    // cannot be had.
    if (job.out.dataSize == 0) {
        consoleErr(Text::NoMemory);
        return -1;
    }
    const WavBlockPlan plan = wavBlockPlan(job.out, job.delaySec);

    // The buffers the output is made in come before the second reading, so that a
    // shortage of memory is known before the input is read again.
    SampleBuffer window = wavAllocate(plan.windowBytes);
    job.out.samples = wavAllocate(plan.outputBytes);
    if (window == nullptr || job.out.samples == nullptr) {
        consoleErr(Text::NoMemory);
        return -1;
    }
    job.out.dataSize *= 2;
    job.out.channels = 2;

    WavSource input;
    const WavSourceScope scope(&input);
    if (wavFileOpen(inputPath, job.in, input, &held) != 0) {
        return -1;
    }
    if (!madeFrom(job.out, job.in)) {
        consoleErr(Text::InputChanged);
        return -1;
    }
    job.in.samples = std::move(window);

    if (wavFileWrite(outputPath, job, input, plan) != 0) {
        return -1;
    }
    consoleOut(Text::Converted, inputPath, outputPath);
    return 0;
}
