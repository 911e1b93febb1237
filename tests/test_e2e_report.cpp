// End-to-end runs of the built program: the usage text, refused parameters, and
// the report of the input's chunks, compared byte for byte on standard output, on
// standard error and on both merged into one log, with the exit status.
//
// A mono input the reader accepts goes on to the conversion, which writes more
// after the first report; for those runs only the beginning of each stream is
// compared. Every refused run is compared whole, and must leave an existing
// output file as it was.
#include <gtest/gtest.h>

#include <cerrno>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/cases.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/launch.h"
#include "support/wav_builder.h"

namespace {

// 0.1 s of 16-bit mono at 8000 Hz.
Bytes smallMono()
{
    return monoWave(8000, 16, noise(1600, 1));
}

// smallMono() with some bytes changed: {offset, new byte}.
Bytes smallMonoWith(const std::vector<std::pair<size_t, char>>& changes)
{
    Bytes b = smallMono();
    for (const auto& [at, byte] : changes) {
        b.at(at) = static_cast<uint8_t>(byte);
    }
    return b;
}

Transcript& smallMonoReport(Transcript& t, const std::string& path)
{
    return t.fileName(path).pcmFormat(1, 8000, 16).dataLength(1600).time("0.100");
}

// 1 s of 16-bit stereo at 8000 Hz, then the given chunks; the "fmt " chunk's record
// may be followed by extension bytes.
Bytes stereo(const std::vector<Bytes>& after = {}, const Bytes& fmtExtension = {})
{
    std::vector<Bytes> chunks = {
        chunk("fmt ", concat({fmtBody(pcmRecord(2, 8000, 16)), fmtExtension})),
        chunk("data", noise(32000, 1))};
    chunks.insert(chunks.end(), after.begin(), after.end());
    return riffWave(chunks);
}

// The report of stereo() up to the data chunk.
Transcript& stereoHead(Transcript& t, const std::string& path, long fmtLength = 16)
{
    return t.fileName(path).fmtLength(fmtLength).format(pcmRecord(2, 8000, 16)).dataLength(32000);
}

// "fmt " of one channel count at 8000 Hz and 16 bits, "data", and "fmt " of another:
// the last one counts.
Bytes lastFmtWins(uint16_t first, uint16_t last, uint32_t dataSize)
{
    return riffWave(
        {fmtChunk(first, 8000, 16), chunk("data", noise(dataSize, 1)), fmtChunk(last, 8000, 16)});
}

Transcript& lastFmtWinsReport(Transcript& t, const std::string& path, uint16_t first, uint16_t last,
                              uint32_t dataSize, const std::string& time)
{
    return t.fileName(path)
        .pcmFormat(first, 8000, 16)
        .dataLength(dataSize)
        .pcmFormat(last, 8000, 16)
        .time(time);
}

// The console text expected of a run, given the input path.
using Expect = std::function<void(Transcript&, const std::string&)>;

// One message alone, before any file is read.
Expect alone(Transcript& (Transcript::*message)())
{
    return [message](Transcript& t, const std::string&) { (t.*message)(); };
}

// The file name, then one message.
Expect named(Transcript& (Transcript::*message)())
{
    return [message](Transcript& t, const std::string& path) { (t.fileName(path).*message)(); };
}

// The whole report of stereo(), with its "fmt " chunk of fmtLength bytes and the
// chunks after the data listed as {identifier, length}, refused by the mono check.
Expect refusedStereo(const std::vector<std::pair<std::string, long>>& listed = {},
                     long fmtLength = 16)
{
    return [listed, fmtLength](Transcript& t, const std::string& path) {
        stereoHead(t, path, fmtLength);
        for (const auto& [id, length] : listed) {
            t.chunkLength(id, length);
        }
        t.time("1.000").notMono();
    };
}

// The reference example: 1 s of 16-bit mono at 44,100 Hz and a 26-byte LIST chunk.
Bytes referenceExample()
{
    return riffWave({fmtChunk(1, 44100, 16), chunk("data", noise(88200, 1)),
                     infoList("ISFT", "sonari3 tests")});
}

Transcript& referenceReport(Transcript& t, const std::string& path)
{
    return t.fileName(path)
        .fmtLength(16)
        .format({1, 1, 44100, 88200, 2, 16})
        .dataLength(88200)
        .chunkLength("LIST", 26)
        .time("1.000");
}

enum class Paths { None, InputOnly, Both };

struct ReportCase {
    const char* name;
    // The input file's bytes; none: the input path does not exist.
    std::optional<Bytes> input = smallMono();
    Expect expect;
    // Delay and gain arguments.
    std::vector<std::string> parameters = {};
    // A mono input the reader accepts: only the beginnings are compared.
    bool accepted = false;
    std::string locale = "C";
    Paths paths = Paths::Both;
    std::string inputName = "in.wav";
};

const std::vector<ReportCase>& reportCases()
{
    static const std::vector<ReportCase> cases = {
        // Usage.
        {.name = "NoArguments", .expect = alone(&Transcript::usage), .paths = Paths::None},
        {.name = "OneArgument", .expect = alone(&Transcript::usage), .paths = Paths::InputOnly},
        {.name = "UsageOnUtf8Console",
         .expect = alone(&Transcript::usage),
         .locale = "C.UTF-8",
         .paths = Paths::None},

        // Parameters, refused before the input is opened.
        {.name = "NegativeDelay", .expect = alone(&Transcript::badDelay), .parameters = {"-1"}},
        {.name = "InfiniteDelay", .expect = alone(&Transcript::badDelay), .parameters = {"1e999"}},
        {.name = "MinusInfiniteDelay",
         .expect = alone(&Transcript::badDelay),
         .parameters = {"-1e999"}},
        {.name = "DelayBeyondFloat",
         .expect = alone(&Transcript::badDelay),
         .parameters = {"1e39", "0.3"}},
        {.name = "BadDelayAndBadGain",
         .expect = alone(&Transcript::badDelay),
         .parameters = {"-1", "1e39"}},
        {.name = "GainBeyondFloat",
         .expect = alone(&Transcript::badGain),
         .parameters = {"0.03", "1e39"}},
        {.name = "MinusInfiniteGain",
         .expect = alone(&Transcript::badGain),
         .parameters = {"0.03", "-1e999"}},
        {.name = "BadDelayOnMissingInput",
         .input = std::nullopt,
         .expect = alone(&Transcript::badDelay),
         .parameters = {"-1"}},
        // Accepted parameters reach the report.
        {.name = "NanDelayReadsAsZero",
         .expect = smallMonoReport,
         .parameters = {"nan"},
         .accepted = true},
        {.name = "MinusZeroDelay",
         .expect = smallMonoReport,
         .parameters = {"-0", "0.3"},
         .accepted = true},
        {.name = "LargeFiniteGain",
         .expect = smallMonoReport,
         .parameters = {"0.03", "1e6"},
         .accepted = true},

        // Opening and the RIFF header.
        {.name = "MissingInput",
         .input = std::nullopt,
         .expect = [](Transcript& t,
                      const std::string& path) { t.cannotOpen(path).cause(ENOENT); }},
        {.name = "MissingInputWithPercentAndNonAsciiName",
         .input = std::nullopt,
         .expect = [](Transcript& t, const std::string& path) { t.cannotOpen(path).cause(ENOENT); },
         .inputName = "in%s%d%n\xE3\x81\x82\x82\xA0.wav"},
        {.name = "EmptyFile",
         .input = Bytes{},
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path).readFailedAt(0).cause(OwnCause::EndsEarly);
             }},
        {.name = "FiveByteFile",
         .input = head(smallMono(), 5),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path).readFailedAt(5).cause(OwnCause::EndsEarly);
             }},
        {.name = "ElevenByteFile",
         .input = head(smallMono(), 11),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path).readFailedAt(11).cause(OwnCause::EndsEarly);
             }},
        {.name = "RifxWave",
         .input = smallMonoWith({{3, 'X'}}),
         .expect = named(&Transcript::notRiff)},
        {.name = "RiffWithoutWave",
         .input = smallMonoWith({{8, 'A'}}),
         .expect = named(&Transcript::noWave)},
        // The form type is judged first.
        {.name = "RifxWithoutWave",
         .input = smallMonoWith({{3, 'X'}, {11, 'e'}}),
         .expect = named(&Transcript::noWave)},

        // The format record.
        {.name = "FormatTagFFFE",
         .input = riffWave({chunk("fmt ", fmtBody({0xFFFE, 1, 44100, 88200, 2, 16})),
                            chunk("data", noise(8, 1))}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path)
                     .fmtLength(16)
                     .format({65534, 1, 44100, 88200, 2, 16})
                     .pcmOnly("FFFE");
             }},
        // The tag is shown with four hex digits and judged before the bit width.
        {.name = "FormatTag3With32Bits",
         .input = riffWave(
             {chunk("fmt ", fmtBody({3, 1, 8000, 32000, 4, 32})), chunk("data", noise(8, 1))}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path).fmtLength(16).format({3, 1, 8000, 32000, 4, 32}).pcmOnly("0003");
             }},
        {.name = "TwentyFourBits",
         .input = riffWave(
             {chunk("fmt ", fmtBody({1, 1, 8000, 24000, 3, 24})), chunk("data", noise(9, 1))}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path).fmtLength(16).format({1, 1, 8000, 24000, 3, 24}).bitsOnly(24);
             }},
        // The record is always 16 bytes: its last two come from the "da" of "data".
        {.name = "FmtDeclared14BeforeData",
         .input = riffWave({chunk("fmt ", head(fmtBody({1, 1, 8000, 16000, 2, 16}), 14)),
                            chunk("data", noise(8, 1))}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path)
                     .fmtLength(14)
                     .format({1, 1, 8000, 16000, 2, 24932})
                     .bitsOnly(24932);
             }},
        {.name = "FmtRecordCutShort",
         .input = riffWave({chunk("fmt ", 16, head(fmtBody({1, 1, 8000, 16000, 2, 16}), 10))}),
         .expect = [](Transcript& t, const std::string& path) { t.fileName(path).fmtLength(16); }},
        {.name = "FmtWithExtensionOf18",
         .input = stereo({}, {0, 0}),
         .expect = refusedStereo({}, 18)},
        {.name = "FmtOf40", .input = stereo({}, noise(24, 1)), .expect = refusedStereo({}, 40)},

        // The data chunk.
        {.name = "DataLengthZero",
         .input = riffWave({fmtChunk(1, 8000, 16), chunk("data", Bytes{})}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path)
                     .pcmFormat(1, 8000, 16)
                     .dataLength(0)
                     .noMemory()
                     .cause(OwnCause::EmptyData);
             }},
        {.name = "DataPastEndOfFile",
         .input = riffWave({fmtChunk(1, 8000, 16), chunk("data", 1000, noise(600, 1))}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path)
                     .pcmFormat(1, 8000, 16)
                     .dataLength(1000)
                     .dataReadFailed()
                     .cause(OwnCause::DataBeyondEnd);
             }},

        // Whole reports of files the mono check refuses.
        {.name = "StereoInput", .input = stereo(), .expect = refusedStereo()},
        {.name = "StereoInputOnUtf8Console",
         .input = stereo(),
         .expect = refusedStereo(),
         .locale = "C.UTF-8"},
        {.name = "StereoInputWithPercentAndNonAsciiName",
         .input = stereo(),
         .expect = refusedStereo(),
         .inputName = "in%s%d%n\xE3\x81\x82\x82\xA0.wav"},
        {.name = "RiffLengthNotExamined",
         .input = riffWave({fmtChunk(2, 8000, 16), chunk("data", noise(32000, 1))}, 0),
         .expect = refusedStereo()},
        {.name = "NoFmtChunk",
         .input = riffWave({chunk("data", noise(10, 1))}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path).dataLength(10).timeUnknown().notMono();
             }},
        {.name = "ByteRateZero",
         .input = riffWave(
             {chunk("fmt ", fmtBody({1, 2, 8000, 0, 4, 16})), chunk("data", noise(100, 1))}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path)
                     .fmtLength(16)
                     .format({1, 2, 8000, 0, 4, 16})
                     .dataLength(100)
                     .timeUnknown()
                     .notMono();
             }},
        {.name = "DataBeforeFmt",
         .input = riffWave({chunk("data", noise(1234, 1)), fmtChunk(2, 8000, 16)}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path).dataLength(1234).pcmFormat(2, 8000, 16).time("0.039").notMono();
             }},
        // The second "fmt " says stereo and its byte rate gives the time.
        {.name = "LastFmtWinsStereo",
         .input = lastFmtWins(1, 2, 32000),
         .expect =
             [](Transcript& t, const std::string& path) {
                 lastFmtWinsReport(t, path, 1, 2, 32000, "1.000").notMono();
             }},
        {.name = "LastDataWins",
         .input = riffWave({fmtChunk(2, 8000, 16), chunk("data", noise(64000, 1)),
                            chunk("data", noise(16000, 1))}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path)
                     .pcmFormat(2, 8000, 16)
                     .dataLength(64000)
                     .dataLength(16000)
                     .time("0.500")
                     .notMono();
             }},

        // Other chunks: listed with their raw identifier and skipped by their length.
        {.name = "IdentifierWithNulAndHighBytes",
         .input = stereo({chunk(std::string("\0\xFF\x82\xA0", 4), noise(4, 1))}),
         .expect = refusedStereo({{std::string("\0\xFF\x82\xA0", 4), 4}})},
        {.name = "CaseVariantsAreOtherChunks",
         .input = stereo(
             {chunk("DATA", noise(2, 1)), chunk("Fmt ", fmtBody({1, 1, 8000, 16000, 2, 16}))}),
         .expect = refusedStereo({{"DATA", 2}, {"Fmt ", 16}})},
        // No pad byte is skipped: after "odd " the header is read at the pad byte,
        // giving "\0LIS" with a length made of "T" and the LIST length.
        {.name = "OddChunkWithPadByte",
         .input = stereo({chunk("odd ", bytesOf("abc")), {0}, chunk("LIST", bytesOf("abcd"))}),
         .expect = refusedStereo({{"odd ", 3}, {std::string("\0LIS", 4), 1108}})},
        {.name = "OddDataFollowedDirectlyByChunk",
         .input = riffWave({fmtChunk(2, 8000, 16), chunk("data", bytesOf("abc")),
                            chunk("LIST", bytesOf("abcd"))}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path)
                     .pcmFormat(2, 8000, 16)
                     .dataLength(3)
                     .chunkLength("LIST", 4)
                     .time("0.000")
                     .notMono();
             }},
        {.name = "TrailingPieceUnderAHeader",
         .input = concat({stereo(), bytesOf("LIST\x04\x00\x00")}),
         .expect = refusedStereo()},
        {.name = "LargestPositiveLength",
         .input = stereo({chunk("big ", 0x7FFFFFFFu, noise(16, 1))}),
         .expect = refusedStereo({{"big ", 2147483647}})},
        {.name = "LengthOf2GiBPrintsNegative",
         .input = stereo({chunk("big ", 0x80000000u, noise(16, 1))}),
         .expect = refusedStereo({{"big ", -2147483648L}})},
        {.name = "FmtLengthPrintsNegative",
         .input = riffWave({chunk("data", noise(32000, 1)),
                            chunk("fmt ", 0xFFFFFFF0u, fmtBody({1, 2, 8000, 32000, 4, 16})),
                            chunk("data", noise(8, 1))}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path)
                     .dataLength(32000)
                     .fmtLength(-16)
                     .format({1, 2, 8000, 32000, 4, 16})
                     .time("1.000")
                     .notMono();
             }},
        // Position + 0xFFFFFFF8 taken in 32 bits is this same header again: a walk
        // doing so never ends (the test's time limit catches it).
        {.name = "LengthThatWouldWrapToTheSameHeader",
         .input = stereo({chunk("junk", 0xFFFFFFF8u, noise(8, 1)), chunk("LIST", noise(4, 1))}),
         .expect = refusedStereo({{"junk", -8}})},

        // Mono inputs the reader accepts: the first report begins each stream.
        {.name = "ReferenceExample",
         .input = referenceExample(),
         .expect = referenceReport,
         .accepted = true},
        {.name = "ReferenceExampleOnUtf8Console",
         .input = referenceExample(),
         .expect = referenceReport,
         .accepted = true,
         .locale = "C.UTF-8"},
        {.name = "EightBitMono",
         .input = monoWave(11025, 8, noise(5513, 1)),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path).pcmFormat(1, 11025, 8).dataLength(5513).time("0.500");
             },
         .accepted = true},
        {.name = "MonoWithoutData",
         .input = riffWave({fmtChunk(1, 8000, 16)}),
         .expect =
             [](Transcript& t, const std::string& path) {
                 t.fileName(path).pcmFormat(1, 8000, 16).time("0.000");
             },
         .accepted = true},
        {.name = "LastFmtWinsMono",
         .input = lastFmtWins(2, 1, 1600),
         .expect = [](Transcript& t,
                      const std::string& path) { lastFmtWinsReport(t, path, 2, 1, 1600, "0.100"); },
         .accepted = true},
        {.name = "MonoWithPercentAndNonAsciiName",
         .expect = smallMonoReport,
         .accepted = true,
         .inputName = "in%s%d%n\xE3\x81\x82\x82\xA0.wav"},
    };
    return cases;
}

