// Each commit value the output's plan decides at the open, one row of a table per
// value: what the output's path names and which staging the system's answers force
// (through the fault seam), and what that commit does, read from the run's call log
// after the commit's lock: the name operations in the output's folder and the names
// they touched, whether the file found was written in place, and a run that converts
// exactly and leaves no hidden name. The plan's own mapping (outputCommitFor) is
// checked against the same rows, so that the table and the plan cannot drift apart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "output/output_plan.h"
#include "support/call_log.h"
#include "support/cases.h"
#include "support/crash_model.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/linux_extras.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

// Every commit value, named; the switch has no default, so that a value added to the
// plan warns here until it has its name and its row.
const char* commitName(OutputCommit commit)
{
    switch (commit) {
    case OutputCommit::Close:
        return "Close";
    case OutputCommit::LinkNew:
        return "LinkNew";
    case OutputCommit::RenameNew:
        return "RenameNew";
    case OutputCommit::NameThenReplace:
        return "NameThenReplace";
    case OutputCommit::ReplaceFound:
        return "ReplaceFound";
    case OutputCommit::CopyOverFound:
        return "CopyOverFound";
    }
    return "?";
}

constexpr OutputCommit kEveryCommit[] = {
    OutputCommit::Close,           OutputCommit::LinkNew,      OutputCommit::RenameNew,
    OutputCommit::NameThenReplace, OutputCommit::ReplaceFound, OutputCommit::CopyOverFound,
};

// ---------------------------------------------------------------------------
// The staging a run is made to take

// What the seam answers to the run's creations of files.
enum class Force {
    Nothing,        // as the system answers
    NoUnnamedFile,  // as a file system without unnamed files: a named temporary
    NoNewFile,      // as a folder where the user may make no file: the scratch staging
};

// The creations a run tries in the output's folder before it stages elsewhere: the
// unnamed file, where the build makes them, then the named one.
constexpr int kFolderCreations = kPlatformUnnamedFiles ? 2 : 1;

// Set before each run; the forked run counts in its own copy.
Force g_force = Force::Nothing;
int g_creations = 0;

