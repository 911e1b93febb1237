// How the output is written where the system answers otherwise than usual: unnamed
// files refused for each reason a system or a policy gives, a folder where nothing
// can be made (the output staged, then copied in place), a disk with no room, a
// name that cannot be removed, another program's file that cannot be given its name
// back, and the two signals the C library keeps for itself. Each through the fault
// seam, so that it runs the same for any user on any file system.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/cases.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/linux_extras.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

// ---------------------------------------------------------------------------
// What the seam does to a run: rules on calls of one kind

enum class Act {
    None,
    Signal,      // the signal is sent to the run just before the call
    RenameOver,  // another file is renamed over the output just before the call
    PlantLink,   // another user's symbolic link to staging is made at target
    SaveAnew,    // target removed, then made again holding staging's bytes
};

struct Rule {
    PlatformCall call = PlatformCall::Allocate;
    int nth = 0;    // the 1-based call of that kind the rule is for; 0 for every one
    int error = 0;  // the error the call fails with; 0 lets it run
    Act act = Act::None;
    int signal = 0;
};

constexpr int kMaxRules = 8;
constexpr int kKinds = 64;
constexpr size_t kPathRoom = 512;

// Shared with the forked run, so that what it did comes back to the test.
struct Plan {
    Rule rules[kMaxRules];
    int ruleCount = 0;
    int seen[kKinds] = {};
    int applied[kMaxRules] = {};
    char staging[kPathRoom] = {};  // the other program's file, renamed over target
    char target[kPathRoom] = {};
};

Plan* g_plan = nullptr;

int planHook(PlatformCall call, size_t* /*count*/)
{
    const auto kind = static_cast<int>(call);
    const int n = ++g_plan->seen[kind];
    int error = 0;
    for (int r = 0; r < g_plan->ruleCount; ++r) {
        const Rule& rule = g_plan->rules[r];
        if (rule.call != call || (rule.nth != 0 && rule.nth != n)) {
            continue;
        }
        ++g_plan->applied[r];
        if (rule.act == Act::Signal) {
            kill(getpid(), rule.signal);
        } else if (rule.act == Act::RenameOver) {
            std::rename(g_plan->staging, g_plan->target);
        } else if (rule.act == Act::SaveAnew) {
            unlink(g_plan->target);
            std::rename(g_plan->staging, g_plan->target);
        } else if (rule.act == Act::PlantLink) {
            constexpr uid_t kNobody = 65534;
            if (symlink(g_plan->staging, g_plan->target) == 0) {
                lchown(g_plan->target, kNobody, kNobody);
            }
        }
        error = error != 0 ? error : rule.error;
    }
    return error;
}

void setRules(const std::vector<Rule>& rules)
{
    *g_plan = Plan{};
    for (const Rule& rule : rules) {
        g_plan->rules[g_plan->ruleCount++] = rule;
    }
}