class Report : public ::testing::TestWithParam<ReportCase> {};

// The beginning of actual, as long as expected, compared so that a failure shows both.
void expectBegins(const std::string& actual, const std::string& expected, const char* stream)
{
    EXPECT_EQ(actual.substr(0, expected.size()), expected)
        << stream << " does not begin with the first report";
}

TEST_P(Report, MatchesByteForByte)
{
    const ReportCase& c = GetParam();
    TempDir dir;
    const std::string input = dir.file(c.inputName);
    const std::string output = dir.file("out.wav");
    if (c.input) {
        writeFile(input, *c.input);
    }
    const Bytes sentinel = bytesOf("not to be touched");
    writeFile(output, sentinel);

    std::vector<std::string> args;
    if (c.paths != Paths::None) {
        args.push_back(input);
    }
    if (c.paths == Paths::Both) {
        args.push_back(output);
        args.insert(args.end(), c.parameters.begin(), c.parameters.end());
    }
    Transcript expected(encodingFor(c.locale));
    c.expect(expected, input);

    const RunOutcome split = runProgram(args, {.locale = c.locale});
    if (c.accepted) {
        expectBegins(split.out, expected.out(), "standard output");
        expectBegins(split.err, expected.err(), "standard error");
    } else {
        EXPECT_EQ(split.out, expected.out());
        EXPECT_EQ(split.err, expected.err());
        EXPECT_EQ(split.status, kRefusedStatus);
        EXPECT_EQ(readFile(output), sentinel);
    }

    const RunOutcome merged = runProgram(args, {.locale = c.locale, .merged = true});
    if (c.accepted) {
        expectBegins(merged.merged, expected.merged(), "merged log");
    } else {
        EXPECT_EQ(merged.merged, expected.merged());
        EXPECT_EQ(merged.status, kRefusedStatus);
        EXPECT_EQ(readFile(output), sentinel);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Report, ::testing::ValuesIn(reportCases()), CaseName());

// The usage text under the "C" locale is the catalogue's text in Shift_JIS,
// checked here against the system's converter directly.
TEST(Usage, IsShiftJisUnderTheCLocale)
{
    const RunOutcome run = runProgram({}, {.locale = "C"});
    EXPECT_EQ(run.status, kRefusedStatus);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, sjis(kUsageUtf8));
    const RunOutcome utf8 = runProgram({}, {.locale = "C.UTF-8"});
    EXPECT_EQ(utf8.err, kUsageUtf8);
}

}  // namespace