int forceHook(PlatformCall call, size_t* /*count*/)
{
    if (call != PlatformCall::Create) {
        return 0;
    }
    const int n = ++g_creations;
    switch (g_force) {
    case Force::Nothing:
        return 0;
    case Force::NoUnnamedFile:
        // Where the build makes no unnamed files, the first creation is the named one.
        return kPlatformUnnamedFiles && n == 1 ? EOPNOTSUPP : 0;
    case Force::NoNewFile:
        // The scratch file in the temporary folder, made after these, is not refused.
        return n <= kFolderCreations ? EACCES : 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The table

// A row: the plan's (target, staging) pair and the commit value it calls for, how a
// run is made to take it, and what the commit must do there. The names in the steps
// are the output's (out.wav), a hidden .sonari3- name (H1, H2... in the order the run
// first used them) or "(unnamed)" for a file with no name. A step that ran and failed
// ends with " (failed)".
struct Row {
    const char* name;
    OutputCommit commit;
    PlatformTarget target;  // Missing: a new output; Regular: an output found; Other: /dev/null
    OutputStaging staging;
    Force force;
    Names staged;  // what the run made in the output's folder before the commit's lock
    // The name operations in the output's folder after the lock: the usual ones, then
    // those of a file system that cannot rename without replacing or cannot exchange
    // (the same commit: its step refused as unsupported, then its other way).
    std::vector<Names> committed;
    bool inPlace;  // the file found is written in place: reserved, written, synced
    // Those of the portable POSIX build, which has neither renameat2's no-replace
    // rename nor its exchange and takes the other way at once.
    std::vector<Names> portable;
};

const Row kRows[] = {
    {"DeviceIsClosed",
     OutputCommit::Close,
     PlatformTarget::Other,
     OutputStaging::None,
     Force::Nothing,
     {},
     {{}},
     false,
     {{}}},
    {"NewOutputLinksItsUnnamedFile",
     OutputCommit::LinkNew,
     PlatformTarget::Missing,
     OutputStaging::Unnamed,
     Force::Nothing,
     {"create (unnamed)"},
     {{"link (unnamed) -> out.wav"}},
     false,
     {}},
    {"NewOutputRenamesItsNamedFile",
     OutputCommit::RenameNew,
     PlatformTarget::Missing,
     OutputStaging::Named,
     Force::NoUnnamedFile,
     {"create H1"},
     {{"rename H1 -> out.wav"},
      {"rename H1 -> out.wav (failed)", "link H1 -> out.wav", "unlink H1"}},
     false,
     {{"link H1 -> out.wav", "unlink H1"}}},
    {"ReplacementNamesItsUnnamedFileThenExchanges",
     OutputCommit::NameThenReplace,
     PlatformTarget::Regular,
     OutputStaging::Unnamed,
     Force::Nothing,
     {"create (unnamed)"},
     {{"link (unnamed) -> H1", "exchange H1 <-> out.wav", "unlink H1"},
      {"link (unnamed) -> H1", "exchange H1 <-> out.wav (failed)", "rename H1 -> out.wav"}},
     false,
     {}},
    {"ReplacementExchangesItsNamedFile",
     OutputCommit::ReplaceFound,
     PlatformTarget::Regular,
     OutputStaging::Named,
     Force::NoUnnamedFile,
     {"create H1"},
     {{"exchange H1 <-> out.wav", "unlink H1"},
      {"exchange H1 <-> out.wav (failed)", "rename H1 -> out.wav"}},
     false,
     {{"rename H1 -> out.wav"}}},
    {"ReplacementCopiesOverTheFileFound",
     OutputCommit::CopyOverFound,
     PlatformTarget::Regular,
     OutputStaging::Scratch,
     Force::NoNewFile,
     {},
     {{}},
     true,
     {{}}},
};

// ---------------------------------------------------------------------------
// Reading the log

FileIdentity identityAt(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return {};
    }
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A name as a step shows it: hidden names numbered in the order the run used them.
struct StepNames {
    std::vector<std::string> hidden;

    std::string operator()(const char* name)
    {
        if (name[0] == '\0' || std::strcmp(name, ".") == 0) {
            return "(unnamed)";
        }
        if (std::strncmp(name, kPlatformHiddenPrefix, sizeof kPlatformHiddenPrefix - 1) != 0) {
            return name;
        }
        size_t i = 0;
        while (i < hidden.size() && hidden[i] != name) {
            ++i;
        }
        if (i == hidden.size()) {
            hidden.emplace_back(name);
        }
        return "H" + std::to_string(i + 1);
    }
};

// A step on names as the row shows it.
std::string step(const LoggedCall& c, StepNames& show)
{
    std::string text;
    switch (c.call) {
    case PlatformCall::Create:
        text = "create " + show(c.name);
        break;
    case PlatformCall::Link:
        text = "link " + show(c.name) + " -> " + show(c.other);
        break;
    case PlatformCall::Rename:
        text = "rename " + show(c.name) + " -> " + show(c.other);
        break;
    case PlatformCall::Exchange:
        text = "exchange " + show(c.name) + " <-> " + show(c.other);
        break;
    case PlatformCall::Remove:
        text = "unlink " + show(c.name);
        break;
    default:
        text = describe(c);
        break;
    }
    return c.result == -1 ? text + " (failed)" : text;
}

// The files made in folder among calls [from, to), with a name or none.
Names madeIn(const CallTrace& trace, size_t from, size_t to, const FileIdentity& folder,
             StepNames& show)
{
    Names steps;
    for (size_t i = from; i < to && i < trace.calls.size(); ++i) {
        const LoggedCall& c = trace.calls[i];
        if (c.call == PlatformCall::Create && c.ran && c.result != -1 && c.folder == folder) {
            steps.push_back(step(c, show));
        }
    }
    return steps;
}

// The name operations in folder among calls [from, to), and the links, renames,
// exchanges and removals there that ran and failed.
Names nameOperationsIn(const CallTrace& trace, size_t from, size_t to, const FileIdentity& folder,
                       StepNames& show)
{
    Names steps;
    for (size_t i = from; i < to && i < trace.calls.size(); ++i) {
        const LoggedCall& c = trace.calls[i];
        const bool failedOnNames =
            c.ran && c.result == -1 &&
            (c.call == PlatformCall::Link || c.call == PlatformCall::Rename ||
             c.call == PlatformCall::Exchange || c.call == PlatformCall::Remove);
        if ((isNameOperation(c) || failedOnNames) && c.folder == folder) {
            steps.push_back(step(c, show));
        }
    }
    return steps;
}

// The whole log, for a failure message.
std::string described(const CallTrace& trace)
{
    std::string text;
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        text += std::to_string(i) + ": " + describe(trace.calls[i]) + "\n";
    }
    return text;
}

// Shows the run's calls once, at the end of a test that failed.
struct ShownOnFailure {
    const CallTrace& trace;
    ~ShownOnFailure()
    {
        if (::testing::Test::HasFailure()) {
            std::cerr << "the run's calls:\n" << described(trace);
        }
    }
};

// The index of the commit's lock: the first that was held; trace.calls.size() where
// none was.
size_t commitLock(const CallTrace& trace)
{
    for (const size_t i : callsOf(trace, PlatformCall::Lock)) {
        const LoggedCall& c = trace.calls[i];
        if (c.ran && c.result != -1) {
            return i;
        }
    }
    return trace.calls.size();
}

// The calls of a kind that ran on file, in order.
std::vector<size_t> onFile(const CallTrace& trace, PlatformCall call, const FileIdentity& file)
{
    std::vector<size_t> found;
    for (const size_t i : callsOf(trace, call)) {
        const LoggedCall& c = trace.calls[i];
        if (c.ran && c.result != -1 && c.file == file) {
            found.push_back(i);
        }
    }
    return found;
}

// True where files with no name can be made in folder (Linux's O_TMPFILE); else why not.
bool makesUnnamedFiles(const std::string& folder, std::string& why)
{
#if defined(O_TMPFILE)
    const int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    why = std::string("O_TMPFILE is refused there: ") + std::strerror(errno);
#else
    (void)folder;
    why = "the system has no O_TMPFILE";
#endif
    return false;
}

// ---------------------------------------------------------------------------
// The runs

class CommitValue : public ::testing::TestWithParam<Row> {
   protected:
    static const InputFile& input()
    {
        static const InputFile mono = monoInput(22050, 16, noise(2 * 4000, 91));
        return mono;
    }
    std::string in() const { return dir.file("in.wav"); }

    TempDir dir;
};

const Bytes kOldBytes = noise(900, 92);

// The row's pair calls for the row's value in the plan itself; then a run made to take
// that way commits as the row says, and converts exactly.
TEST_P(CommitValue, CommitsAsItsRowSays)
{
    const Row& row = GetParam();
    ASSERT_EQ(commitName(outputCommitFor(row.target, row.staging)), commitName(row.commit))
        << "the plan's mapping and the table differ";
    if (row.staging == OutputStaging::Unnamed) {
        SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kUnnamedFiles);
        std::string why;
        if (!makesUnnamedFiles(dir.path, why)) {
            GTEST_SKIP() << "the test's folder " << dir.path << " makes no unnamed files: " << why;
        }
    }

    const bool device = row.target == PlatformTarget::Other;
    const std::string out = device ? "/dev/null" : dir.file("out.wav");
    writeFile(in(), input().bytes());
    if (row.target == PlatformTarget::Regular) {
        writeFile(out, kOldBytes);
    }
    const FileIdentity found =
        row.target == PlatformTarget::Missing ? FileIdentity{} : identityAt(out);
    const FileIdentity folder = folderIdentity(dir.path);

    g_force = row.force;
    g_creations = 0;
    const RunOutcome o = runWithSeam({in(), out}, forceHook);
    const CallTrace trace = callLogTrace();
    ASSERT_FALSE(trace.overflow);
    const ShownOnFailure shown{trace};

    // Converted exactly, and nothing hidden left.
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, Transcript().conversion(in(), out, input()).out());
    EXPECT_EQ(o.err, Transcript().conversion(in(), out, input()).err());
    EXPECT_EQ(directoryEntries(dir.path), device ? Names{"in.wav"} : (Names{"in.wav", "out.wav"}));

    // Where the conversion was staged, and what the commit did to names.
    StepNames show;
    const size_t lock = commitLock(trace);
    if (device) {
        EXPECT_TRUE(callsOf(trace, PlatformCall::Lock).empty()) << "a device took a lock";
        EXPECT_TRUE(callsOf(trace, PlatformCall::Create).empty()) << "a file was made for a device";
    } else {
        ASSERT_LT(lock, trace.calls.size()) << "the commit took no lock";
    }
    EXPECT_EQ(madeIn(trace, 0, lock, folder, show), row.staged);
    const Names committed =
        nameOperationsIn(trace, device ? 0 : lock + 1, trace.calls.size(), folder, show);
    const std::vector<Names>& allowed = kLinuxExtras ? row.committed : row.portable;
    bool usual = false;
    for (const Names& steps : allowed) {
        usual = usual || steps == committed;
    }
    EXPECT_TRUE(usual) << "the commit's steps on names: " << ::testing::PrintToString(committed)
                       << "; the row's: " << ::testing::PrintToString(allowed);

    // The file found: written in place after the lock, or never written at all.
    if (device) {
        Bytes written;
        for (const size_t i : onFile(trace, PlatformCall::Write, found)) {
            const Bytes part = writtenBytes(trace, trace.calls[i]);
            written.insert(written.end(), part.begin(), part.end());
        }
        EXPECT_EQ(written, expectedOutput(input())) << "not what went to the device";
        return;
    }
    EXPECT_EQ(readFile(out), expectedOutput(input()));
    const FileIdentity now = identityAt(out);
    const std::vector<size_t> writes = onFile(trace, PlatformCall::Write, found);
    const std::vector<size_t> reserves = onFile(trace, PlatformCall::Reserve, found);
    const std::vector<size_t> syncs = onFile(trace, PlatformCall::Sync, found);
    if (row.inPlace) {
        EXPECT_EQ(now, found) << "the output is another file than the one found";
        ASSERT_FALSE(writes.empty()) << "the file found was not written";
        EXPECT_GT(writes.front(), lock) << "the file found was written before the lock";
        // Room for the whole output asked before the first write (a file system that
        // cannot reserve answers so, and the copy goes on); the last write synced. The
        // portable build has no call to reserve room and asks nothing.
        const std::vector<size_t> asked = callsOf(trace, PlatformCall::Reserve);
        bool reserved = !kLinuxExtras && asked.empty();
        for (const size_t i : asked) {
            const LoggedCall& c = trace.calls[i];
            reserved =
                reserved || (c.ran && i > lock && i < writes.front() &&
                             (c.result == -1 || (c.file == found && c.offset == 0 &&
                                                 c.length == expectedOutput(input()).size())));
        }
        EXPECT_TRUE(reserved) << "no room reserved in the file found before its first write";
        ASSERT_FALSE(syncs.empty()) << "the file found was not synced";
        EXPECT_GT(syncs.back(), writes.back()) << "the file found's last write was not synced";
    } else {
        EXPECT_NE(now, found) << "the file found is still at the output's name";
        EXPECT_TRUE(writes.empty() && reserves.empty() && syncs.empty())
            << "the file found was written in place";
        // The output is the file the run made in the folder.
        FileIdentity made;
        for (const size_t i : callsOf(trace, PlatformCall::Create)) {
            const LoggedCall& c = trace.calls[i];
            if (c.ran && c.result != -1 && c.folder == folder) {
                made = c.file;
            }
        }
        EXPECT_EQ(now, made) << "the output is not the file the run made";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CommitValue, ::testing::ValuesIn(kRows), CaseName());

