// Whole conversions through the built program: the two reports, the confirmation,
// the output file, the conversion stage's refusals, writer failures, an input that
// changes between its two readings, an input whatever its time, an input read once
// through a pipe (also into a copy that runs out of room), a file-size limit, and
// files made and read by other tools (sox, Python's wave module).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/launch.h"
#include "support/wav_builder.h"

namespace {

// ---------------------------------------------------------------------------
// Successful conversions

struct ConvertCase {
    const char* name;
    InputFile (*input)();
    const char* inName;
    const char* outName;
};

const ConvertCase kConvertCases[] = {
    // Over 3D frames: every part of the rule is reached.
    {"Pcm16At44100", [] { return monoInput(44100, 16, noise(2 * 5000, 1)); }, "in.wav", "out.wav"},
    {"Pcm8At8000", [] { return monoInput(8000, 8, noise(1200, 2)); }, "in.wav", "out.wav"},
    // 2N+1 bytes in, 4N+2 out.
    {"Pcm16OddLength", [] { return monoInput(22050, 16, noise(2 * 600 + 1, 3)); }, "in.wav",
     "out.wav"},
    {"OtherChunksAreReportedAndDropped",
     [] {
         InputFile f = monoInput(48000, 16, noise(2 * 300, 4));
         f.before.push_back(infoList("ICMT", "a comment...."));
         f.after.push_back(chunk("cue ", noise(28, 5)));
         f.after.push_back(infoList("ICMT", "a comment...."));
         return f;
     },
     "in.wav", "out.wav"},
    {"StatedRatesAreNotCopied",
     [] {
         InputFile f = monoInput(11025, 8, noise(900, 6));
         f.format.nAvgBytesPerSec = 1234;
         f.format.nBlockAlign = 3;
         return f;
     },
     "in.wav", "out.wav"},
    // Longer than several blocks of output, with a "data" chunk that a later one
    // replaces and chunks after the data: the report lists them all first, then the
    // last "data" chunk is converted.
    {"ManyBlocksLaterDataChunkWins",
     [] {
         InputFile f = monoInput(22050, 16, noise(1100 * 1000 + 1, 41));
         f.before.push_back(chunk("data", noise(700 * 1000, 42)));
         f.after.push_back(chunk("LIST", noise(26, 43)));
         f.after.push_back(chunk("junk", noise(5, 44)));
         return f;
     },
     "in.wav", "out.wav"},
    {"ManyBlocks8Bit", [] { return monoInput(8000, 8, noise(600 * 1000, 45)); }, "in.wav",
     "out.wav"},
    // Zero bytes after the data are no refusal: each 8 of them read as a chunk header
    // of four NUL bytes and length 0, listed in both reports, and the output is the
    // data's alone.
    {"ZeroPaddingListedAsEmptyChunks",
     [] {
         InputFile f = monoInput(8000, 16, noise(2 * 400, 8));
         for (int i = 0; i < 8; ++i) {
             f.after.push_back(Bytes(8, 0));
         }
         return f;
     },
     "in.wav", "out.wav"},
    // Paths are echoed as given, here UTF-8 bytes amid Shift_JIS text.
    {"PathsEchoedAsGiven", [] { return monoInput(44100, 16, noise(400, 7)); }, "入力 ファイル.wav",
     "出力.wav"},
};

class ConvertFile : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertFile, ReportsTwiceConfirmsAndWritesCanonicalStereo)
{
    const ConvertCase& c = GetParam();
    const InputFile input = c.input();
    TempDir dir;
    const std::string in = dir.put(c.inName, input.bytes());
    const std::string out = dir.file(c.outName);

    const RunOutcome r = runProgram({in, out});

    const Transcript t = Transcript().conversion(in, out, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, t.out());
    EXPECT_EQ(r.err, t.err());
    const Bytes written = readFile(out);
    EXPECT_EQ(written, expectedOutput(input));
    EXPECT_EQ(written.size(), 44 + 2 * input.data.size());
    EXPECT_EQ(readFile(in), input.bytes());
    Names names{c.inName, c.outName};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(directoryEntries(dir.path), names);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ConvertFile, ::testing::ValuesIn(kConvertCases), CaseName());

