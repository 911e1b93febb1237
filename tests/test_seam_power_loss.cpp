// Power loss at every point of a conversion, at the level of bytes and files: the
// run's calls come from the shared call log (each write with its file, offset and
// bytes, each sync, metadata change and name operation), and the crash model builds
// from them every state a power loss could leave (support/crash_model.h): each file
// keeps any subset of its writes since its last sync, the folder any prefix of the
// name operations. A replaced output must hold the old file or the whole new output,
// no other file may change, and at most one hidden file may be left. The direct way
// (written over the old file) is also held to the order of its calls: room for the
// whole output reserved and a copy of the old contents made before the first write
// over it, and the whole output durable once the run says 0. The model is then
// shown to catch wrong writers: mutants of the recorded logs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/crash_model.h"
#include "support/files.h"
#include "support/linux_extras.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

// What the test did to the output's folder in the middle of a run.
enum class Meddling {
    None,
    // Just before the exchange, another file is renamed over the output's name:
    // the run must swap it back and leave it with its bytes.
    OtherFileAtTheExchange,
};

// The hook's settings, set before each run and inherited by the forked child.
struct HookPlan {
    Meddling meddling = Meddling::None;
    bool forceNamed = false;  // the first creation fails as on a file system without unnamed files
    bool noCreation = false;  // the folder allows no new file: the output is staged
    int creates = 0;
    bool meddled = false;
    std::string folder;
    FileIdentity folderId;
};

HookPlan g_plan;

constexpr char kOtherStaging[] = "other.staging";

int hook(PlatformCall call, size_t* /*count*/)
{
    if (call == PlatformCall::Create) {
        ++g_plan.creates;
        // A build without unnamed files makes the named temporary at once.
        if (g_plan.forceNamed && kPlatformUnnamedFiles && g_plan.creates == 1) {
            return EOPNOTSUPP;
        }
        if (g_plan.noCreation && g_plan.creates <= kOutputFolderCreations) {
            return EACCES;
        }
    }
    if (call == PlatformCall::Exchange && !g_plan.meddled &&
        g_plan.meddling == Meddling::OtherFileAtTheExchange) {
        g_plan.meddled = true;
        if (std::rename((g_plan.folder + "/" + kOtherStaging).c_str(),
                        (g_plan.folder + "/out.wav").c_str()) == 0) {
            LoggedCall moved;
            moved.call = PlatformCall::Rename;
            moved.ran = true;
            moved.folder = g_plan.folderId;
            std::snprintf(moved.name, sizeof moved.name, "%s", kOtherStaging);
            std::snprintf(moved.other, sizeof moved.other, "out.wav");
            callLogNote(moved);
        }
    }
    return 0;
}

enum class Output { New, Existing, InPlace, Staged };