// One row per commit value and one per pair the plan makes (the rows' pairs are all
// of them: a device is never staged, and only an output found is staged in scratch);
// each row's value is checked against the plan's mapping before its run.
TEST(CommitValueTable, HasOneRowPerValue)
{
    for (const OutputCommit commit : kEveryCommit) {
        int rows = 0;
        for (const Row& row : kRows) {
            rows += row.commit == commit ? 1 : 0;
        }
        EXPECT_EQ(rows, 1) << commitName(commit);
    }
    EXPECT_EQ(std::size(kRows), std::size(kEveryCommit));
    for (const Row& row : kRows) {
        for (const Row& other : kRows) {
            EXPECT_TRUE(&other == &row || other.target != row.target ||
                        other.staging != row.staging)
                << "two rows for one pair: " << other.name;
        }
    }
}

// A replacement is sent to disk in steps while it is written, whichever file it is
// staged in, so that the sync before the swap waits for little: Linux's writeback
// hint is asked at least once for an output of more than one step (32 MiB).
TEST(Replacement, IsSentToDiskWhileItIsWritten)
{
    SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kWriteback);
    const TempDir dir;
    const InputFile large = monoInput(44100, 16, noise(17 << 20, 64));
    const std::string in = dir.put("in.wav", large.bytes());
    for (const Force force : {Force::Nothing, Force::NoUnnamedFile}) {
        SCOPED_TRACE(force == Force::Nothing ? "unnamed file" : "named temporary");
        writeFile(dir.file("out.wav"), noise(4000, 65));
        g_force = force;
        g_creations = 0;
        const RunOutcome o = runWithSeam({in, dir.file("out.wav")}, forceHook);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_FALSE(callsOf(callLogTrace(), PlatformCall::Writeback).empty());
    }
    g_force = Force::Nothing;
}

}  // namespace