TEST(ConvertFileOrder, ReportLinesInterleaveStreamsInWritingOrder)
{
    TempDir dir;
    const InputFile input = monoInput(8000, 16, noise(300, 9));
    const std::string in = dir.put("in.wav", input.bytes());
    const std::string out = dir.file("out.wav");

    const RunOutcome r = runProgram({in, out}, {.merged = true});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.merged, Transcript().conversion(in, out, input).merged());
}

// A few frames checked by hand: the file carries the rule's samples in L, R order.
struct SampleCase {
    const char* name;
    uint32_t rate;
    uint16_t bits;
    std::vector<std::string> parameters;  // delay and gain, if given
    Bytes input;
    Bytes output;
};

// Stereo 16-bit frames, all zero but the ones listed as {frame, left, right}.
Bytes frames16(size_t count, const std::vector<std::vector<int>>& set)
{
    std::vector<int16_t> v(2 * count, 0);
    for (const auto& f : set) {
        v[2 * static_cast<size_t>(f[0])] = static_cast<int16_t>(f[1]);
        v[2 * static_cast<size_t>(f[0]) + 1] = static_cast<int16_t>(f[2]);
    }
    return samples16(v);
}

Bytes frames8(size_t count, const std::vector<std::vector<int>>& set)
{
    Bytes b(2 * count, 128);
    for (const auto& f : set) {
        b[2 * static_cast<size_t>(f[0])] = static_cast<uint8_t>(f[1] + 128);
        b[2 * static_cast<size_t>(f[0]) + 1] = static_cast<uint8_t>(f[2] + 128);
    }
    return b;
}

Bytes impulse16(size_t count, size_t at, int16_t value)
{
    std::vector<int16_t> v(count, 0);
    v[at] = value;
    return samples16(v);
}

Bytes impulse8(size_t count, size_t at, int value)
{
    Bytes b(count, 128);
    b[at] = static_cast<uint8_t>(value + 128);
    return b;
}

TEST(OutputSamples, HandCheckedFrames)
{
    // Delay 0.0001 s at 44100 Hz is D = 4 frames.
    const SampleCase cases[] = {
        // Shorter than D: both channels carry the input.
        {"Short16",
         44100,
         16,
         {},
         samples16({1000, -2000, 32767, -32768}),
         samples16({1000, 1000, -2000, -2000, 32767, 32767, -32768, -32768})},
        {"Short8", 8000, 8, {}, {0, 128, 255}, {0, 0, 128, 128, 255, 255}},
        // The odd byte has no frame: its two output bytes are zero.
        {"OddLength16", 44100, 16, {}, {0x34, 0x12, 0x7F}, {0x34, 0x12, 0x34, 0x12, 0, 0}},
        // L echo +g at 2D, R delayed by D with echo -g at 3D.
        {"Echo16",
         44100,
         16,
         {"0.0001", "0.5"},
         impulse16(16, 0, 10000),
         frames16(16, {{0, 10000, 10000}, {4, 0, 10000}, {8, 5000, 0}, {12, 0, -5000}})},
        // At 8 bits each echo sounds one step later: L from 3D, R from 4D.
        {"Echo8",
         44100,
         8,
         {"0.0001", "0.5"},
         impulse8(20, 4, 100),
         frames8(20, {{4, 100, 0}, {8, 0, 100}, {12, 50, 0}, {16, 0, -50}})},
    };
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir.put("in.wav", monoInput(c.rate, c.bits, c.input).bytes());

        const RunOutcome r = runProgram(conversionArguments(in, dir.file("out.wav"), c.parameters));

        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(
            readFile(dir.file("out.wav")),
            concat({canonicalHeader(2, c.rate, c.bits, static_cast<uint32_t>(c.output.size())),
                    c.output}));
    }
}

TEST(ConvertInPlace, InputBecomesItsStereoVersion)
{
    TempDir dir;
    const InputFile input = monoInput(44100, 16, noise(2 * 4000, 10));
    const std::string path = dir.put("song.wav", input.bytes());

    const RunOutcome r = runProgram({path, path});

    const Transcript t = Transcript().conversion(path, path, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, t.out());
    EXPECT_EQ(r.err, t.err());
    EXPECT_EQ(readFile(path), expectedOutput(input));
    EXPECT_EQ(directoryEntries(dir.path), (Names{"song.wav"}));
}

// An input's modification time is compared between its readings as the system keeps
// it: times past the year 2262, beyond nanoseconds since 1970 in 64 bits, and just
// before 1970 convert as any other.
struct TimeCase {
    const char* name;
    int64_t seconds;  // since 1970
    long nanoseconds;
    bool inPlace;
};

