// Tests for the WAVE reader: which files it accepts, the fields it keeps and where
// it finds the sample data, how it walks the chunk list, and that it reports the
// same whether its stream is a file or a pipe. The report text itself is
// checked end to end in test_e2e_report.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/wav_info.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/launch.h"
#include "support/wav_builder.h"
#include "wav/wav_read.h"

namespace {

// A description full of another stream's fields and a buffer: the reader must
// clear it all whatever the outcome (the address sanitizer reports a lost buffer).
WavInfo staleInfo()
{
    WavInfo info;
    info.sampleRate = 12345;
    info.bitsPerSample = 24;
    info.dataSize = 999;
    info.channels = 7;
    info.bytesPerSec = 4321;
    info.dataOffset = 77;
    info.samples = sampleBuffer({}, 16, 0xEE);
    return info;
}

struct Fields {
    uint32_t sampleRate;
    uint16_t bitsPerSample;
    uint16_t channels;
    uint32_t bytesPerSec;
    uint32_t dataSize;
};

struct AcceptedCase {
    std::string name;
    Bytes file;
    Fields fields;
    std::optional<Bytes> samples;  // none: no "data" chunk, so no buffer
};

std::vector<AcceptedCase> acceptedCases()
{
    const Bytes d1 = noise(100, 1);
    const Bytes d2 = noise(20, 2);
    const Bytes fmtMono16 = fmtChunk(1, 8000, 16);
    const Bytes record = fmtBody(pcmRecord(1, 8000, 16));
    // What most cases read: 16-bit mono at 8000 Hz, with d2 as its data.
    const Fields mono16{8000, 16, 1, 16000, 20};
    // The 24 bytes after the record look like a "data" chunk: they must be skipped.
    const Bytes decoy = concat({chunk("data", bytesOf("ABCD")), noise(12, 9)});
    const Bytes stereoRecord = fmtBody(pcmRecord(2, 44100, 16));
    std::vector<AcceptedCase> cases = {
        {"16-bit mono", monoWave(44100, 16, d1), {44100, 16, 1, 88200, 100}, d1},
        {"8-bit mono", monoWave(8000, 8, d2), {8000, 8, 1, 8000, 20}, d2},
        // Channel count is the entry's business, not the reader's.
        {"stereo",
         riffWave({fmtChunk(2, 22050, 16), chunk("data", d2)}),
         {22050, 16, 2, 88200, 20},
         d2},
        {"data before fmt", riffWave({chunk("data", d2), fmtMono16}), mono16, d2},
        {"last fmt wins",
         riffWave({fmtChunk(2, 22050, 8), chunk("data", d2), fmtChunk(1, 11025, 16)}),
         {11025, 16, 1, 22050, 20},
         d2},
        {"last data wins", riffWave({fmtMono16, chunk("data", d1), chunk("data", d2)}), mono16, d2},
        {"fmt of 18 bytes", riffWave({chunk("fmt ", concat({record, {0, 0}})), chunk("data", d2)}),
         mono16, d2},
        {"fmt of 40 bytes", riffWave({chunk("fmt ", concat({record, decoy})), chunk("data", d2)}),
         mono16, d2},
        {"unknown chunk hiding a data header",
         riffWave({fmtMono16, chunk("junk", decoy), chunk("data", d2)}), mono16, d2},
        {"odd unknown chunk without pad byte",
         riffWave({fmtMono16, chunk("odd ", bytesOf("abc")), chunk("data", d2)}), mono16, d2},
        {"odd data followed directly by fmt",
         riffWave({chunk("data", bytesOf("abc")), fmtMono16}),
         {8000, 16, 1, 16000, 3},
         bytesOf("abc")},
        // After the pad byte the next header is read one byte early: "\0fmt" is no "fmt ".
        {"pad byte after odd data",
         riffWave({fmtMono16, chunk("data", bytesOf("abc")), {0}, fmtChunk(2, 44100, 8)}),
         {8000, 16, 1, 16000, 3},
         bytesOf("abc")},
        {"case variants are other chunks",
         riffWave({fmtMono16, chunk("data", d2), chunk("DATA", d1), chunk("Fmt ", stereoRecord),
                   chunk(std::string("fmt\0", 4), stereoRecord)}),
         mono16, d2},
        {"trailing piece under a header",
         concat({riffWave({fmtMono16, chunk("data", d2)}), bytesOf("data\x01\x00\x00")}), mono16,
         d2},
        {"RIFF length 0 is not examined", riffWave({fmtMono16, chunk("data", d2)}, 0), mono16, d2},
        {"RIFF length too large is not examined",
         riffWave({fmtMono16, chunk("data", d2)}, 0xFFFFFFFFu), mono16, d2},
        {"no data chunk", riffWave({fmtMono16}), {8000, 16, 1, 16000, 0}, std::nullopt},
        {"no fmt chunk", riffWave({chunk("data", d2)}), {0, 0, 0, 0, 20}, d2},
        {"no chunks", riffWave({}), {0, 0, 0, 0, 0}, std::nullopt},
        {"fmt of length 0xFFFFFFF0",
         riffWave({chunk("data", d2), chunk("fmt ", 0xFFFFFFF0u, record), chunk("data", d1)}),
         mono16, d2},
    };
    // Lengths that reach past the end of the file end the walk there: the "data"
    // chunk behind them is inside their declared body.
    for (const uint32_t length : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFF8u}) {
        char name[64];
        std::snprintf(name, sizeof name, "unknown chunk of length 0x%08X", length);
        cases.push_back(
            {name,
             riffWave({fmtMono16, chunk("data", d2), chunk("junk", length, {}), chunk("data", d1)}),
             mono16, d2});
    }
    return cases;
}

