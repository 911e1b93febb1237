// Every failure point tried: whole conversions in which the kth call of the
// platform layer fails (or is interrupted, or moves fewer bytes than asked), for
// every k up to the number of calls a clean run makes. Whatever fails, nothing is
// lost and no failure passes for success.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/expected_text.h"
#include "support/files.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

// What the kth call is made to do.
enum class Fault {
    None,         // nothing: a clean run, counting the calls
    Error,        // fail with the error number below
    Interrupted,  // fail with EINTR, moving nothing; the program tries again
    Short,        // move fewer bytes than asked, without an error
};

constexpr int kMaxCalls = 4096;

// Shared with the child through memory both see, so that what a run did comes back
// to the test.
struct Plan {
    Fault fault = Fault::None;
    int error = 0;
    int target = 0;               // the call to fault, counting from 1
    bool forceNamed = false;      // the output's file with no name refused
    bool refusedUnnamed = false;  // and that refusal made
    int calls = 0;                // calls seen so far
};

Plan* g_plan = nullptr;

int faultHook(PlatformCall call, size_t* count)
{
    // Removing a temporary file happens only on the way out of a failure, and a
    // failure there could not be put right: it is no call of a clean run.
    if (call == PlatformCall::Remove) {
        return 0;
    }
    // Refused outside the count: the run then goes through a named temporary.
    if (const int refused = refuseFirstUnnamed(call, g_plan->forceNamed, g_plan->refusedUnnamed)) {
        return refused;
    }
    const int k = ++g_plan->calls;
    if (k != g_plan->target) {
        return 0;
    }
    switch (g_plan->fault) {
    case Fault::None:
        return 0;
    case Fault::Error:
        return g_plan->error;
    case Fault::Interrupted:
        return EINTR;
    case Fault::Short:
        if (count != nullptr && *count > 1) {
            *count /= 2;
        }
        return 0;
    }
    return 0;
}

// The kinds of the calls the hook counts, from the call log: removals and the
// refused unnamed file (the first creation, where named and the build makes unnamed
// files at all) are outside the count.
std::vector<PlatformCall> countedKinds(const CallTrace& trace, bool named)
{
    std::vector<PlatformCall> kinds;
    bool refusalSkipped = !named || !kPlatformUnnamedFiles;
    for (const LoggedCall& c : trace.calls) {
        if (c.call == PlatformCall::Remove) {
            continue;
        }
        if (!refusalSkipped && c.call == PlatformCall::Create) {
            refusalSkipped = true;
            continue;
        }
        kinds.push_back(c.call);
    }
    return kinds;
}

// The faults worth trying on a kind of call: every call can fail; reads and writes
// can also be interrupted or come up short, and the program must carry on. A
// rename's EINVAL is the answer of a file system that has no exchange, or cannot
// rename without replacing (NFS among them).
std::vector<std::pair<Fault, int>> faultsFor(PlatformCall call)
{
    switch (call) {
    case PlatformCall::Rename:
    case PlatformCall::Exchange:
        return {{Fault::Error, EIO}, {Fault::Error, ENOSPC}, {Fault::Error, EINVAL}};
    case PlatformCall::Allocate:
        return {{Fault::Error, ENOMEM}};
    case PlatformCall::Read:
        return {{Fault::Error, EIO}, {Fault::Interrupted, 0}, {Fault::Short, 0}};
    case PlatformCall::Write:
        return {{Fault::Error, EIO},
                {Fault::Error, ENOSPC},
                {Fault::Interrupted, 0},
                {Fault::Short, 0}};
    default:
        return {{Fault::Error, EIO}, {Fault::Error, ENOSPC}};
    }
}

enum class Output { New, Existing, InPlace };

struct Scenario {
    std::string name;
    Output output;
    InputFile input;
    size_t blockFrames = 0;  // input frames per block; 0 for the program's own size
    bool named = false;      // through a named temporary file
};

// Blocks of 64 KiB of input: small enough that an input of 160 KiB spans three of
// them, large enough that a block's reads go past the source's buffer straight to
// the window, as the program's own blocks' do.
constexpr size_t kSmallBlockBytes = size_t{64} << 10;

