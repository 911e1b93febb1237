// The WAVE writer: the output opened, the header laid out, and the bytes the sink
// gathers written out.
#include "wav/wav_write.h"

#include <algorithm>

#include "console/console.h"
#include "wav/wav_bytes.h"

// Each refusal the output's opening recorded becomes the program's own reason; with no refusal,
// the system's error kept in output.cause is the cause.
Cause wavOutputCause(const OutputFile& output)
{
    switch (output.refusal) {
    case OutputRefusal::None:
        break;
    case OutputRefusal::IsInput:
        return Cause{Reason::IsInput};
    case OutputRefusal::IsConsole:
        return Cause{Reason::IsConsole};
    case OutputRefusal::Replaced:
        return Cause{Reason::Replaced};
    case OutputRefusal::LockBusy:
        return Cause{Reason::LockBusy};
    case OutputRefusal::Changed:
        return Cause{Reason::Changed};
    }
    return systemCause(output.cause);
}

int wavFileWrite(const char* path, const PlatformFileInfo& input, const WavInfo& info,
                 WavSink& sink)
{
    if (outputOpen(path, input, *sink.output) != 0) {
        consoleErr(Text::WriteOpenFailed, path);
        // An empty path names no file: the program refuses it before any call.
        consoleCause(path[0] == '\0' ? Cause{Reason::EmptyPath} : wavOutputCause(*sink.output));
        return -1;
    }
    wavHeaderWrite(sink, info);
    return 0;
}

void WavOutputDiscard::operator()(OutputFile* output) const
{
    // The output is discarded before its notes are read; an empty note means there is nothing of
    // that kind to name.
    outputDiscard(*output);
    if (output->notes.movedAside[0] != '\0') {
        consoleErr(Text::MovedAside, path, output->notes.movedAside);
    }
    if (output->notes.oldKept[0] != '\0') {
        consoleErr(Text::OldKept, path, output->notes.oldKept);
    }
    if (output->notes.leftover[0] != '\0') {
        consoleErr(Text::LeftOver, output->notes.leftover);
    }
}

void wavHeaderWrite(WavSink& sink, const WavInfo& info)
{
    // For 16-bit stereo at 44100 Hz: 2 bytes a sample, byteRate 2*2*44100 = 176400, blockAlign 4.
    // The rate is worked out from the format here rather than copied from info.bytesPerSec.
    const auto bytesPerSample = static_cast<uint32_t>(info.bitsPerSample / 8);
    const uint32_t byteRate = bytesPerSample * info.channels * info.sampleRate;
    const auto blockAlign = static_cast<uint16_t>(bytesPerSample * info.channels);

    // The header goes after whatever the buffer already holds, at sink.used.
    uint8_t* h = sink.buffer + sink.used;
    std::copy_n("RIFF", 4, h);
    // The RIFF length counts everything after its own 8 bytes: the 44-byte header less 8, so 36,
    // plus the data.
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
}

int wavDataWrite(WavSink& sink, size_t made)
{
    // The made bytes are counted first, so the header and the first samples leave in one write.
    sink.used += made;
    if (sink.used == 0) {
        return 0;
    }
    // On failure, used is left as it was, and written stays unchanged.
    if (platformWrite(sink.output->file, sink.buffer, sink.used) != 0) {
        sink.output->cause = platformLastError();
        consoleErr(Text::WriteFailed);
        consoleErr(Text::DataWriteError);
        consoleCause(systemCause(sink.output->cause));
        return -1;
    }
    // written counts the header bytes too, and that total is what outputWriteback receives.
    sink.written += sink.used;
    sink.used = 0;
    outputWriteback(*sink.output, sink.written);
    return 0;
}