// The bytes a source serves from its position on, up to count.
Bytes readSource(WavSource& source, size_t count)
{
    Bytes b(count);
    b.resize(wavSourceRead(source, b.data(), count));
    return b;
}

TEST(WavFileRead, FirstReadingGivesTheFieldsAndKeepsNoCopy)
{
    for (const AcceptedCase& c : acceptedCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.put("in.wav", c.file);
        WavInfo info = staleInfo();
        const RunOutcome run = captureCall([&] { return wavFileRead(path.c_str(), info); });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(info.sampleRate, c.fields.sampleRate);
        EXPECT_EQ(info.bitsPerSample, c.fields.bitsPerSample);
        EXPECT_EQ(info.channels, c.fields.channels);
        EXPECT_EQ(info.bytesPerSec, c.fields.bytesPerSec);
        EXPECT_EQ(info.dataSize, c.fields.dataSize);
        EXPECT_EQ(info.samples, nullptr);
    }
}

// The second reading leaves its source open and able to seek, with the data found at
// dataOffset: in the file itself, or, for a pipe, in the copy the first reading made
// of all it read.
TEST(WavFileOpen, LocatesTheLastDataChunkInAFileAndInAPipesCopy)
{
    for (const AcceptedCase& c : acceptedCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.put("in.wav", c.file);
        const PipeFeed pipe(c.file);
        for (const std::string& from : {path, pipe.path()}) {
            SCOPED_TRACE(from);
            WavInput input;
            const WavInputScope inputScope(&input);
            WavInfo first;
            ASSERT_EQ(captureCall([&] { return wavFileRead(from.c_str(), first, &input); }).status,
                      0);
            EXPECT_EQ(platformIsOpen(input.copy), from != path);
            WavInfo info = staleInfo();
            WavSource& source = input.source;
            const RunOutcome run =
                captureCall([&] { return wavFileOpen(from.c_str(), info, input); });
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(source.seekable);
            EXPECT_EQ(info.dataSize, c.fields.dataSize);
            EXPECT_EQ(info.samples, nullptr);
            // What the source reads is the stream, whole: the file, or the copy of
            // every byte the pipe carried.
            ASSERT_EQ(wavSourceSeek(source, 0), 0);
            EXPECT_EQ(readSource(source, c.file.size() + 1), c.file);
            if (!c.samples) {
                continue;
            }
            const Bytes& expected = *c.samples;
            ASSERT_LE(info.dataOffset + expected.size(), c.file.size());
            ASSERT_EQ(wavSourceSeek(source, info.dataOffset), 0);
            EXPECT_EQ(readSource(source, expected.size()), expected);
        }
    }
}

struct RefusedCase {
    std::string name;
    std::optional<Bytes> file;  // none: the path does not exist
};