// 10413792000 s is 2300-01-01 00:00:00 UTC.
const TimeCase kTimeCases[] = {
    {"Year2300", 10413792000, 0, false},
    {"Year2300InPlace", 10413792000, 0, true},
    {"Year2300LastNanosecondOfTheSecond", 10413792000, 999999999, false},
    {"LastNanosecondBefore1970", -1, 999999999, false},
};

class InputTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(InputTime, ConvertsWhateverTheTime)
{
    const TimeCase& c = GetParam();
    TempDir dir;
    const InputFile input = monoInput(22050, 16, noise(2 * 2000, 11));
    const std::string in = dir.put("in.wav", input.bytes());
    const std::string out = c.inPlace ? in : dir.file("out.wav");
    const timespec when{static_cast<time_t>(c.seconds), c.nanoseconds};
    const timespec times[2] = {when, when};
    if (utimensat(AT_FDCWD, in.c_str(), times, 0) != 0) {
        if (errno == EINVAL || errno == EOVERFLOW) {
            GTEST_SKIP() << "the file system refuses the time: " << std::strerror(errno);
        }
        FAIL() << "cannot set the time: " << std::strerror(errno);
    }
    struct stat st {};
    ASSERT_EQ(stat(in.c_str(), &st), 0);
    if (st.st_mtim.tv_sec != when.tv_sec || st.st_mtim.tv_nsec != when.tv_nsec) {
        GTEST_SKIP() << "the file system keeps the time as " << st.st_mtim.tv_sec << " s "
                     << st.st_mtim.tv_nsec << " ns";
    }

    const RunOutcome r = runProgram({in, out});