class OutputPlan : public ::testing::Test {
   protected:
    void SetUp() override
    {
        noCoreDumps();
        void* shared =
            mmap(nullptr, sizeof(Plan), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        g_plan = new (shared) Plan;
        writeFile(in(), input().bytes());
    }
    void TearDown() override
    {
        munmap(g_plan, sizeof(Plan));
        g_plan = nullptr;
    }

    // Converts in() into out under the rules; other, if given, is the file a rule
    // puts at actOn (out unless given).
    RunOutcome convert(const std::string& out, const std::vector<Rule>& rules,
                       const std::string& other = "", const std::string& actOn = "")
    {
        setRules(rules);
        std::snprintf(g_plan->staging, kPathRoom, "%s", other.c_str());
        std::snprintf(g_plan->target, kPathRoom, "%s", actOn.empty() ? out.c_str() : actOn.c_str());
        return runWithSeam({in(), out}, planHook);
    }

    int seen(PlatformCall call) const { return g_plan->seen[static_cast<int>(call)]; }
    int applied(int rule) const { return g_plan->applied[rule]; }

    static const InputFile& input()
    {
        static const InputFile mono = monoInput(22050, 16, noise(2 * 4000, 81));
        return mono;
    }
    std::string in() const { return dir.file("in.wav"); }
    std::string out() const { return dir.file("out.wav"); }

    Transcript reports() const { return Transcript().report(in(), input()).report(in(), input()); }

    // The hidden names in the folder.
    Names hiddenNames() const
    {
        Names hidden;
        for (const std::string& name : directoryEntries(dir.path)) {
            if (name.rfind(".sonari3-", 0) == 0) {
                hidden.push_back(name);
            }
        }
        return hidden;
    }

    TempDir dir;
};

ino_t nodeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const Bytes kOldBytes = noise(900, 82);

// Every creation in the output's folder refused for want of permission: the
// unnamed file, where the build makes them, then the named one (a scratch file in
// the temporary folder, made after them, is not refused).
const std::vector<Rule> kNoCreation = [] {
    std::vector<Rule> rules;
    for (int n = 1; n <= kOutputFolderCreations; ++n) {
        rules.push_back({PlatformCall::Create, n, EACCES});
    }
    return rules;
}();

// The rules of kNoCreation and more.
std::vector<Rule> noCreationAnd(const std::vector<Rule>& more)
{
    std::vector<Rule> rules = kNoCreation;
    rules.insert(rules.end(), more.begin(), more.end());
    return rules;
}

// ---------------------------------------------------------------------------
// Unnamed files refused: the named temporary for every answer that says the system
// makes none here, whatever the reason

struct RefusalCase {
    const char* name;
    int error;
};

const RefusalCase kRefusals[] = {
    {"NotSupported", EOPNOTSUPP}, {"IsADirectory", EISDIR}, {"Invalid", EINVAL},
    {"NoSuchCall", ENOSYS},       {"Forbidden", EPERM},     {"AccessDenied", EACCES},
};

class UnnamedRefused : public OutputPlan, public ::testing::WithParamInterface<RefusalCase> {};

// A replacement and a new output both convert through a named temporary file, and
// a signal during the conversion leaves the old output and no hidden file.
TEST_P(UnnamedRefused, TheNamedTemporaryTakesOver)
{
    SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kUnnamedFiles);
    const RefusalCase& c = GetParam();
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "replacing" : "new output");
        unlink(out().c_str());
        if (existing) {
            writeFile(out(), kOldBytes);
        }
        const RunOutcome o = convert(out(), {{PlatformCall::Create, 1, c.error}});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, Transcript().conversion(in(), out(), input()).err());
        EXPECT_EQ(seen(PlatformCall::Create), 2) << "the named temporary was not made";
        EXPECT_EQ(readFile(out()), expectedOutput(input()));
        EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
    }
    writeFile(out(), kOldBytes);
    const RunOutcome o = convert(out(), {{PlatformCall::Create, 1, c.error},
                                         {PlatformCall::Write, 1, 0, Act::Signal, SIGTERM}});
    EXPECT_EQ(o.signal, SIGTERM);
    EXPECT_EQ(readFile(out()), kOldBytes);
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, UnnamedRefused, ::testing::ValuesIn(kRefusals), CaseName());

// A failure that is no answer about unnamed files is a failure: no named file is
// tried, and the output's open text ends the run.
TEST_F(OutputPlan, AFullDiskAtTheUnnamedFileIsNoReasonForAnother)
{
    writeFile(out(), kOldBytes);
    const RunOutcome o = convert(out(), {{PlatformCall::Create, 1, ENOSPC}});
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.err, Transcript(reports()).writeOpenFailed(out()).cause(ENOSPC).err());
    EXPECT_EQ(seen(PlatformCall::Create), 1);
    EXPECT_EQ(readFile(out()), kOldBytes);
}

// ---------------------------------------------------------------------------
// A folder where no file can be made: a replacement is staged, then copied in place

