// The WAVE writer: header layout, the sample data made block by block, and the
// output file put in place only once it is complete.
#include "wav/wav_write.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "console/console.h"
#include "stereo/pseudo_stereo.h"
#include "wav/wav_bytes.h"

namespace {

struct OutputDiscard {
    void operator()(PlatformOutput* output) const { platformOutputDiscard(*output); }
};

// Abandons an output on every way out that does not complete it.
using OutputScope = std::unique_ptr<PlatformOutput, OutputDiscard>;

// Writes out what the sink holds.
int flush(WavSink& sink)
{
    if (sink.used == 0) {
        return 0;
    }
    if (platformWrite(sink.output->file, sink.buffer, sink.used) != 0) {
        return -1;
    }
    sink.written += sink.used;
    sink.used = 0;
    platformOutputWriteback(*sink.output, sink.written);
    return 0;
}

int writeFailed()
{
    consoleErr(Text::WriteFailed);
    consoleErr(Text::DataWriteError);
    return -1;
}

// Reads input frames [first, first + count) into their places in the window.
int readFrames(WavSource& input, const WavBlockPlan& plan, size_t width, uint8_t* window,
               uint64_t first, size_t count)
{
    const uint64_t at = first % plan.windowFrames;
    const size_t before = static_cast<size_t>(std::min<uint64_t>(count, plan.windowFrames - at));
    const size_t wantFirst = before * width;
    const size_t wantRest = (count - before) * width;
    if (wavSourceRead(input, window + at * width, wantFirst) != wantFirst ||
        wavSourceRead(input, window, wantRest) != wantRest) {
        consoleErr(Text::InputChanged);
        return -1;
    }
    return 0;
}

}  // namespace

WavBlockPlan wavBlockPlan(const WavInfo& mono, float delaySec, size_t blockFrames)
{
    const size_t width = mono.bitsPerSample == 8 ? 1 : 2;
    const uint64_t frames = mono.dataSize / width;
    WavBlockPlan plan;
    plan.blockFrames = static_cast<size_t>(std::min<uint64_t>(frames, blockFrames));
    const uint64_t reach = pseudoStereoReach(mono.sampleRate, delaySec);
    plan.windowFrames = std::max<uint64_t>(1, std::min(frames, reach + plan.blockFrames));
    plan.windowBytes = static_cast<size_t>(plan.windowFrames * width);
    plan.outputBytes = kWavHeaderSize + plan.blockFrames * 2 * width + 2;
    return plan;
}

long wavHeaderWrite(WavSink& sink, const WavInfo& info)
{
    if (sink.capacity - sink.used < kWavHeaderSize) {
        return static_cast<long>(sink.written + sink.used);
    }
    const auto bytesPerSample = static_cast<uint32_t>(info.bitsPerSample / 8);
    const uint32_t byteRate = bytesPerSample * info.channels * info.sampleRate;
    const auto blockAlign = static_cast<uint16_t>(bytesPerSample * info.channels);

    uint8_t* h = sink.buffer + sink.used;
    std::copy_n("RIFF", 4, h);
    u32leToBytes(info.dataSize + 36, h + 4);
    std::copy_n("WAVE", 4, h + 8);
    std::copy_n("fmt ", 4, h + 12);
    u32leToBytes(16, h + 16);
    u16leToBytes(1, h + 20);
    u16leToBytes(info.channels, h + 22);
    u32leToBytes(info.sampleRate, h + 24);
    u32leToBytes(byteRate, h + 28);
    u16leToBytes(blockAlign, h + 32);
    u16leToBytes(info.bitsPerSample, h + 34);
    std::copy_n("data", 4, h + 36);
    u32leToBytes(info.dataSize, h + 40);
    sink.used += kWavHeaderSize;
    return static_cast<long>(sink.written + sink.used);
}

int wavDataWrite(WavSink& sink, StereoJob& job, WavSource& input, const WavBlockPlan& plan)
{
    const size_t width = job.in.bitsPerSample == 8 ? 1 : 2;
    const uint64_t frames = job.in.dataSize / width;
    uint8_t* window = job.in.samples.get();
    if (wavSourceSeek(input, job.in.dataOffset) != 0) {
        consoleErr(Text::InputChanged);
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
        if (readFrames(input, plan, width, window, first, count) != 0) {
            return -1;
        }
        pseudoStereoBlock(job, window, plan.windowFrames, first, count, sink.buffer + sink.used);
        sink.used += count * 2 * width;
        if (flush(sink) != 0) {
            return writeFailed();
        }
    }
    // A 16-bit stream of odd length leaves a partial sample with no frame: its two
    // output bytes are written as zero.
    const uint64_t made = frames * 2 * width;
    const uint64_t owed = 2 * uint64_t{job.in.dataSize} - made;
    std::memset(sink.buffer + sink.used, 0, static_cast<size_t>(owed));
    sink.used += static_cast<size_t>(owed);
    if (flush(sink) != 0) {
        return writeFailed();
    }
    return 0;
}

int wavFileWrite(const char* path, StereoJob& job, WavSource& input, const WavBlockPlan& plan)
{
    PlatformOutput output;
    if (platformOutputOpen(path, input.fileInfo, output) != 0) {
        consoleErr(Text::WriteOpenFailed, path);
        return -1;
    }
    const OutputScope scope(&output);
    WavSink sink;
    sink.output = &output;
    sink.buffer = job.out.samples.get();
    sink.capacity = plan.outputBytes;
    if (wavHeaderWrite(sink, job.out) != static_cast<long>(kWavHeaderSize)) {
        consoleErr(Text::HeaderWriteFailed, path);
        return -1;
    }
    if (wavDataWrite(sink, job, input, plan) != 0) {
        return -1;
    }
    // The output may replace the input itself, which must be closed first where an
    // open file cannot be replaced.
    if (platformOutputSeal(output) != 0) {
        consoleErr(Text::WriteFailed);
        return -1;
    }
    wavSourceClose(input);
    if (platformOutputCommit(output) != 0) {
        consoleErr(Text::WriteFailed);
        return -1;
    }
    return 0;
}