struct Case {
    const char* name;
    Output output;
    bool named;  // through a named temporary, as where the file system has no unnamed files
    Meddling meddling;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case kCases[] = {
    {"ReplacingAnOutput", Output::Existing, false, Meddling::None},
    {"InPlace", Output::InPlace, false, Meddling::None},
    {"NewOutput", Output::New, false, Meddling::None},
    {"ReplacingThroughANamedTemporary", Output::Existing, true, Meddling::None},
    {"InPlaceThroughANamedTemporary", Output::InPlace, true, Meddling::None},
    {"NewOutputThroughANamedTemporary", Output::New, true, Meddling::None},
    {"SwapBackOfAnotherFile", Output::Existing, false, Meddling::OtherFileAtTheExchange},
    {"SwapBackThroughANamedTemporary", Output::Existing, true, Meddling::OtherFileAtTheExchange},
    // The folder allows no new file: staged in TMPDIR, then copied over the old output.
    {"DirectWayOverAnOutput", Output::Staged, false, Meddling::None},
};

const Case& caseNamed(const std::string& name)
{
    for (const Case& c : kCases) {
        if (name == c.name) {
            return c;
        }
    }
    throw std::invalid_argument(name);
}

// A case's run: its log, the folder before it, and what the model must find.
struct Recorded {
    RunOutcome outcome;
    CallTrace trace;
    FolderSeed seed;
    CrashExpectation expect;
    ModelFolder real;  // the folder after the run
    bool meddled = false;
};

Recorded record(const Case& c, const TempDir& dir)
{
    // Several blocks, so that the output is written in several steps.
    const InputFile input = monoInput(44100, 16, noise(1200 * 1000, 71));
    g_plan = HookPlan{};
    g_plan.folder = dir.path;
    g_plan.folderId = folderIdentity(dir.path);
    g_plan.forceNamed = c.named;
    g_plan.noCreation = c.output == Output::Staged;
    g_plan.meddling = c.meddling;
    const std::string in = dir.file("in.wav");
    const bool inPlace = c.output == Output::InPlace;
    const std::string out = inPlace ? in : dir.file("out.wav");
    Recorded r;
    CrashExpectation& e = r.expect;
    e.folder = g_plan.folderId;
    e.target = inPlace ? "in.wav" : "out.wav";
    e.way = c.output == Output::New       ? TargetWay::New
            : c.output == Output::InPlace ? TargetWay::InPlace
            : c.output == Output::Staged  ? TargetWay::Direct
                                          : TargetWay::Replaced;
    e.whole = expectedOutput(input);
    e.old = inPlace ? input.bytes() : noise(4000, 72);
    writeFile(in, input.bytes());
    if (c.output == Output::Existing || c.output == Output::Staged) {
        writeFile(out, e.old);
    }
    if (c.meddling != Meddling::None) {
        e.otherFile = true;
        e.other = noise(3000, 73);
        e.otherStaging = kOtherStaging;
        writeFile(dir.file(kOtherStaging), e.other);
    }
    r.seed = seedFolder(dir.path);
    r.outcome = runWithSeam({in, out}, hook);
    // A run that said 0 promises more: the direct way's output is durable by then.
    e.saidZero = r.outcome.status == 0;
    r.trace = callLogTrace();
    r.real = realFolder(dir.path);
    // The hook ran in the child: what it saw is read back from the log.
    r.meddled = false;
    for (const LoggedCall& call : r.trace.calls) {
        r.meddled = r.meddled || (call.call == PlatformCall::Rename && call.ran &&
                                  std::strcmp(call.name, kOtherStaging) == 0);
    }
    return r;
}

class PowerLoss : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(PowerLoss, LeavesTheOldOrTheWholeOutputAndChangesNoOtherFile)
{
    const Case c = GetParam();
    const bool swapBack = c.meddling == Meddling::OtherFileAtTheExchange;
    if (!c.named && c.output != Output::Staged) {
        SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kUnnamedFiles);
    }
    if (swapBack) {
        SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kExchange);
    }
    const TempDir dir;
    const Recorded r = record(c, dir);

    ASSERT_FALSE(r.trace.overflow);
    ASSERT_EQ(firstFailedOf(r.trace, PlatformCall::Create) == 1,
              (c.named && kPlatformUnnamedFiles) || c.output == Output::Staged)
        << "the run never tried an unnamed file";
    ASSERT_EQ(r.meddled, swapBack) << "the run never exchanged the files";
    if (c.output == Output::Staged) {
        if (kLinuxExtras) {
            ASSERT_FALSE(callsOf(r.trace, PlatformCall::Reserve).empty())
                << "the run was not staged";
        } else {
            // No reservation to tell it by: the old output is still the same file.
            struct stat st {};
            ASSERT_EQ(stat(dir.file("out.wav").c_str(), &st), 0);
            ASSERT_EQ(
                (FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}),
                r.seed.at("out.wav").id)
                << "the run was not staged";
        }
    }
    // The model's end must be the real folder, or it proves nothing.
    const ModelFolder end = modelEnd(r.trace, r.seed, r.expect.folder);
    ASSERT_EQ(end.bytes, r.real.bytes);
    for (const auto& [name, mode] : end.modes) {
        EXPECT_EQ(mode, r.real.modes.at(name)) << name << "'s mode";
    }
    if (swapBack) {
        ASSERT_EQ(r.outcome.status, kRefusedStatus);
        ASSERT_EQ(r.real.bytes.at("out.wav"), r.expect.other);
    } else {
        ASSERT_EQ(r.outcome.status, 0) << r.outcome.err;
        ASSERT_EQ(r.real.bytes.at(r.expect.target), r.expect.whole);
    }

    const CrashReport report = crashCheck(r.trace, r.seed, r.expect);
    for (const std::string& finding : report.findings) {
        ADD_FAILURE() << finding;
    }
    EXPECT_EQ(report.bad, 0u);
    EXPECT_GT(report.states, report.cuts);
    std::cout << c.name << ": " << report.cuts << " cuts, " << report.states << " states checked, "
              << report.sampledFiles << " file states sampled (more than " << kAllSubsetsUpTo
              << " unsynced writes)\n";
}