// The old output is written in place (the same file), whether the new output is
// longer or shorter than the old one; a new output cannot be made there at all.
TEST_F(OutputPlan, NoCreationStagesAReplacementAndRefusesANewOutput)
{
    const struct {
        const char* name;
        Bytes old;
    } olds[] = {{"ShorterOldOutput", kOldBytes}, {"LongerOldOutput", noise(40000, 83)}};
    for (const auto& old : olds) {
        SCOPED_TRACE(old.name);
        writeFile(out(), old.old);
        setPermissions(out(), 0640);
        const ino_t node = nodeOf(out());
        const RunOutcome o = convert(out(), kNoCreation);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, Transcript().conversion(in(), out(), input()).out());
        EXPECT_EQ(readFile(out()), expectedOutput(input()));
        EXPECT_EQ(nodeOf(out()), node) << "not written in place";
        EXPECT_EQ(permissionBits(out()), 0640u);
        EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
    }
    unlink(out().c_str());
    const RunOutcome o = convert(out(), kNoCreation);
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.err, Transcript(reports()).writeOpenFailed(out()).cause(EACCES).err());
    EXPECT_EQ(directoryEntries(dir.path), Names{"in.wav"});
}

// Nothing of the old output is touched before the whole conversion has been made
// and there is room for all of it: a disk that fills while staging, a reservation
// refused for want of room, or, where the file system cannot reserve, the part
// beyond the old end failing, each leave the old bytes as they were.
TEST_F(OutputPlan, StagedReplacementWithNoRoomKeepsTheOldBytes)
{
    // Without reservations, and room enough: the whole output. The commit then
    // writes twice, the part beyond the old end and the rest; what came before it
    // was the staging.
    writeFile(out(), kOldBytes);
    const RunOutcome whole =
        convert(out(), noCreationAnd({{PlatformCall::Reserve, 1, EOPNOTSUPP}}));
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(readFile(out()), expectedOutput(input()));
    const int staging = seen(PlatformCall::Write) - 2;
    ASSERT_GE(staging, 1);

    const struct {
        const char* name;
        std::vector<Rule> rules;
        bool atData;  // the failure is met while the conversion is staged
    } cases[] = {
        {"StagingFills", noCreationAnd({{PlatformCall::Write, 1, ENOSPC}}), true},
        {"NoRoomToReserve", noCreationAnd({{PlatformCall::Reserve, 1, ENOSPC}}), false},
        {"NoReservationAndNoRoomBeyondTheOldEnd",
         noCreationAnd(
             {{PlatformCall::Reserve, 1, EOPNOTSUPP}, {PlatformCall::Write, staging + 1, ENOSPC}}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "NoRoomToReserve" &&
            leftOutWithoutLinuxExtras(c.name, linux_extra::kReserve)) {
            continue;
        }
        writeFile(out(), kOldBytes);
        const RunOutcome o = convert(out(), c.rules);
        EXPECT_EQ(o.status, kRefusedStatus);
        Transcript t(reports());
        t.writeFailed();
        if (c.atData) {
            t.dataWriteError();
        }
        EXPECT_EQ(o.err, t.cause(ENOSPC).err());
        EXPECT_EQ(readFile(out()), kOldBytes);
        EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
    }
}

// Another file renamed over the output while the conversion is staged: the run
// fails with the write-failure text and the other file stays as it was.
TEST_F(OutputPlan, StagedReplacementNeverWritesAFileThatTookTheName)
{
    writeFile(out(), kOldBytes);
    const Bytes theirs = noise(1200, 84);
    const std::string other = dir.put("other.tmp", theirs);
    const RunOutcome o =
        convert(out(), noCreationAnd({{PlatformCall::Lock, 1, 0, Act::RenameOver}}), other);
    EXPECT_EQ(applied(static_cast<int>(kNoCreation.size())), 1);
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.out, reports().out());
    EXPECT_EQ(o.err, Transcript(reports()).writeFailed().cause(OwnCause::Replaced).err());
    EXPECT_EQ(readFile(out()), theirs);
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
}

// The output written in place is the input itself: refused before anything is
// written, as a direct write into the file being read would destroy it.
TEST_F(OutputPlan, StagingNeverWritesIntoTheInputItKnows)
{
    const RunOutcome o = convert(in(), kNoCreation);
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.err, Transcript(reports()).writeOpenFailed(in()).cause(OwnCause::IsInput).err());
    EXPECT_EQ(readFile(in()), input().bytes());
    EXPECT_EQ(directoryEntries(dir.path), Names{"in.wav"});
}

// ---------------------------------------------------------------------------
// The commit's last steps checked