    const Transcript t = Transcript().conversion(in, out, input);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, t.out());
    EXPECT_EQ(r.err, t.err());
    EXPECT_EQ(readFile(out), expectedOutput(input));
    EXPECT_EQ(directoryEntries(dir.path),
              c.inPlace ? Names{"in.wav"} : (Names{"in.wav", "out.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Times, InputTime, ::testing::ValuesIn(kTimeCases), CaseName());

// ---------------------------------------------------------------------------
// Refusals of the conversion stage: one report, the message, nothing written

enum class Verdict { Accepted, BadDelay, BadGain };

struct ParameterCase {
    const char* name;
    uint16_t bits;
    uint32_t rate;
    const char* delay;
    const char* gain;
    Verdict verdict;
};

const ParameterCase kParameterCases[] = {
    // D is rate x delay, formed in double precision; 715,827,882 in single precision
    // would round up past the limit.
    {"Delay16AtLimit", 16, 715827882, "1", "0.3", Verdict::Accepted},
    {"Delay16PastLimit", 16, 715827883, "1", "0.3", Verdict::BadDelay},
    {"Delay8AtLimit", 8, 536870911, "1", "0.3", Verdict::Accepted},
    {"Delay8PastLimit", 8, 536870912, "1", "0.3", Verdict::BadDelay},
    {"DelayProductOf2To31", 16, 2147483648u, "1", "0.3", Verdict::BadDelay},
    {"DelayProductJustUnder2To31", 16, 4294967295u, "0.5", "0.3", Verdict::BadDelay},
    {"DelayFarPastAnyFrameCount", 16, 44100, "1e30", "0.3", Verdict::BadDelay},
    {"ZeroDelay", 16, 44100, "0", "0.3", Verdict::Accepted},
    {"Gain16AtLimit", 16, 44100, "0.0001", "65535", Verdict::Accepted},
    {"NegativeGain16AtLimit", 16, 44100, "0.0001", "-65535", Verdict::Accepted},
    {"Gain16JustPastLimit", 16, 44100, "0.0001", "65535.01", Verdict::BadGain},
    {"NegativeGain16PastLimit", 16, 44100, "0.0001", "-65536", Verdict::BadGain},
    {"Gain8AtLimit", 8, 44100, "0.0001", "16777215", Verdict::Accepted},
    {"Gain8PastLimit", 8, 44100, "0.0001", "16777216", Verdict::BadGain},
    {"NegativeGain8PastLimit", 8, 44100, "0.0001", "-16777216", Verdict::BadGain},
    {"DelayJudgedBeforeGain", 16, 715827883, "1", "70000", Verdict::BadDelay},
};

class ParameterLimits : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(ParameterLimits, RefusedBeforeTheSecondReading)
{
    const ParameterCase& c = GetParam();
    TempDir dir;
    const InputFile input = monoInput(c.rate, c.bits, noise(100, 11));
    const std::string in = dir.put("in.wav", input.bytes());
    const std::string out = dir.file("out.wav");

    const RunOutcome r = runProgram({in, out, c.delay, c.gain});

    const float delay = std::strtof(c.delay, nullptr);
    const float gain = std::strtof(c.gain, nullptr);
    if (c.verdict == Verdict::Accepted) {
        const Transcript t = Transcript().conversion(in, out, input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, t.out());
        EXPECT_EQ(r.err, t.err());
        EXPECT_EQ(readFile(out), expectedOutput(input, delay, gain));
        return;
    }
    Transcript t;
    t.report(in, input);
    if (c.verdict == Verdict::BadDelay) {
        t.badDelay();
    } else {
        t.badGain();
    }
    EXPECT_EQ(r.status, kRefusedStatus);
    EXPECT_EQ(r.out, t.out());
    EXPECT_EQ(r.err, t.err());
    EXPECT_FALSE(fileExists(out));
}

INSTANTIATE_TEST_SUITE_P(Bounds, ParameterLimits, ::testing::ValuesIn(kParameterCases), CaseName());

// Without a "data" chunk the data length is 0: nothing to convert, refused after
// one report.
TEST(NoSampleData, MissingDataChunkRefusedAfterOneReport)
{
    TempDir dir;
    InputFile input = monoInput(8000, 16, {});
    input.hasData = false;
    input.after.push_back(chunk("LIST", noise(26, 12)));
    const std::string in = dir.put("in.wav", input.bytes());

    const RunOutcome r = runProgram({in, dir.file("out.wav")}, {.merged = true});

    EXPECT_EQ(r.status, kRefusedStatus);
    EXPECT_EQ(r.merged,
              Transcript().report(in, input).noMemory().cause(OwnCause::EmptyData).merged());
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav"}));
}

// An empty "data" chunk ends the same way: the same message, one reading, no file.
// (Where the reading stops is the reader's own matter.)
TEST(NoSampleData, EmptyDataChunkRefusedAfterOneReading)
{
    TempDir dir;
    const std::string in = dir.put("in.wav", monoInput(8000, 16, {}).bytes());

    const RunOutcome r = runProgram({in, dir.file("out.wav")});

    const Transcript name = Transcript().fileName(in);
    const Transcript message = Transcript().noMemory().cause(OwnCause::EmptyData);
    EXPECT_EQ(r.status, kRefusedStatus);
    EXPECT_EQ(r.out.rfind(name.out()), 0u);
    EXPECT_EQ(r.out.find(name.out(), 1), std::string::npos);
    ASSERT_GE(r.err.size(), message.err().size());
    EXPECT_EQ(r.err.substr(r.err.size() - message.err().size()), message.err());
    EXPECT_EQ(r.err.find(message.err()), r.err.size() - message.err().size());
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav"}));
}

// ---------------------------------------------------------------------------
// An input that can be read only once: a pipe, a process substitution, a FIFO. The
// first reading copies it, and the second reading and the conversion read the
// copy: the same report twice and the same output as from the file.

// Several blocks of data, and a chunk after them.
InputFile streamedInput()
{
    InputFile input = monoInput(44100, 16, noise(1300 * 1000, 13));
    input.after.push_back(chunk("LIST", noise(26, 14)));
    return input;
}

struct StreamCase {
    const char* name;
    const char* script;  // $1 the input file, $2 the program, $3 the output
    const char* path;    // the input's path as the program sees it, where known
};

const StreamCase kStreamCases[] = {
    {"Pipe", R"(cat "$1" | "$2" /dev/stdin "$3")", "/dev/stdin"},
    {"ProcessSubstitution", R"("$2" <(cat "$1") "$3")", nullptr},
};

class ReadOnce : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReadOnce, ConvertsAsTheFileDoes)
{
    TempDir dir;
    const InputFile input = streamedInput();
    const std::string file = dir.put("in.wav", input.bytes());
    const std::string out = dir.file("out.wav");
    LaunchOptions options;
    options.program = "/bin/bash";

    const RunOutcome o =
        runProgram({"-c", GetParam().script, "bash", file, SONARI3_BIN, out}, options);

    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(out), expectedOutput(input));
    if (GetParam().path != nullptr) {
        EXPECT_EQ(o.out, Transcript().conversion(GetParam().path, out, input).out());
    }
    // Standard error holds no path: both readings' lines, as for the file.
    const RunOutcome fromFile = runProgram({file, dir.file("from-file.wav")});
    ASSERT_EQ(fromFile.status, 0);
    EXPECT_EQ(o.err, fromFile.err);
    EXPECT_EQ(directoryEntries(dir.path), (Names{"from-file.wav", "in.wav", "out.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Streams, ReadOnce, ::testing::ValuesIn(kStreamCases), CaseName());

// A FIFO is opened and read once: one feeding converts, and a writer that would
// feed it a second time finds the program gone.
TEST(ReadOnceFifo, FedOnceConvertsAndASecondFeedingIsNotTaken)
{
    TempDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    const InputFile input = streamedInput();
    makeFifo(in);

    Launch program({in, out});
    EXPECT_TRUE(feedOneReading(in, program, input.bytes()));
    EXPECT_FALSE(feedOneReading(in, program, input.bytes()));
    const RunOutcome o = program.wait();

    const Transcript t = Transcript().conversion(in, out, input);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, t.out());
    EXPECT_EQ(o.err, t.err());
    EXPECT_EQ(readFile(out), expectedOutput(input));
}

// A real file system without room for the copy: a small tmpfs as TMPDIR, mounted in a
// mount namespace of the run's own so that nothing reaches the machine's mounts (root
// only). The reader says where it is that memory cannot be had, nothing of the
// conversion follows, and neither the tmpfs nor the output's folder keeps anything.
TEST(ReadOnceFullTmpfs, ACopyWithoutRoomIsRefusedAndLeavesNothing)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs needs root";
    }
    if (!toolAvailable("unshare") || !toolAvailable("mount")) {
        GTEST_SKIP() << "unshare and mount (util-linux, mount) are not installed";
    }
    TempDir dir;
    const InputFile input = streamedInput();
    const std::string file = dir.put("in.wav", input.bytes());
    const std::string tmp = dir.file("tmp");
    const std::string out = dir.file("out.wav");
    ASSERT_TRUE(std::filesystem::create_directory(tmp));
    // 77: no namespace or no tmpfs here; 78: the tmpfs kept something.
    const char* script = R"sh(unshare -m --propagation private bash -c '
        mount -t tmpfs -o size=64k sonari3-test "$4" 2>/dev/null || exit 77
        cat "$1" | TMPDIR="$4" "$2" /dev/stdin "$3"
        status=$?
        [ -z "$(ls -A "$4")" ] || exit 78
        exit $status' bash "$1" "$2" "$3" "$4" || exit $?)sh";
    LaunchOptions options;
    options.program = "/bin/bash";

    const RunOutcome o = runProgram({"-c", script, "bash", file, SONARI3_BIN, out, tmp}, options);

    if (o.status == 77) {
        GTEST_SKIP() << "no mount namespace with a tmpfs here";
    }
    EXPECT_EQ(o.status, kRefusedStatus) << o.err;
    const std::string noMemory = Transcript().noMemory().cause(ENOSPC).err();
    ASSERT_GE(o.err.size(), noMemory.size());
    EXPECT_EQ(o.err.substr(o.err.size() - noMemory.size()), noMemory);
    EXPECT_EQ(o.err.find(noMemory), o.err.size() - noMemory.size());
    EXPECT_EQ(o.out.find(Transcript().converted("/dev/stdin", out).out()), std::string::npos);
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "tmp"}));
    EXPECT_EQ(directoryEntries(tmp), Names{});
}