std::vector<RefusedCase> refusedCases()
{
    const Bytes fmtMono16 = fmtChunk(1, 8000, 16);
    const Bytes record = fmtBody({1, 1, 8000, 16000, 2, 16});
    const Bytes data = chunk("data", noise(20, 3));
    const auto withFmt = [](uint16_t tag, uint16_t bits) {
        const auto align = static_cast<uint16_t>(bits / 8);
        return riffWave({chunk("fmt ", fmtBody({tag, 1, 8000, 8000u * align, align, bits})),
                         chunk("data", noise(8, 4))});
    };
    const Bytes riff = riffWave({fmtMono16, data});
    std::vector<RefusedCase> cases = {
        {"missing file", std::nullopt},
        {"empty file", Bytes{}},
        {"5 bytes", head(riff, 5)},
        {"11 bytes", head(riff, 11)},
        {"RIFX", concat({bytesOf("RIFX"), tail(riff, 4)})},
        {"no WAVE", concat({head(riff, 8), bytesOf("AVI "), tail(riff, 12)})},
        {"RIFX and no WAVE",
         concat({bytesOf("RIFX"), tail(head(riff, 8), 4), bytesOf("AVI "), tail(riff, 12)})},
        {"tag 0xFFFE", withFmt(0xFFFE, 16)},
        {"tag 3", withFmt(3, 32)},
        {"tag 0", withFmt(0, 16)},
        {"24 bits", withFmt(1, 24)},
        {"32 bits", withFmt(1, 32)},
        {"12 bits", withFmt(1, 12)},
        {"0 bits", withFmt(1, 0)},
        {"fmt of 14 bytes before data", riffWave({chunk("fmt ", head(record, 14)), data})},
        {"fmt record cut short", riffWave({chunk("fmt ", 16, head(record, 10))})},
        {"data of length 0", riffWave({fmtMono16, chunk("data", Bytes{})})},
        {"data past the end", riffWave({fmtMono16, chunk("data", 100, noise(40, 5))})},
        // Failures after a data chunk was copied must not leave its buffer behind.
        {"data, then a refused fmt",
         riffWave({data, chunk("fmt ", fmtBody({1, 1, 8000, 24000, 3, 24}))})},
        {"data, then data of length 0", riffWave({fmtMono16, data, chunk("data", Bytes{})})},
        {"data, then data past the end",
         riffWave({fmtMono16, data, chunk("data", 100, noise(40, 5))})},
        {"data, then fmt cut short", riffWave({data, chunk("fmt ", 16, noise(6, 6))})},
    };
    return cases;
}

TEST(WavFileRead, RefusedFilesLeaveNothingOpenOrHeld)
{
    for (const RefusedCase& c : refusedCases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("in.wav");
        if (c.file) {
            writeFile(path, *c.file);
        }
        WavInfo info = staleInfo();
        EXPECT_EQ(captureCall([&] { return wavFileRead(path.c_str(), info); }).status, -1);
        EXPECT_EQ(info.samples, nullptr);

        WavInput input;  // holds nothing: the path is opened as it is
        const WavInputScope scope(&input);
        EXPECT_EQ(captureCall([&] { return wavFileOpen(path.c_str(), info, input); }).status, -1);
        EXPECT_FALSE(platformIsOpen(input.source.file));
    }
}

// The report, the status and the fields do not depend on the stream: a file, which
// can seek and tells its length, and a pipe, which can do neither, are compared on
// every accepted and refused case.
TEST(WavChunksRead, SameReportFromAFileAndAPipe)
{
    std::vector<std::pair<std::string, Bytes>> files;
    for (const AcceptedCase& c : acceptedCases()) {
        files.emplace_back(c.name, c.file);
    }
    for (const RefusedCase& c : refusedCases()) {
        if (c.file) {
            files.emplace_back(c.name, *c.file);
        }
    }
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const auto walk = [&](WavSource& source, WavInfo& info) {
            return captureCall([&] { return wavChunksRead(source, info); });
        };
        TempDir dir;
        writeFile(dir.file("in.wav"), bytes);
        WavSource fromFile;
        const WavSourceScope fileScope(&fromFile);
        ASSERT_EQ(wavSourceOpen(dir.file("in.wav").c_str(), fromFile), 0);
        WavInfo fileInfo;
        const RunOutcome file = walk(fromFile, fileInfo);

        const PipeFeed pipe(bytes);
        WavSource fromPipe;
        const WavSourceScope pipeScope(&fromPipe);
        ASSERT_EQ(wavSourceOpen(pipe.path().c_str(), fromPipe), 0);
        EXPECT_FALSE(fromPipe.seekable);
        WavInfo pipeInfo;
        const RunOutcome piped = walk(fromPipe, pipeInfo);

        EXPECT_EQ(piped.status, file.status);
        EXPECT_EQ(piped.out, file.out);
        EXPECT_EQ(piped.err, file.err);
        EXPECT_EQ(pipeInfo.sampleRate, fileInfo.sampleRate);
        EXPECT_EQ(pipeInfo.bitsPerSample, fileInfo.bitsPerSample);
        EXPECT_EQ(pipeInfo.channels, fileInfo.channels);
        EXPECT_EQ(pipeInfo.bytesPerSec, fileInfo.bytesPerSec);
        EXPECT_EQ(pipeInfo.dataSize, fileInfo.dataSize);
    }
}