// The old output's hidden name cannot be removed after the exchange: tried again,
// then the run converts (status 0) and names the file left behind, which holds the
// old output. Likewise the hidden name of a new output linked in where the folder
// cannot rename without replacing.
TEST_F(OutputPlan, ANameThatCannotBeRemovedIsNamed)
{
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed file");
        // Without the exchange the old output is renamed over: it has no hidden name.
        if (leftOutWithoutLinuxExtras(
                named ? "a replacement's named temporary" : "a replacement's unnamed file",
                linux_extra::kExchange)) {
            break;
        }
        for (const std::string& name : hiddenNames()) {
            unlink(dir.file(name).c_str());
        }
        writeFile(out(), kOldBytes);
        std::vector<Rule> rules{{PlatformCall::Remove, 0, EIO}};
        if (named) {
            rules.push_back({PlatformCall::Create, 1, EOPNOTSUPP});
        }
        const RunOutcome o = convert(out(), rules);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(out()), expectedOutput(input()));
        const Names left = hiddenNames();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(readFile(dir.file(left[0])), kOldBytes);
        EXPECT_EQ(o.err,
                  Transcript().conversion(in(), out(), input()).leftOver(dir.file(left[0])).err());
        EXPECT_EQ(seen(PlatformCall::Remove), 3) << "the removal was not tried again";
    }

    // A new output through a named temporary on a file system that cannot rename
    // without replacing: linked to its name, and its hidden name stays.
    for (const std::string& name : hiddenNames()) {
        unlink(dir.file(name).c_str());
    }
    unlink(out().c_str());
    std::vector<Rule> rules{{PlatformCall::Rename, 1, EINVAL}, {PlatformCall::Remove, 0, EIO}};
    if (kPlatformUnnamedFiles) {
        rules.push_back({PlatformCall::Create, 1, EOPNOTSUPP});
    }
    const RunOutcome o = convert(out(), rules);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(out()), expectedOutput(input()));
    const Names left = hiddenNames();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(o.err,
              Transcript().conversion(in(), out(), input()).leftOver(dir.file(left[0])).err());
}

// Another program's file was put at the output's name just before the exchange, and
// the swap back keeps failing: tried again, then status 255 with the write-failure
// text and a line that says where each file is. Where the swap back works once
// tried again, the other file has its name back and nothing is left.
TEST_F(OutputPlan, AFailedSwapBackSaysWhereEachFileIs)
{
    SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kExchange);
    const Bytes theirs = noise(1300, 85);
    for (const bool recovers : {false, true}) {
        SCOPED_TRACE(recovers ? "second swap back works" : "swap back keeps failing");
        for (const std::string& name : hiddenNames()) {
            unlink(dir.file(name).c_str());
        }
        writeFile(out(), kOldBytes);
        const std::string other = dir.put("other.tmp", theirs);
        std::vector<Rule> rules{{PlatformCall::Exchange, 1, 0, Act::RenameOver},
                                {PlatformCall::Exchange, 2, EIO}};
        if (!recovers) {
            rules.push_back({PlatformCall::Exchange, 3, EIO});
            rules.push_back({PlatformCall::Exchange, 4, EIO});
        }
        const RunOutcome o = convert(out(), rules, other);
        EXPECT_EQ(o.status, kRefusedStatus);
        const Names left = hiddenNames();
        if (recovers) {
            EXPECT_EQ(o.err, Transcript(reports()).writeFailed().cause(OwnCause::Replaced).err());
            EXPECT_EQ(readFile(out()), theirs);
            EXPECT_TRUE(left.empty());
            continue;
        }
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(o.err, Transcript(reports())
                             .writeFailed()
                             .cause(OwnCause::Replaced)
                             .movedAside(out(), dir.file(left[0]))
                             .err());
        EXPECT_EQ(readFile(out()), expectedOutput(input()));
        EXPECT_EQ(readFile(dir.file(left[0])), theirs);
    }
}

// ---------------------------------------------------------------------------
// Signals 32 and 33, which the C library keeps out of sigaction and sigprocmask
// and whose default action ends a process: blocked for the whole run, so that one
// sent at any moment, even the commit's, lets the run finish.