std::vector<Scenario> makeScenarios()
{
    std::vector<Scenario> all;
    const struct {
        const char* name;
        Output output;
    } outputs[] = {
        {"new output", Output::New},
        {"existing output", Output::Existing},
        {"in place", Output::InPlace},
    };
    for (const auto& o : outputs) {
        for (const uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
            const std::string width = bits == 8 ? ", 8-bit" : ", 16-bit";
            all.push_back(
                {o.name + width + ", small", o.output, monoInput(8000, bits, noise(3001, 51))});
            InputFile after = monoInput(22050, bits, noise(2000, 52));
            after.after.push_back(chunk("LIST", noise(26, 53)));
            all.push_back({o.name + width + ", a chunk after the data", o.output, after});
            // Three blocks of output, the last one short.
            const size_t blockFrames = kSmallBlockBytes / (bits / 8u);
            const size_t frames = 2 * blockFrames + blockFrames / 2;
            all.push_back({o.name + width + ", many blocks", o.output,
                           monoInput(44100, bits, noise(frames * (bits / 8u), 54)), blockFrames});
        }
        // Through a named temporary, whose name must go whichever call fails.
        all.push_back({std::string(o.name) + ", 16-bit, small, named temporary", o.output,
                       monoInput(8000, 16, noise(3001, 56)), 0, true});
    }
    return all;
}

// Made once: each test, and each test's name, asks for them.
const std::vector<Scenario>& scenarios()
{
    static const std::vector<Scenario> all = makeScenarios();
    return all;
}

struct ScenarioRun {
    RunOutcome outcome;
    Bytes output;                     // what the output path holds after the run
    Bytes input;                      // what the input path holds after the run
    Names names;                      // the folder's names after the run
    int calls = 0;                    // calls the run made
    std::vector<PlatformCall> kinds;  // and their kinds
};

// Runs a scenario in dir, which is emptied first: every run of a scenario sees the
// same paths, and so prints the same report.
ScenarioRun runScenario(const Scenario& s, const Plan& plan, const TempDir& dir)
{
    for (const std::string& name : directoryEntries(dir.path)) {
        unlink(dir.file(name).c_str());
    }
    const std::string in = dir.file("in.wav");
    const std::string out = s.output == Output::InPlace ? in : dir.file("out.wav");
    writeFile(in, s.input.bytes());
    if (s.output == Output::Existing) {
        writeFile(out, noise(777, 55));
    }
    *g_plan = plan;
    g_plan->forceNamed = s.named;
    ScenarioRun r;
    platformSetBlockFrames(s.blockFrames);
    r.outcome = runWithSeam({in, out}, faultHook);
    platformSetBlockFrames(0);
    r.calls = g_plan->calls;
    r.kinds = countedKinds(callLogTrace(), s.named);
    r.input = readFile(in);
    if (fileExists(out)) {
        r.output = readFile(out);
    }
    r.names = directoryEntries(dir.path);
    return r;
}

class SharedPlan : public ::testing::Test {
   protected:
    void SetUp() override
    {
        // The runs' folders go in memory where the system offers that, so that the
        // many syncs cost nothing.
        if (access("/dev/shm", W_OK | X_OK) == 0) {
            setenv("TMPDIR", "/dev/shm", 1);
        }
        void* shared =
            mmap(nullptr, sizeof(Plan), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        g_plan = new (shared) Plan;
    }
    void TearDown() override
    {
        munmap(g_plan, sizeof(Plan));
        g_plan = nullptr;
    }
};

}  // namespace

using FaultInjection = SharedPlan;

// A test name made of a scenario's name: its letters and digits, words capitalised.
std::string testName(const std::string& name)
{
    std::string out;
    bool upper = true;
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return out;
}

class EveryCall : public SharedPlan, public ::testing::WithParamInterface<size_t> {};

