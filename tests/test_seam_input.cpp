// The input's side of a conversion: a file written while it is converted is never
// converted, whatever the write keeps of its size and time stamp; a pipe is read
// once, into a copy that cannot outlive the run; a header whose stereo byte rate
// the output cannot hold is refused. The moments are hit through the platform
// layer's seam, in a forked copy of the test that runs the program's main.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/linux_extras.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

// Reads of at least this many bytes are the conversion's block reads; the readings
// of the chunk list read less at a time.
constexpr size_t kBlockRead = size_t{128} << 10;

// What the hook does to the input, and when.
enum class Change {
    None,
    RewriteKeepingSizeAndTime,  // other bytes in place, the time stamp set back
    RewriteKeepingSize,         // other bytes in place, a later time stamp
    Append,
    Replace,     // the whole file rewritten with g_replacement
    RenameOver,  // another file, holding g_replacement, renamed into the input's place
};

struct HookPlan {
    Change change = Change::None;
    PlatformCall call = PlatformCall::Read;
    int nth = 0;                // the nth such call (for reads, of a block) is the moment
    bool noWatch = false;       // the input cannot be watched: the checks compare only
    int failFirstCreate = 0;    // an error for the run's first file creation, or 0
    int failFirstWrite = 0;     // an error for the run's first write, or 0
    int raiseAtFirstWrite = 0;  // a signal raised at the run's first write, or 0
};

HookPlan g_plan;
std::string g_input;
Bytes g_replacement;
int g_seen = 0;
int g_writes = 0;
int g_creates = 0;

void rewriteInPlace(bool keepTime)
{
    struct stat before {};
    stat(g_input.c_str(), &before);
    const int fd = open(g_input.c_str(), O_WRONLY);
    const Bytes other = noise(4096, 99);
    // Inside the sample data, well past the header.
    if (fd >= 0) {
        (void)!pwrite(fd, other.data(), other.size(), 4096);
        close(fd);
    }
    if (keepTime) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        utimensat(AT_FDCWD, g_input.c_str(), times, 0);
    } else {
        // A time stamp one second on, so that the comparison of times sees it.
        const timespec later{before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec};
        const timespec times[2] = {before.st_atim, later};
        utimensat(AT_FDCWD, g_input.c_str(), times, 0);
    }
}

void applyChange()
{
    switch (g_plan.change) {
    case Change::None:
        break;
    case Change::RewriteKeepingSizeAndTime:
        rewriteInPlace(true);
        break;
    case Change::RewriteKeepingSize:
        rewriteInPlace(false);
        break;
    case Change::Append: {
        const int fd = open(g_input.c_str(), O_WRONLY | O_APPEND);
        const Bytes more = noise(100, 98);
        if (fd >= 0) {
            (void)!write(fd, more.data(), more.size());
            close(fd);
        }
        break;
    }
    case Change::Replace:
        writeFile(g_input, g_replacement);
        break;
    case Change::RenameOver: {
        // As an editor saves: the new contents under another name, then the rename.
        const std::string other = g_input + ".new";
        writeFile(other, g_replacement);
        std::rename(other.c_str(), g_input.c_str());
        break;
    }
    }
}

int inputHook(PlatformCall call, size_t* count)
{
    if (call == PlatformCall::Watch && g_plan.noWatch) {
        return EMFILE;
    }
    if (call == PlatformCall::Create && ++g_creates == 1 && g_plan.failFirstCreate != 0) {
        return g_plan.failFirstCreate;
    }
    if (call == PlatformCall::Write && ++g_writes == 1) {
        if (g_plan.raiseAtFirstWrite != 0) {
            raise(g_plan.raiseAtFirstWrite);
        }
        if (g_plan.failFirstWrite != 0) {
            return g_plan.failFirstWrite;
        }
    }
    if (call == g_plan.call &&
        (call != PlatformCall::Read || (count != nullptr && *count >= kBlockRead)) &&
        ++g_seen == g_plan.nth) {
        applyChange();
    }
    return 0;
}