TEST_F(OutputPlan, TheLibrarysOwnSignalsNeverCutARunShort)
{
    SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kLibrarySignals);
    const struct {
        const char* name;
        Rule moment;
        bool named;
    } cases[] = {
        {"AtTheExchange", {PlatformCall::Exchange, 1, 0, Act::Signal}, false},
        {"WhileWritingANamedTemporary", {PlatformCall::Write, 1, 0, Act::Signal}, true},
        {"AfterTheCommitsLock", {PlatformCall::Lock, 1, 0, Act::Signal}, true},
    };
    for (const int signal : {32, 33}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(signal));
            writeFile(out(), kOldBytes);
            Rule moment = c.moment;
            moment.signal = signal;
            std::vector<Rule> rules{moment};
            if (c.named) {
                rules.push_back({PlatformCall::Create, 1, EOPNOTSUPP});
            }
            const RunOutcome o = convert(out(), rules);
            EXPECT_EQ(applied(0), 1);
            EXPECT_EQ(o.signal, 0);
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(readFile(out()), expectedOutput(input()));
            EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
        }
    }
}

// ---------------------------------------------------------------------------
// A folder where names can be made but none removed or renamed (chattr +a)

// Sets or clears a folder's append-only flag; false where the user or the file
// system cannot.
bool setAppendOnly(const std::string& path, bool on)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    return done;
}

// A folder made append-only for the object's life, so that it can be removed after.
struct AppendOnlyFolder {
    explicit AppendOnlyFolder(const std::string& at) : path(at)
    {
        makeFolder(path);
        for (const auto& [name, bytes] : files) {
            writeFile(path + "/" + name, bytes);
        }
    }
    ~AppendOnlyFolder() { setAppendOnly(path, false); }
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;

    // Puts a file in, then makes the folder append-only; false where it cannot be.
    bool lock(const std::vector<std::pair<std::string, Bytes>>& put)
    {
        for (const auto& [name, bytes] : put) {
            writeFile(path + "/" + name, bytes);
        }
        return setAppendOnly(path, true);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
    std::vector<std::pair<std::string, Bytes>> files;
};

// The folder's flags are asked before any name is made: a replacement is staged and
// written in place (the exchange and the removal would be refused), a new output is
// linked in from an unnamed file, and where no unnamed file can be made the new
// output is refused with the open text before any name exists; the input itself is
// never written in place. Nothing is left in the folder.
TEST_F(OutputPlan, AnAppendOnlyFolderIsSeenBeforeAnyNameIsMade)
{
    SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kAppendOnly);
    AppendOnlyFolder folder(dir.file("append-only"));
    if (!folder.lock({{"out.wav", kOldBytes}, {"in.wav", input().bytes()}})) {
        GTEST_SKIP() << "the folder cannot be made append-only here (root on a file system "
                        "with chattr +a is needed)";
    }
    const ino_t node = nodeOf(folder.file("out.wav"));
    RunOutcome o = convert(folder.file("out.wav"), {});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(folder.file("out.wav")), expectedOutput(input()));
    EXPECT_EQ(nodeOf(folder.file("out.wav")), node);
    EXPECT_EQ(seen(PlatformCall::Exchange), 0);

    o = convert(folder.file("new.wav"), {});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(folder.file("new.wav")), expectedOutput(input()));

    o = convert(folder.file("refused.wav"), {{PlatformCall::Create, 1, EOPNOTSUPP}});
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(
        o.err,
        Transcript(reports()).writeOpenFailed(folder.file("refused.wav")).cause(EOPNOTSUPP).err());
    EXPECT_EQ(seen(PlatformCall::Create), 1) << "a named temporary was tried";

    const std::string inside = folder.file("in.wav");
    o = runWithSeam({inside, inside}, planHook);
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(readFile(inside), input().bytes());
    EXPECT_EQ(directoryEntries(folder.path), (Names{"in.wav", "new.wav", "out.wav"}));
}