// TMPDIR naming a folder that does not exist: the copy cannot be created, so the run
// is refused before its report starts, and no output is made.
TEST(ReadOnceNoTmpdir, ACopyThatCannotBeCreatedIsRefusedFirst)
{
    TempDir dir;
    const std::string file = dir.put("in.wav", streamedInput().bytes());
    const std::string out = dir.file("out.wav");
    LaunchOptions options;
    options.program = "/bin/bash";

    const RunOutcome o = runProgram({"-c", R"sh(cat "$1" | TMPDIR="$4" "$2" /dev/stdin "$3")sh",
                                     "bash", file, SONARI3_BIN, out, dir.file("missing")},
                                    options);

    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, Transcript().noMemory().cause(ENOENT).err());
    EXPECT_EQ(directoryEntries(dir.path), Names{"in.wav"});
}

// ---------------------------------------------------------------------------
// Writer failures: both reports, then the writer's message

enum class WriterEnd { Confirmed, CannotOpen, WriteFailed };

// What a run that got past both readings must write: the reports, then the writer's
// confirmation or messages.
Transcript writerTranscript(const std::string& in, const std::string& out, const InputFile& input,
                            WriterEnd end, const ExpectedCause& cause = {})
{
    Transcript t;
    t.report(in, input).report(in, input);
    switch (end) {
    case WriterEnd::Confirmed:
        return t.converted(in, out);
    case WriterEnd::CannotOpen:
        return t.writeOpenFailed(out).cause(cause);
    case WriterEnd::WriteFailed:
        return t.writeFailed().dataWriteError().cause(cause);
    }
    return t;
}