// Runs the program on args under plan. The change is made through changeThrough
// where given (the input's backing file), else through the input's path.
RunOutcome runPlanned(const HookPlan& plan, const std::vector<std::string>& args,
                      const std::string& changeThrough = "")
{
    g_plan = plan;
    g_input = changeThrough.empty() ? args.at(0) : changeThrough;
    g_seen = 0;
    g_writes = 0;
    g_creates = 0;
    return runWithSeam(args, inputHook);
}

// Several blocks of data, so that the conversion reads and checks more than once.
InputFile blocksInput()
{
    return monoInput(44100, 16, noise(1200 * 1000, 91));
}

enum class Output { New, Existing, InPlace };

struct Folder {
    explicit Folder(Output o, const InputFile& in) : output(o), input(in)
    {
        writeFile(inPath(), input.bytes());
        if (output == Output::Existing) {
            writeFile(outPath(), old);
        }
    }
    std::string inPath() const { return dir.file("in.wav"); }
    std::string outPath() const
    {
        return output == Output::InPlace ? inPath() : dir.file("out.wav");
    }
    Names untouched() const
    {
        return output == Output::Existing ? Names{"in.wav", "out.wav"} : Names{"in.wav"};
    }

    Output output;
    InputFile input;
    TempDir dir;
    Bytes old = noise(300, 92);
};

// A run refused as changed after what the transcript holds: the one message, status
// -1 and no signal, the old output as it was and no temporary file left.
void expectRefusedAsChanged(const RunOutcome& o, Transcript t, const Folder& f)
{
    t.inputChanged();
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.out, t.out());
    EXPECT_EQ(o.err, t.err());
    EXPECT_EQ(readFile(f.outPath()), f.old);
    EXPECT_EQ(directoryEntries(f.dir.path), f.untouched());
}

struct WriteCase {
    const char* name;
    Change change;
    PlatformCall call;
    int nth;
    bool noWatch;
};

// Writes while the data is read and converted (the second block read), and just
// before the output is put in place (at its sync). Without a watch, only a write
// that moves the time stamp or the size can be seen.
const WriteCase kWriteCases[] = {
    {"SameSizeTimeSetBackWhileConverting", Change::RewriteKeepingSizeAndTime, PlatformCall::Read, 2,
     false},
    {"AppendWhileConverting", Change::Append, PlatformCall::Read, 2, false},
    {"SameSizeTimeSetBackAtTheSync", Change::RewriteKeepingSizeAndTime, PlatformCall::Sync, 1,
     false},
    {"SameSizeLaterTimeWithoutAWatch", Change::RewriteKeepingSize, PlatformCall::Read, 2, true},
    {"AppendWithoutAWatch", Change::Append, PlatformCall::Read, 2, true},
};

class WrittenWhileConverted : public ::testing::TestWithParam<WriteCase> {};

}  // namespace

// Refused with the one message after both reports, the old output as it was and no
// temporary file left.
TEST_P(WrittenWhileConverted, IsRefusedAndChangesNothing)
{
    const WriteCase c = GetParam();
    const Folder f(Output::Existing, blocksInput());
    HookPlan plan;
    plan.change = c.change;
    plan.call = c.call;
    plan.nth = c.nth;
    plan.noWatch = c.noWatch;

    const RunOutcome o = runPlanned(plan, {f.inPath(), f.outPath()});

    expectRefusedAsChanged(o, Transcript().report(f.inPath(), f.input).report(f.inPath(), f.input),
                           f);
}

INSTANTIATE_TEST_SUITE_P(Writes, WrittenWhileConverted, ::testing::ValuesIn(kWriteCases),
                         CaseName());

// Converting a file into itself is no change of the input, with or without a watch;
// nor is a new output beside it.
TEST(UnchangedInput, ConvertsInPlaceAndBeside)
{
    for (const Output output : {Output::InPlace, Output::New}) {
        for (const bool noWatch : {false, true}) {
            SCOPED_TRACE(std::string(output == Output::InPlace ? "in place" : "new output") +
                         (noWatch ? ", without a watch" : ""));
            const Folder f(output, blocksInput());
            HookPlan plan;
            plan.noWatch = noWatch;

            const RunOutcome o = runPlanned(plan, {f.inPath(), f.outPath()});

            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out, Transcript().conversion(f.inPath(), f.outPath(), f.input).out());
            EXPECT_EQ(readFile(f.outPath()), expectedOutput(f.input));
        }
    }
}