// A pipe's input is copied into a scratch file in TMPDIR; where TMPDIR is
// append-only and makes no unnamed files, a named copy could never be removed: the
// copy is refused as one that cannot be made, and nothing is left there.
TEST_F(OutputPlan, APipesCopyIsNeverLeftInAnAppendOnlyTemporaryFolder)
{
    AppendOnlyFolder tmp(dir.file("tmp"));
    if (!tmp.lock({})) {
        GTEST_SKIP() << "the folder cannot be made append-only here (root on a file system "
                        "with chattr +a is needed)";
    }
    const PipeFeed feed(input().bytes());
    setRules({{PlatformCall::Create, 1, EOPNOTSUPP}});
    // TMPDIR is the run's alone: the test keeps its own temporary folder.
    const std::string scratch = tmp.path;
    const std::vector<std::string> args{feed.path(), out()};
    const RunOutcome o = Launch(
                             [&scratch, &args] {
                                 setenv("TMPDIR", scratch.c_str(), 1);
                                 platformSetFaultHook(planHook);
                                 platformSetUp();
                                 return callMain(args);
                             },
                             {})
                             .wait();
    EXPECT_EQ(o.status, kRefusedStatus);
    // Without Linux's flags the folder is not known to be append-only: the named copy
    // is tried, and refused here by the rule.
    EXPECT_EQ(o.err, Transcript()
                         .noMemory()
                         .cause(kLinuxExtras ? ownReason(OwnCause::AppendOnlyTemp)
                                             : systemError(EOPNOTSUPP))
                         .err());
    EXPECT_EQ(directoryEntries(tmp.path), Names{});
    EXPECT_FALSE(fileExists(out()));
}

// ---------------------------------------------------------------------------
// Runs replacing one output at the same time: their commits one after another

// What the two runs tell each other and the test.
struct Meeting {
    int firstInCommit = 0;   // the first run holds the lock, before its exchange
    int release = 0;         // the test lets it go on
    int firstCommitted = 0;  // the first run's exchange is done, its lock still held
    int secondAtLock = 0;    // the second run asks for the lock
    int secondSawFirstDone = -1;
};

Meeting* g_meeting = nullptr;
bool g_first = false;

// A replacement's commit step, and the second run's first step after the lock that
// would tell it whether the first run committed: where the build exchanges names,
// the exchange (the first run's committed once it removes the displaced name);
// otherwise the rename over the output, and the look at the output's name that
// checks the file found before it.
constexpr PlatformCall kCommitStep = kLinuxExtras ? PlatformCall::Exchange : PlatformCall::Rename;
constexpr PlatformCall kSecondStep = kLinuxExtras ? PlatformCall::Exchange : PlatformCall::Stat;

// Where the rename is the commit's last step, the first run has committed once it ran.
void firstRenamed(PlatformCall call, const PlatformCallSubject& /*subject*/, int64_t result,
                  size_t /*count*/)
{
    if (g_first && call == PlatformCall::Rename && result == 0) {
        g_meeting->firstCommitted = 1;
    }
}