// A "data" length the file does not hold is found out from the file's length: the
// reading asks for no buffer of that size (the sanitizers' allocation limit would
// show one), and the refusal is the read failure, not the memory text, whatever the
// length.
TEST(WavFileRead, DeclaredLengthsPastTheEndAreRefusedWithoutAllocating)
{
    for (const uint32_t length : {100u, 0x7FFFF000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        TempDir dir;
        const std::string path = dir.put(
            "in.wav", riffWave({fmtChunk(1, 8000, 16), chunk("data", length, noise(40, 5))}));
        WavInfo info;
        const RunOutcome run = captureCall([&] { return wavFileRead(path.c_str(), info); });
        EXPECT_EQ(run.status, -1);
        const Transcript t = Transcript()
                                 .fmtLength(16)
                                 .dataLength(static_cast<long>(static_cast<int32_t>(length)))
                                 .dataReadFailed()
                                 .cause(OwnCause::DataBeyondEnd);
        EXPECT_EQ(run.err, t.err());
    }
}

// wavFmtRead on a source: a file holding the record and whatever follows it.
struct FmtSource {
    explicit FmtSource(const Bytes& bytes)
    {
        if (wavSourceOpen(dir.put("fmt", bytes).c_str(), source) != 0) {
            throw std::runtime_error("cannot open the record's file");
        }
    }
    TempDir dir;
    WavSource source;
    const WavSourceScope scope{&source};
};

TEST(WavFmtRead, ReadsTheLittleEndianRecordAndOnlyIt)
{
    const Bytes record = {0x01, 0x00, 0x02, 0x00, 0x44, 0xAC, 0x00, 0x00,
                          0x10, 0xB1, 0x02, 0x00, 0x04, 0x00, 0x10, 0x00};
    FmtSource stream(concat({record, bytesOf("data")}));
    FmtChunk fmt;
    const RunOutcome run = captureCall([&] { return wavFmtRead(stream.source, fmt); });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(fmt.wFormatTag, 1);
    EXPECT_EQ(fmt.nChannels, 2);
    EXPECT_EQ(fmt.nSamplesPerSec, 44100u);
    EXPECT_EQ(fmt.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(fmt.nBlockAlign, 4);
    EXPECT_EQ(fmt.wBitsPerSample, 16);
    EXPECT_EQ(wavSourcePosition(stream.source), 16u);
    EXPECT_EQ(run.out, Transcript().format({1, 2, 44100, 176400, 4, 16}).out());
    EXPECT_EQ(run.err, "");
}

TEST(WavFmtRead, JudgesTagThenBits)
{
    const struct {
        uint16_t tag;
        uint16_t bits;
        int status;
    } cases[] = {
        {1, 8, 0},   {1, 16, 0},  {1, 0, -1},  {1, 4, -1},       {1, 24, -1}, {1, 32, -1},
        {3, 16, -1}, {3, 32, -1}, {0, 16, -1}, {0xFFFE, 16, -1}, {2, 8, -1},  {0x0101, 16, -1},
    };
    for (const auto& c : cases) {
        FmtSource stream(fmtBody({c.tag, 1, 8000, 16000, 2, c.bits}));
        FmtChunk fmt;
        EXPECT_EQ(captureCall([&] { return wavFmtRead(stream.source, fmt); }).status, c.status)
            << c.tag << "/" << c.bits;
        EXPECT_EQ(fmt.wFormatTag, c.tag);
        EXPECT_EQ(fmt.wBitsPerSample, c.bits);
    }
}

TEST(WavFmtRead, ShortRecordFailsSilently)
{
    const Bytes record = fmtBody({1, 1, 8000, 16000, 2, 16});
    for (size_t size = 0; size < record.size(); ++size) {
        FmtSource stream(head(record, size));
        FmtChunk fmt;
        const RunOutcome run = captureCall([&] { return wavFmtRead(stream.source, fmt); });
        EXPECT_EQ(run.status, -1) << size;
        EXPECT_EQ(run.out, "") << size;
        EXPECT_EQ(run.err, "") << size;
    }
}

}  // namespace