// A file rewritten between the two readings is refused as the second reading opens
// it: after the first report, before any of the second.
namespace {

struct BetweenCase {
    const char* name;
    InputFile (*second)();
};

InputFile firstInput()
{
    return monoInput(44100, 16, noise(400, 13));
}

const BetweenCase kBetweenCases[] = {
    {"SameBytesAgain", firstInput},
    {"OtherSamplesSameSize", [] { return monoInput(44100, 16, noise(400, 14)); }},
    {"LongerData", [] { return monoInput(44100, 16, noise(402, 13)); }},
    {"ShorterData", [] { return monoInput(44100, 16, noise(398, 13)); }},
    {"FewerBits", [] { return monoInput(44100, 8, noise(400, 13)); }},
    {"OtherRate", [] { return monoInput(48000, 16, noise(400, 13)); }},
    {"TwoChannels",
     [] {
         InputFile f = firstInput();
         f.format = pcmRecord(2, 44100, 16);
         return f;
     }},
};

class RewrittenBetweenReadings : public ::testing::TestWithParam<BetweenCase> {};

}  // namespace

// Rewritten in place, or another file renamed into the input's place as an editor
// saves (not the file the first reading read, even with the same bytes: the watch on
// the first one sees no write): the second reading refuses it without reading it,
// and the input holds what was put there.
TEST_P(RewrittenBetweenReadings, IsRefusedAtTheSecondOpening)
{
    for (const Change change : {Change::Replace, Change::RenameOver}) {
        SCOPED_TRACE(change == Change::Replace ? "rewritten in place" : "renamed over");
        const Folder f(Output::Existing, firstInput());
        g_replacement = GetParam().second().bytes();
        HookPlan plan;
        plan.change = change;
        plan.call = PlatformCall::Open;
        plan.nth = 2;

        const RunOutcome o = runPlanned(plan, {f.inPath(), f.outPath()});

        expectRefusedAsChanged(o, Transcript().report(f.inPath(), f.input), f);
        EXPECT_EQ(readFile(f.inPath()), g_replacement);
    }
}

INSTANTIATE_TEST_SUITE_P(Rewrites, RewrittenBetweenReadings, ::testing::ValuesIn(kBetweenCases),
                         CaseName());

// ---------------------------------------------------------------------------
// An input read through a FUSE view of a folder (bindfs) and written through the
// folder itself, its size and modification time kept: inotify on the view sees no
// such write, so the change time, which cannot be set back, is compared as well.

namespace {

// A bindfs view of a folder, let go when the object goes.
struct FuseView {
    FuseView(const std::string& real, const std::string& where) : path(where)
    {
        makeFolder(real);
        makeFolder(path);
        mounted =
            std::system(("bindfs '" + real + "' '" + path + "' >/dev/null 2>&1").c_str()) == 0;
    }
    ~FuseView()
    {
        if (mounted) {
            (void)!std::system(
                ("fusermount -u '" + path + "' >/dev/null 2>&1 || umount -l '" + path + "'")
                    .c_str());
        }
    }
    FuseView(const FuseView&) = delete;
    FuseView& operator=(const FuseView&) = delete;

    std::string path;
    bool mounted = false;
};

struct BehindCase {
    const char* name;
    PlatformCall call;
    int nth;
    int reports;                  // the reports made before the refusal
    const char* needs = nullptr;  // the Linux call the moment needs, if any
};

// The second reading's lookup of the path, the second block's read, and the output's
// sync: the three moments the input is checked at. The input open since the first
// reading is asked for its times at the last two, which only statx asks of FUSE
// itself rather than of its cache.
const BehindCase kBehindCases[] = {
    {"BetweenTheReadings", PlatformCall::Open, 2, 1},
    {"WhileConverting", PlatformCall::Read, 2, 2, linux_extra::kForceSync},
    {"AtTheSync", PlatformCall::Sync, 1, 2, linux_extra::kForceSync},
};

}  // namespace