int statusOf(WriterEnd end)
{
    return end == WriterEnd::Confirmed ? 0 : kRefusedStatus;
}

struct WriterCase {
    const char* name;
    const char* output;  // "@" stands for the test's directory
    WriterEnd end;
    int error = 0;  // the system's error on the cause line
};

const WriterCase kWriterCases[] = {
    {"MissingDirectory", "@/no/such/dir/out.wav", WriterEnd::CannotOpen, ENOENT},
    {"DirectoryAsOutput", "@/sub", WriterEnd::CannotOpen, EISDIR},
    {"FullDevice", "/dev/full", WriterEnd::WriteFailed, ENOSPC},
    {"NullDevice", "/dev/null", WriterEnd::Confirmed},
};

class WriterFailure : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterFailure, MessagesFollowBothReports)
{
    const WriterCase& c = GetParam();
    TempDir dir;
    makeFolder(dir.file("sub"));
    std::string out = c.output;
    if (out[0] == '@') {
        out = dir.path + out.substr(1);
    }
    const InputFile input = monoInput(22050, 16, noise(3000, 15));
    const std::string in = dir.put("in.wav", input.bytes());

    const RunOutcome r = runProgram({in, out}, {.merged = true});

    EXPECT_EQ(r.status, statusOf(c.end));
    EXPECT_EQ(r.merged, writerTranscript(in, out, input, c.end, systemError(c.error)).merged());
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "sub"}));
    EXPECT_EQ(directoryEntries(dir.file("sub")), Names{});
}

INSTANTIATE_TEST_SUITE_P(Outputs, WriterFailure, ::testing::ValuesIn(kWriterCases), CaseName());

TEST(ReadOnlyOutput, RefusedToUsersAndReplacedByRoot)
{
    TempDir dir;
    const InputFile input = monoInput(8000, 8, noise(500, 16));
    const std::string in = dir.put("in.wav", input.bytes());
    const Bytes old = noise(90, 17);
    const std::string out = dir.put("out.wav", old);
    setPermissions(out, 0444);

    const RunOutcome r = runProgram({in, out}, {.merged = true});

    // Root could open the file for writing, so it may replace it.
    const WriterEnd end = runningAsRoot() ? WriterEnd::Confirmed : WriterEnd::CannotOpen;
    EXPECT_EQ(r.status, statusOf(end));
    EXPECT_EQ(r.merged, writerTranscript(in, out, input, end, systemError(EACCES)).merged());
    EXPECT_EQ(readFile(out), end == WriterEnd::Confirmed ? expectedOutput(input) : old);
    EXPECT_EQ(permissionBits(out), 0444u);
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
}

