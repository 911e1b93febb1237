// The conversion stage: refuses what the output or the rule cannot hold, builds
// the stereo description, reads the input a second time and writes the result,
// block by block: read a block of input, run the synthesis, hand the bytes to the
// output.
#include "app/conversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "console/console.h"
#include "platform/platform_seam.h"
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

// The input-changed text, and where a call failed rather than the input changed,
// the system's error behind it.
void reportInputChanged(const WavInput& input)
{
    consoleErr(Text::InputChanged);
    consoleCause(systemCause(input.cause));
}

// True, after its message, when the input has been written since its first reading.
bool inputChanged(WavInput& input)
{
    if (wavInputChanged(input)) {
        reportInputChanged(input);
        return true;
    }
    return false;
}

// Reads input frames [first, first + count) into their places in the window.
int readFrames(WavSource& input, const BlockPlan& plan, size_t width, uint8_t* window,
               uint64_t first, size_t count)
{
    const uint64_t at = first % plan.windowFrames;
    const size_t before = static_cast<size_t>(std::min<uint64_t>(count, plan.windowFrames - at));
    const size_t wantFirst = before * width;
    const size_t wantRest = (count - before) * width;
    if (wavSourceRead(input, window + at * width, wantFirst) != wantFirst ||
        wavSourceRead(input, window, wantRest) != wantRest) {
        // Shorter than it was found to be: changed, unless a read failed.
        consoleErr(Text::InputChanged);
        consoleCause(input.failed ? systemCause(input.error) : Cause{});
        return -1;
    }
    return 0;
}

// Makes the sample data block by block, running the synthesis over the window, and
// hands each block to the sink. Returns 0, or -1 after the message: a failed write,
// or an input that no longer holds the data it was found to hold.
int writeBlocks(WavSink& sink, StereoJob& job, WavInput& input, const BlockPlan& plan)
{
    const size_t width = job.in.bitsPerSample == 8 ? 1 : 2;
    const uint64_t frames = job.in.dataSize / width;
    uint8_t* window = job.in.samples.get();
    if (wavSourceSeek(input.source, job.in.dataOffset) != 0) {
        consoleErr(Text::InputChanged);
        consoleCause(input.source.failed ? systemCause(input.source.error) : Cause{});
        return -1;
    }
    // What the sink holds already (the header) shortens the first block by as many
    // frames' worth, so that every later write starts on a block boundary of the file.
    const size_t ahead = sink.used / (2 * width);
    size_t count = 0;
    for (uint64_t first = 0; first < frames; first += count) {
        const size_t room =
            plan.blockFrames > ahead && first == 0 ? plan.blockFrames - ahead : plan.blockFrames;
        count = static_cast<size_t>(std::min<uint64_t>(room, frames - first));
        if (readFrames(input.source, plan, width, window, first, count) != 0) {
            return -1;
        }
        pseudoStereoBlock(job, window, plan.windowFrames, first, count, sink.buffer + sink.used);
        if (wavDataWrite(sink, count * 2 * width) != 0 || inputChanged(input)) {
            return -1;
        }
    }
    // A 16-bit stream of odd length leaves a partial sample with no frame: its two
    // output bytes are written as zero.
    const uint64_t made = frames * 2 * width;
    const auto owed = static_cast<size_t>(2 * uint64_t{job.in.dataSize} - made);
    std::memset(sink.buffer + sink.used, 0, owed);
    return wavDataWrite(sink, owed);
}

}  // namespace

BlockPlan blockPlan(const WavInfo& mono, float delaySec, size_t blockFrames)
{
    const size_t width = mono.bitsPerSample == 8 ? 1 : 2;
    const uint64_t frames = mono.dataSize / width;
    BlockPlan plan;
    plan.blockFrames = static_cast<size_t>(std::min<uint64_t>(frames, blockFrames));
    const uint64_t reach = pseudoStereoReach(mono.sampleRate, delaySec);
    plan.windowFrames = std::max<uint64_t>(1, std::min(frames, reach + plan.blockFrames));
    plan.windowBytes = static_cast<size_t>(plan.windowFrames * width);
    plan.outputBytes = kWavHeaderSize + plan.blockFrames * 2 * width + 2;
    return plan;
}

int writeStereoFile(const char* path, StereoJob& job, WavInput& input, const BlockPlan& plan)
{
    OutputFile output;
    WavSink sink;
    sink.output = &output;
    sink.buffer = job.out.samples.get();
    if (wavFileWrite(path, input.source.fileInfo, job.out, sink) != 0) {
        return -1;
    }
    const WavOutputScope scope(&output, WavOutputDiscard{path});
    if (writeBlocks(sink, job, input, plan) != 0) {
        return -1;
    }
    // The output may replace the input itself, which must be closed first where an
    // open file cannot be replaced.
    if (outputSeal(output) != 0) {
        consoleErr(Text::WriteFailed);
        consoleCause(wavOutputCause(output));
        return -1;
    }
    // The last look at the input: the output from here on only takes its place.
    if (wavInputLetGo(input) != 0) {
        reportInputChanged(input);
        return -1;
    }
    if (outputCommit(output) != 0) {
        if (output.failure == OutputFailure::Open) {
            consoleErr(Text::WriteOpenFailed, path);
        } else {
            consoleErr(Text::WriteFailed);
        }
        consoleCause(wavOutputCause(output));
        return -1;
    }
    return 0;
}

int runConversion(const char* inputPath, const char* outputPath, StereoJob& job, WavInput& input)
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
        consoleCause(Cause{Reason::EmptyData});
        return -1;
    }
    const BlockPlan plan = blockPlan(job.out, job.delaySec, platformBlockFrames(kBlockFrames));

    // The buffers the output is made in come before the second reading, so that a
    // shortage of memory is known before the input is read again.
    SampleBuffer window = wavAllocate(plan.windowBytes);
    job.out.samples = wavAllocate(plan.outputBytes);
    if (window == nullptr || job.out.samples == nullptr) {
        consoleErr(Text::NoMemory);
        consoleCause(systemCause(platformLastError()));
        return -1;
    }
    job.out.dataSize *= 2;
    job.out.channels = 2;

    if (wavFileOpen(inputPath, job.in, input) != 0) {
        return -1;
    }
    if (!madeFrom(job.out, job.in)) {
        consoleErr(Text::InputChanged);
        return -1;
    }
    job.in.samples = std::move(window);

    if (writeStereoFile(outputPath, job, input, plan) != 0) {
        return -1;
    }
    consoleOut(Text::Converted, inputPath, outputPath);
    return 0;
}