TEST(InputBehindAFuseView, AWriteThroughTheBackingFolderIsRefused)
{
    if (!runningAsRoot() || !toolAvailable("bindfs")) {
        GTEST_SKIP() << "needs root and bindfs";
    }
    const TempDir dir;
    const FuseView view(dir.file("real"), dir.file("view"));
    if (!view.mounted) {
        GTEST_SKIP() << "bindfs cannot mount here";
    }
    const InputFile input = blocksInput();
    const std::string real = dir.file("real") + "/in.wav";
    const std::string in = view.path + "/in.wav";
    const std::string out = dir.file("out.wav");
    const Bytes old = noise(300, 92);

    // Unchanged, the input converts: reading it through the view moves nothing.
    writeFile(real, input.bytes());
    writeFile(out, old);
    RunOutcome o = runPlanned(HookPlan{}, {in, out}, real);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(out), expectedOutput(input));

    for (const BehindCase& c : kBehindCases) {
        SCOPED_TRACE(c.name);
        if (c.needs != nullptr && leftOutWithoutLinuxExtras(c.name, c.needs)) {
            continue;
        }
        writeFile(real, input.bytes());
        writeFile(out, old);
        HookPlan plan;
        plan.change = Change::RewriteKeepingSizeAndTime;
        plan.call = c.call;
        plan.nth = c.nth;

        o = runPlanned(plan, {in, out}, real);

        Transcript t;
        for (int r = 0; r < c.reports; ++r) {
            t.report(in, input);
        }
        t.inputChanged();
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.out, t.out());
        EXPECT_EQ(o.err, t.err());
        EXPECT_EQ(readFile(out), old);
        EXPECT_EQ(directoryEntries(dir.path), (Names{"out.wav", "real", "view"}));
    }
}

// ---------------------------------------------------------------------------
// A pipe as input: read once, into a copy in TMPDIR that never outlives the run.

namespace {

// Runs the program on a pipe holding bytes (standard input, named /dev/stdin),
// with TMPDIR set to tmp.
RunOutcome runOnPipe(const Bytes& bytes, const std::string& out, const std::string& tmp,
                     const HookPlan& plan)
{
    g_plan = plan;
    g_seen = 0;
    g_writes = 0;
    g_creates = 0;
    const auto body = [&] {
        int ends[2];
        if (pipe(ends) != 0 || fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) < 0 ||
            !writeAll(ends[1], bytes)) {
            return 99;
        }
        close(ends[1]);
        dup2(ends[0], STDIN_FILENO);
        close(ends[0]);
        setenv("TMPDIR", tmp.c_str(), 1);
        platformSetFaultHook(inputHook);
        platformSetUp();
        return callMain({"/dev/stdin", out});
    };
    return Launch(body, {}).wait();
}

}  // namespace

TEST(PipeInput, ConvertsFromItsCopyAndLeavesNothing)
{
    const TempDir dir;
    const TempDir tmp;
    const InputFile input = monoInput(8000, 16, noise(30000, 93));
    const std::string out = dir.file("out.wav");

    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "a named copy, unlinked at once" : "an unnamed copy");
        if (!named && leftOutWithoutLinuxExtras("an unnamed copy", linux_extra::kUnnamedFiles)) {
            continue;
        }
        unlink(out.c_str());
        HookPlan plan;
        // A file system without unnamed files answers EOPNOTSUPP; a build without
        // them makes a named copy at once.
        plan.failFirstCreate = named && kPlatformUnnamedFiles ? EOPNOTSUPP : 0;

        const RunOutcome o = runOnPipe(input.bytes(), out, tmp.path, plan);

        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, Transcript().conversion("/dev/stdin", out, input).out());
        EXPECT_EQ(readFile(out), expectedOutput(input));
        EXPECT_EQ(directoryEntries(tmp.path), Names{});
    }
}