bool waitFor(const volatile int& flag)
{
    for (int i = 0; i < 30000 && flag == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag != 0;
}

int meetingHook(PlatformCall call, size_t* /*count*/)
{
    if (g_first && call == kCommitStep && g_meeting->firstInCommit == 0) {
        g_meeting->firstInCommit = 1;
        waitFor(g_meeting->release);
    } else if (g_first && call == PlatformCall::Remove) {
        g_meeting->firstCommitted = 1;
    } else if (!g_first && call == PlatformCall::Lock) {
        g_meeting->secondAtLock = 1;
    } else if (!g_first && call == kSecondStep && g_meeting->secondAtLock == 1 &&
               g_meeting->secondSawFirstDone < 0) {
        g_meeting->secondSawFirstDone = g_meeting->firstCommitted;
    }
    return 0;
}

// Two runs found the same old output. The first is held inside its commit; the
// second converts meanwhile and waits for the folder's lock; only when the first
// has ended does the second exchange, find the first's output where it found the old
// file, and fail with the write-failure text. The first's output stays; nothing is
// left behind.
TEST_F(OutputPlan, CommitsOfRunsInOneFolderComeOneAfterAnother)
{
    void* shared =
        mmap(nullptr, sizeof(Meeting), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    g_meeting = new (shared) Meeting;
    writeFile(out(), kOldBytes);
    const auto body = [this](const std::vector<std::string>& args) {
        return [this, args] {
            platformSetFaultHook(meetingHook);
            if (!kLinuxExtras) {
                platformSetCallRecorder(firstRenamed);
            }
            platformSetUp();
            return callMain(args);
        };
    };
    g_first = true;
    Launch first(body({in(), out()}), {});
    const bool firstHolds = waitFor(g_meeting->firstInCommit);
    g_first = false;
    Launch second(body({in(), out(), "0.01"}), {});
    const bool secondWaits = firstHolds && waitFor(g_meeting->secondAtLock);
    g_meeting->release = 1;
    const RunOutcome a = first.wait();
    const RunOutcome b = second.wait();
    const int sawFirstDone = g_meeting->secondSawFirstDone;
    munmap(shared, sizeof(Meeting));
    g_meeting = nullptr;

    ASSERT_TRUE(firstHolds);
    ASSERT_TRUE(secondWaits);
    EXPECT_EQ(sawFirstDone, 1) << "the second run exchanged while the first was committing";
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, kRefusedStatus);
    EXPECT_EQ(b.err, Transcript(reports()).writeFailed().cause(OwnCause::Replaced).err());
    EXPECT_EQ(readFile(out()), expectedOutput(input()));
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
}

// ---------------------------------------------------------------------------
// A chroot or container without /proc

// Runs a conversion in a mount namespace of its own whose /proc is an empty folder;
// false in ok where the namespace cannot be made (the run is then not made).
RunOutcome convertWithoutProc(const std::vector<std::string>& args, bool& ok)
{
    void* shared =
        mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* made = static_cast<int*>(shared);
    *made = 0;
    const RunOutcome o =
        Launch(
            [&args, made] {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0) {
                    return 99;
                }
                *made = 1;
                platformSetFaultHook(planHook);
                platformSetUp();
                return callMain(args);
            },
            {})
            .wait();
    ok = *made == 1;
    munmap(shared, sizeof(int));
    return o;
}

// With no /proc, the program does what it does with it: a new output, a replaced
// one (which keeps its mode and user. attribute) and the input converted in place
// all convert exactly, with nothing left.
TEST_F(OutputPlan, WithoutProcEveryOutputConverts)
{
    if (!runningAsRoot()) {
        GTEST_SKIP() << "only root can hide /proc in a mount namespace";
    }
    setRules({});
    bool ok = false;
    RunOutcome o = convertWithoutProc({in(), out()}, ok);
    if (!ok) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(out()), expectedOutput(input()));

    writeFile(out(), kOldBytes);
    setPermissions(out(), 0604);
    const bool attribute = setxattr(out().c_str(), "user.take", "3", 1, 0) == 0;
    o = convertWithoutProc({in(), out()}, ok);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(out()), expectedOutput(input()));
    EXPECT_EQ(permissionBits(out()), 0604u);
    if (attribute &&
        !leftOutWithoutLinuxExtras("the user. attribute kept", linux_extra::kAttributes)) {
        char value[8] = {};
        EXPECT_EQ(getxattr(out().c_str(), "user.take", value, sizeof value), 1);
        EXPECT_EQ(value[0], '3');
    }

    const Bytes original = readFile(in());
    o = convertWithoutProc({in(), in()}, ok);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, Transcript().conversion(in(), in(), input()).err());
    EXPECT_EQ(readFile(in()), expectedOutput(input()));
    writeFile(in(), original);
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
}

// ---------------------------------------------------------------------------
// Links followed only where the kernel would follow them

// Sets fs.protected_symlinks for the object's life; false in ok where it cannot be.
struct ProtectedSymlinks {
    ProtectedSymlinks()
    {
        const Bytes old = fileExists(kSetting) ? readFile(kSetting) : Bytes{};
        saved = old.empty() ? '\0' : static_cast<char>(old[0]);
        ok = saved != '\0' && write('1');
    }
    ~ProtectedSymlinks()
    {
        if (ok) {
            write(saved);
        }
    }
    ProtectedSymlinks(const ProtectedSymlinks&) = delete;
    ProtectedSymlinks& operator=(const ProtectedSymlinks&) = delete;

    static bool write(char value)
    {
        const int fd = open(kSetting, O_WRONLY | O_CLOEXEC);
        const bool done = fd >= 0 && ::write(fd, &value, 1) == 1;
        if (fd >= 0) {
            close(fd);
        }
        return done;
    }