// A folder where the user may not create files leaves no room for a temporary file
// beside the output. A file the user may write there is written in place, as opening
// it would; but never when it is the input itself, under its own name or another
// (a hard link, a symbolic link): writing it would destroy the data being read.
// Root is not held back by permissions, so as root the program runs as nobody.
TEST(LockedFolder, ExistingOutputIsWrittenInPlaceUnlessItIsTheInput)
{
    enum class Kind { OtherFile, SameName, HardLink, SymbolicLink };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {
        {"OtherFile", Kind::OtherFile},
        {"InputItself", Kind::SameName},
        {"HardLinkToTheInput", Kind::HardLink},
        {"SymbolicLinkToTheInput", Kind::SymbolicLink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Nobody must reach the folder.
        setPermissions(dir.path, 0755);
        const std::string folder = dir.file("locked");
        makeFolder(folder);
        const std::string in = folder + "/in.wav";
        const InputFile input = monoInput(8000, 16, noise(600, 21));
        writeFile(in, input.bytes());
        setPermissions(in, 0666);
        std::string out = folder + "/out.wav";
        Names names{"in.wav", "out.wav"};
        switch (c.kind) {
        case Kind::OtherFile:
            writeFile(out, noise(4000, 22));
            setPermissions(out, 0666);
            break;
        case Kind::SameName:
            out = in;
            names = {"in.wav"};
            break;
        case Kind::HardLink:
            std::filesystem::create_hard_link(in, out);
            break;
        case Kind::SymbolicLink:
            std::filesystem::create_symlink("in.wav", out);
            break;
        }
        if (!runningAsRoot()) {
            setPermissions(folder, 0555);
        }

        const RunOutcome o = runProgram({in, out}, {.asNobodyWhenRoot = true});

        ASSERT_EQ(o.signal, 0);
        if (c.kind == Kind::OtherFile) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(readFile(out), expectedOutput(input));
        } else {
            EXPECT_EQ(o.status, kRefusedStatus);
            EXPECT_EQ(o.err, writerTranscript(in, out, input, WriterEnd::CannotOpen,
                                              ownReason(OwnCause::IsInput))
                                 .err());
            EXPECT_EQ(readFile(in), input.bytes());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(directoryEntries(folder), names);
        setPermissions(folder, 0755);
    }
}

// A file-size limit below the output's size: the write fails, the program is not
// killed by SIGXFSZ, the temporary file goes and an old output stays as it was.
TEST(FileSizeLimit, WriteFailsWithoutLosingTheOldOutput)
{
    struct Case {
        const char* name;
        bool oldOutput;
    };
    const Case cases[] = {{"NewFile", false}, {"ExistingFile", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string out = dir.file("out.wav");
        // 80 KB of output against a 16 KiB limit; the captured console stays well under it.
        const InputFile input = monoInput(44100, 16, noise(40000, 18));
        const std::string in = dir.put("in.wav", input.bytes());
        const Bytes old = noise(100, 19);
        if (c.oldOutput) {
            writeFile(out, old);
            setPermissions(out, 0640);
        }

        const RunOutcome o = runProgram({in, out}, {.fileSizeLimit = 16384});

        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, kRefusedStatus);
        const Transcript reports = Transcript().report(in, input).report(in, input);
        EXPECT_EQ(o.out, reports.out());
        // The limit is met while the data is written, or only when the file is closed.
        const Transcript atData = Transcript(reports).writeFailed().dataWriteError().cause(EFBIG);
        const Transcript atClose = Transcript(reports).writeFailed().cause(EFBIG);
        EXPECT_TRUE(o.err == atData.err() || o.err == atClose.err()) << o.err;
        if (c.oldOutput) {
            EXPECT_EQ(readFile(out), old);
            EXPECT_EQ(permissionBits(out), 0640u);
            EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
        } else {
            EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav"}));
        }
    }
}

// ---------------------------------------------------------------------------
// Files of other tools

// The sample data of a file sox wrote as "fmt " (16 bytes) then "data".
bool splitSoxFile(const Bytes& file, Bytes& fmtPart, Bytes& data)
{
    const auto at = [&](size_t i, const char* id) {
        return file.size() >= i + 8 && std::string(file.begin() + static_cast<long>(i),
                                                   file.begin() + static_cast<long>(i) + 4) == id;
    };
    if (!at(12, "fmt ") || file[16] != 16 || !at(36, "data")) {
        return false;
    }
    fmtPart.assign(file.begin() + 20, file.begin() + 36);
    data.assign(file.begin() + 44, file.end());
    return true;
}

struct SoxCase {
    const char* name;
    uint16_t bits;
    uint32_t rate;
    bool withList;
};

const SoxCase kSoxCases[] = {
    {"Pcm8At8000", 8, 8000, false},
    {"Pcm8At11025", 8, 11025, false},
    {"Pcm16At22050", 16, 22050, false},
    {"Pcm16At44100", 16, 44100, false},
    {"Pcm16At48000", 16, 48000, false},
    {"Pcm8At22050WithList", 8, 22050, true},
    {"Pcm16At44100WithList", 16, 44100, true},
};

class SoxFiles : public ::testing::TestWithParam<SoxCase> {};

TEST_P(SoxFiles, ConvertedFileOpensInSoxAndPython)
{
    if (!toolAvailable("sox") || !toolAvailable("soxi")) {
        GTEST_SKIP() << "sox is not installed";
    }
    const SoxCase& c = GetParam();
    TempDir dir;
    const std::string made = dir.file("made.wav");
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    ASSERT_EQ(std::system(("sox -n -r " + std::to_string(c.rate) + " -b " + std::to_string(c.bits) +
                           " -c 1 " + made + " synth 0.2 sine 440 2>/dev/null")
                              .c_str()),
              0);
    Bytes fmtPart;
    Bytes data;
    ASSERT_TRUE(splitSoxFile(readFile(made), fmtPart, data)) << "sox wrote an unexpected layout";
    std::vector<Bytes> chunks{chunk("fmt ", fmtPart)};
    // A LIST chunk with a comment, between "fmt " and "data", as tagging tools put it.
    if (c.withList) {
        chunks.push_back(infoList("ICMT", "made with sox"));
    }
    chunks.push_back(chunk("data", data));
    writeFile(in, riffWave(chunks));
    const std::string frames = commandOutput("sox --i -s " + in);
    ASSERT_EQ(frames, std::to_string(data.size() / (c.bits / 8)));

    const RunOutcome r = runProgram({in, out});

    ASSERT_EQ(r.status, 0) << r.err;
    const Transcript confirmation = Transcript().converted(in, out);
    ASSERT_GE(r.out.size(), confirmation.out().size());
    EXPECT_EQ(r.out.substr(r.out.size() - confirmation.out().size()), confirmation.out());
    EXPECT_EQ(readFile(out), expectedOutput(monoInput(c.rate, c.bits, data)));

    EXPECT_EQ(commandOutput("sox --i -c " + out), "2");
    EXPECT_EQ(commandOutput("sox --i -r " + out), std::to_string(c.rate));
    EXPECT_EQ(commandOutput("sox --i -b " + out), std::to_string(c.bits));
    EXPECT_EQ(commandOutput("sox --i -s " + out), frames);

    if (!toolAvailable("python3")) {
        GTEST_SKIP() << "python3 is not installed";
    }
    EXPECT_EQ(commandOutput("python3 -c \"import sys, wave; w = wave.open(sys.argv[1]); "
                            "print(w.getnchannels(), w.getframerate(), w.getsampwidth(), "
                            "w.getnframes())\" " +
                            out),
              "2 " + std::to_string(c.rate) + " " + std::to_string(c.bits / 8) + " " + frames);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SoxFiles, ::testing::ValuesIn(kSoxCases), CaseName());

// sox writes WAVE_FORMAT_EXTENSIBLE (tag 65534) for 24-bit samples: refused at the
// format record, after its six lines.
TEST(SoxFilesExtensible, RefusedWithTheFormatLines)
{
    if (!toolAvailable("sox")) {
        GTEST_SKIP() << "sox is not installed";
    }
    TempDir dir;
    const std::string in = dir.file("in.wav");
    ASSERT_EQ(
        std::system(
            ("sox -n -r 44100 -b 24 -c 1 " + in + " synth 0.05 sine 440 2>/dev/null").c_str()),
        0);
    const Bytes file = readFile(in);
    ASSERT_GE(file.size(), 36u);
    ASSERT_EQ(std::string(file.begin() + 12, file.begin() + 16), "fmt ");
    const FmtChunk record = fmtRecordOf(Bytes(file.begin() + 20, file.begin() + 36));
    ASSERT_EQ(record.wFormatTag, 0xFFFEu) << "this sox did not write WAVE_FORMAT_EXTENSIBLE";

    const RunOutcome r = runProgram({in, dir.file("out.wav")});

    Transcript t;
    t.fileName(in).fmtLength(static_cast<long>(u32At(file, 16))).format(record);
    t.pcmOnly("FFFE");
    EXPECT_EQ(r.status, kRefusedStatus);
    EXPECT_EQ(r.out, t.out());
    EXPECT_EQ(r.err, t.err());
    EXPECT_FALSE(fileExists(dir.file("out.wav")));
}

}  // namespace