// A copy that cannot be made is memory that cannot be had, before the file name;
// one that runs out of room says so where the reader is, and nothing of the reading
// after it. Either way nothing is left, and an interrupt leaves nothing either.
TEST(PipeInput, ACopyThatCannotBeMadeOrWrittenIsRefused)
{
    const TempDir dir;
    const TempDir tmp;
    const InputFile input = monoInput(8000, 16, noise(30000, 94));
    const std::string out = dir.file("out.wav");

    {
        SCOPED_TRACE("cannot be made");
        HookPlan plan;
        plan.failFirstCreate = ENOSPC;
        const RunOutcome o = runOnPipe(input.bytes(), out, tmp.path, plan);
        const Transcript t = Transcript().noMemory().cause(ENOSPC);
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.out, t.out());
        EXPECT_EQ(o.err, t.err());
    }
    {
        SCOPED_TRACE("runs out of room");
        HookPlan plan;
        plan.failFirstWrite = ENOSPC;
        const RunOutcome o = runOnPipe(input.bytes(), out, tmp.path, plan);
        // The whole file came in one read: the walk goes through it, and the next
        // read, which would find the end, finds the copy failed instead.
        Transcript t;
        t.fileName("/dev/stdin").pcmFormat(1, 8000, 16).dataLength(30000).noMemory().cause(ENOSPC);
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.out, t.out());
        EXPECT_EQ(o.err, t.err());
    }
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "interrupted, a named copy" : "interrupted, an unnamed copy");
        if (!named &&
            leftOutWithoutLinuxExtras("interrupted, an unnamed copy", linux_extra::kUnnamedFiles)) {
            continue;
        }
        HookPlan plan;
        plan.failFirstCreate = named && kPlatformUnnamedFiles ? EOPNOTSUPP : 0;
        plan.raiseAtFirstWrite = SIGINT;
        const RunOutcome o = runOnPipe(input.bytes(), out, tmp.path, plan);
        EXPECT_EQ(o.signal, SIGINT);
    }
    EXPECT_EQ(directoryEntries(dir.path), Names{});
    EXPECT_EQ(directoryEntries(tmp.path), Names{});
}

// ---------------------------------------------------------------------------
// The output's byte rate field holds bytes per sample x 2 x rate: a rate that takes
// it past 4,294,967,295 is refused; one just at the bound converts.

namespace {

struct RateCase {
    const char* name;
    uint16_t bits;
    uint32_t rate;
    bool converts;
};

const RateCase kRateCases[] = {
    {"Bits16AtTheBound", 16, 0x3FFFFFFF, true}, {"Bits16JustOver", 16, 0x40000000, false},
    {"Bits16Largest", 16, 0x7FFFFFFF, false},   {"Bits8AtTheBound", 8, 0x7FFFFFFF, true},
    {"Bits8JustOver", 8, 0x80000000, false},    {"ZeroStaysAccepted", 16, 0, true},
};

class StereoByteRate : public ::testing::TestWithParam<RateCase> {};

}  // namespace

TEST_P(StereoByteRate, IsRefusedWhereTheHeaderCannotHoldIt)
{
    const RateCase c = GetParam();
    const TempDir dir;
    const InputFile input = monoInput(c.rate, c.bits, noise(200, 95));
    const std::string in = dir.put("in.wav", input.bytes());
    const std::string out = dir.file("out.wav");

    // A delay of 0, so that the delay's own bound does not come first.
    const RunOutcome o = runWithSeam({in, out, "0"}, nullptr);

    if (c.converts) {
        EXPECT_EQ(o.status, 0) << o.err;
        const Bytes made = readFile(out);
        ASSERT_GE(made.size(), 44u);
        EXPECT_EQ(u32At(made, 28), uint32_t{c.bits / 8u} * 2u * c.rate);
    } else {
        const Transcript t = Transcript().report(in, input).inputTooLarge();
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.out, t.out());
        EXPECT_EQ(o.err, t.err());
        EXPECT_EQ(directoryEntries(dir.path), Names{"in.wav"});
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, StereoByteRate, ::testing::ValuesIn(kRateCases), CaseName());