// For each scenario: a clean run, which gives the expected output and the number
// of calls; then each call in turn made to fail in each way worth trying.
TEST_P(EveryCall, FailsSafely)
{
    const Scenario& s = scenarios().at(GetParam());
    int total = 0;
    const TempDir dir;
    const ScenarioRun clean = runScenario(s, Plan{}, dir);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.err;
    const Bytes expected = expectedOutput(s.input);
    ASSERT_EQ(clean.output, expected);
    ASSERT_LE(clean.calls, kMaxCalls);
    const std::vector<PlatformCall>& kinds = clean.kinds;
    ASSERT_EQ(kinds.size(), static_cast<size_t>(clean.calls)) << "the log and the count differ";
    if (s.blockFrames != 0) {
        // One write for each block of output.
        ASSERT_EQ(std::count(kinds.begin(), kinds.end(), PlatformCall::Write), 3);
    }
    const Bytes before = s.output == Output::Existing ? noise(777, 55) : Bytes{};
    for (int k = 1; k <= clean.calls; ++k) {
        for (const auto& [fault, error] : faultsFor(kinds[static_cast<size_t>(k - 1)])) {
            Plan plan;
            plan.fault = fault;
            plan.error = error;
            plan.target = k;
            const ScenarioRun r = runScenario(s, plan, dir);
            ++total;
            SCOPED_TRACE("call " + std::to_string(k) + " (" +
                         kindName(kinds[static_cast<size_t>(k - 1)]) + "), " +
                         (fault == Fault::Short         ? std::string("short")
                          : fault == Fault::Interrupted ? std::string("EINTR")
                                                        : std::strerror(error)));
            const RunOutcome& o = r.outcome;
            // Never a signal, and only the two statuses.
            ASSERT_EQ(o.signal, 0);
            ASSERT_TRUE(o.status == 0 || o.status == kRefusedStatus) << o.status;
            // A call the program tries again ends as a clean run does.
            if (fault == Fault::Interrupted || fault == Fault::Short) {
                EXPECT_EQ(o.status, 0) << o.err;
            }
            if (o.status == 0) {
                EXPECT_EQ(r.output, expected);
                EXPECT_EQ(o.out, clean.outcome.out);
                EXPECT_EQ(o.err, clean.outcome.err);
                if (s.output != Output::InPlace) {
                    EXPECT_EQ(r.input, s.input.bytes());
                }
                EXPECT_EQ(r.names, clean.names);
                continue;
            }
            // A refusal says so, and leaves everything as it was.
            EXPECT_FALSE(o.err.empty());
            EXPECT_EQ(r.input, s.input.bytes());
            switch (s.output) {
            case Output::New:
            case Output::InPlace:
                EXPECT_EQ(r.names, (Names{"in.wav"}));
                break;
            case Output::Existing:
                EXPECT_EQ(r.output, before);
                EXPECT_EQ(r.names, (Names{"in.wav", "out.wav"}));
                break;
            }
        }
    }
    std::printf("%s: %d calls in a clean run, %d faulted runs\n", s.name.c_str(), clean.calls,
                total);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, EveryCall, ::testing::Range<size_t>(0, scenarios().size()),
                         [](const auto& p) { return testName(scenarios()[p.param].name); });

// A read error on a chunk header after the "data" chunk is no end of the file: the
// walk is refused there, with the read failure, instead of ending as if the rest
// of the chunk list were not there.
TEST_F(FaultInjection, ReadErrorOnAHeaderAfterTheDataIsRefusedThere)
{
    InputFile input = monoInput(8000, 16, noise(200000, 56));
    input.after.push_back(chunk("LIST", noise(26, 57)));
    TempDir dir;
    const std::string in = dir.file("in.wav");
    writeFile(in, input.bytes());

    // The first reading reads the start of the file (as much as its buffer holds),
    // skips the data by seeking, and reads on at the header after it: that is the
    // run's second read.
    *g_plan = Plan{};
    runWithSeam({in, dir.file("out.wav")}, faultHook);
    Plan plan;
    plan.fault = Fault::Error;
    plan.error = EIO;
    const std::vector<PlatformCall> kinds = countedKinds(callLogTrace(), false);
    for (int k = 1, reads = 0; k <= static_cast<int>(kinds.size()); ++k) {
        if (kinds[static_cast<size_t>(k - 1)] == PlatformCall::Read && ++reads == 2) {
            plan.target = k;
            break;
        }
    }
    ASSERT_GT(plan.target, 0);
    unlink(dir.file("out.wav").c_str());
    *g_plan = plan;

    const RunOutcome o = runWithSeam({in, dir.file("out.wav")}, faultHook);

    Transcript t;
    t.fileName(in);
    t.pcmFormat(1, 8000, 16);
    t.dataLength(200000);
    t.dataReadFailed();
    t.cause(EIO);
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.out, t.out());
    EXPECT_EQ(o.err, t.err());
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav"}));
}