INSTANTIATE_TEST_SUITE_P(crash_simulation, PowerLoss, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

namespace {

// A wrong writer, as a change to a real run's log, and the run it changes.
struct MutantCase {
    Mutant mutant;
    const char* run;
};

void PrintTo(const MutantCase& m, std::ostream* os)
{
    *os << nameOf(m.mutant) << " of " << m.run;
}

const MutantCase kMutants[] = {
    {Mutant::ZeroHeaderPatchedAfterSync, "ReplacingAnOutput"},
    {Mutant::ZeroHeaderPatchedAfterSync, "InPlaceThroughANamedTemporary"},
    {Mutant::SyncDropped, "ReplacingAnOutput"},
    {Mutant::SyncDropped, "ReplacingThroughANamedTemporary"},
    {Mutant::CommitBeforeSync, "ReplacingAnOutput"},
    {Mutant::CommitBeforeSync, "ReplacingThroughANamedTemporary"},
    {Mutant::OldUnlinkedFirst, "ReplacingAnOutput"},
    {Mutant::OldUnlinkedFirst, "InPlaceThroughANamedTemporary"},
    {Mutant::DirectWriteBeforeStaged, "DirectWayOverAnOutput"},
    // The output is longer than the old file: the reservation is moved past its end.
    {Mutant::ReserveOnlyBeyondOldEnd, "DirectWayOverAnOutput"},
    {Mutant::RollbackLeftOut, "DirectWayOverAnOutput"},
    {Mutant::SyncBeforeStatusZeroDropped, "DirectWayOverAnOutput"},
    {Mutant::ModeAfterSync, "ReplacingAnOutput"},
    {Mutant::ModeAfterSync, "ReplacingThroughANamedTemporary"},
};

class WrongWriter : public ::testing::TestWithParam<MutantCase> {};

}  // namespace

// A model that passes a wrong writer proves nothing: each mutant of a real run's
// log must leave at least one bad crash state.
TEST_P(WrongWriter, LeavesABadCrashState)
{
    const MutantCase m = GetParam();
    if (m.mutant == Mutant::ReserveOnlyBeyondOldEnd) {
        SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kReserve);
    }
    const TempDir dir;
    Recorded r = record(caseNamed(m.run), dir);
    ASSERT_EQ(r.outcome.status, 0) << r.outcome.err;
    ASSERT_FALSE(r.trace.overflow);
    ASSERT_EQ(crashCheck(r.trace, r.seed, r.expect).bad, 0u) << "the real run already fails";
    if (m.mutant == Mutant::ReserveOnlyBeyondOldEnd &&
        firstFailedOf(r.trace, PlatformCall::Reserve) != 0) {
        GTEST_SKIP() << "this file system reserves no room (the run's reservation answered "
                        "unsupported): there is no reservation to move";
    }
    ASSERT_TRUE(mutate(r.trace, m.mutant, r.expect)) << "the log has no place for the mutant";
    const CrashReport report = crashCheck(r.trace, r.seed, r.expect);
    ASSERT_GT(report.bad, 0u) << "the model passes " << nameOf(m.mutant);
    std::cout << nameOf(m.mutant) << " of " << m.run << " caught (" << report.bad
              << " bad states), first: " << report.findings.front() << "\n";
}

INSTANTIATE_TEST_SUITE_P(crash_simulation, WrongWriter, ::testing::ValuesIn(kMutants),
                         [](const auto& p) {
                             return std::string(nameOf(p.param.mutant)) + "Of" + p.param.run;
                         });