    static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";
    char saved = '\0';
    bool ok = false;
};

// A new output in a sticky folder that everyone may write (as /tmp), where another
// user puts a link to a private folder at the output's name, before the run or
// while the run looks the name up: root's run never follows it (the kernel would
// not), and nothing is made in the private folder.
TEST_F(OutputPlan, AnotherUsersLinkInAStickyFolderIsNotFollowed)
{
    if (!runningAsRoot()) {
        GTEST_SKIP() << "only root can give a link to another user and set fs.protected_symlinks";
    }
    const ProtectedSymlinks setting;
    if (!setting.ok) {
        GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
    }
    const std::string shared = dir.file("shared");
    const std::string secret = dir.file("private");
    makeFolder(shared, 01777);
    makeFolder(secret, 0700);
    const std::string out = shared + "/new.wav";
    const std::string planted = "../private/planted.wav";

    // Where in the run the output's name is first looked up and found missing: held
    // (O_PATH) where the build has Linux's calls, else asked with fstatat.
    const PlatformCall lookAt = kLinuxExtras ? PlatformCall::Open : PlatformCall::Stat;
    setRules({});
    RunOutcome o = runWithSeam({in(), out}, planHook);
    ASSERT_EQ(o.status, 0) << o.err;
    const int lookup = firstFailedOf(callLogTrace(), lookAt);
    ASSERT_GT(lookup, 0);

    for (const bool during : {false, true}) {
        SCOPED_TRACE(during ? "planted during the lookup" : "planted before the run");
        unlink(out.c_str());
        setRules(during ? std::vector<Rule>{{lookAt, lookup, 0, Act::PlantLink}}
                        : std::vector<Rule>{});
        std::snprintf(g_plan->staging, kPathRoom, "%s", planted.c_str());
        std::snprintf(g_plan->target, kPathRoom, "%s", out.c_str());
        if (!during) {
            ASSERT_EQ(symlink(planted.c_str(), out.c_str()), 0);
            ASSERT_EQ(lchown(out.c_str(), 65534, 65534), 0);
        }
        o = runWithSeam({in(), out}, planHook);
        if (during) {
            EXPECT_EQ(applied(0), 1);
        }
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.err, Transcript(reports()).writeOpenFailed(out).cause(EACCES).err());
        EXPECT_EQ(directoryEntries(secret), Names{});
    }
}

// ---------------------------------------------------------------------------
// An output folder seen through FUSE

// The output's folder is a bindfs view of another folder. During the run another
// program removes the old output through the real folder and saves a new file under
// its name, which the backing file system may give the freed inode number: the old
// output is held open through the view, so its number is never freed, and the
// other program's save is kept (the write-failure text, status 255).
TEST_F(OutputPlan, ASaveThroughTheBackingFolderOfAFuseViewIsKept)
{
    // Without the exchange, the check of the file found before the rename asks the
    // view, whose cache may still show the old output at its name.
    SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kForceSync);
    if (!runningAsRoot() || !toolAvailable("bindfs")) {
        GTEST_SKIP() << "needs root and bindfs";
    }
    const std::string real = dir.file("real");
    const std::string view = dir.file("view");
    makeFolder(real);
    makeFolder(view);
    if (std::system(("bindfs '" + real + "' '" + view + "' >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "bindfs cannot mount here";
    }
    writeFile(real + "/out.wav", kOldBytes);
    const Bytes theirs = noise(1500, 86);
    const std::string save = dir.put("save.tmp", theirs);
    const RunOutcome o = convert(view + "/out.wav", {{PlatformCall::Exchange, 1, 0, Act::SaveAnew}},
                                 save, real + "/out.wav");
    EXPECT_EQ(applied(0), 1);
    // The view is let go even where a check failed.
    const Bytes now = readFile(real + "/out.wav");
    const Names left = directoryEntries(real);
    std::system(
        ("fusermount -u '" + view + "' >/dev/null 2>&1 || umount -l '" + view + "'").c_str());
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.err, Transcript(reports()).writeFailed().cause(OwnCause::Replaced).err());
    EXPECT_EQ(now, theirs);
    EXPECT_EQ(left, Names{"out.wav"});
}

}  // namespace
