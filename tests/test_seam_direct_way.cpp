// The direct way, where an existing output in a folder that allows no new file is
// staged in the temporary folder and copied over the old file in place, and the
// commit's lock: a failure at any step of the copy (no room, a read or write
// error, the file moved away or written by another program meanwhile) leaves the
// old output byte for byte, and one that cannot be undone says where the old
// contents are; a lock no one can hold for long; and a filter of system calls that
// kills on calls the program can do without. Through the fault seam, and, where the
// test runs as root, on a real file system with no room for a sparse file's holes.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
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
// What the seam does to a run: rules on calls of one kind, counted from the run's
// start or from the commit's first lock

enum class Act {
    None,
    Short,     // the transfer is cut to half of what was asked
    MoveAway,  // the output is renamed to its backup name just before the call
    Append,    // another program appends to the output just before the call
    Pause,     // the run waits just before the call until the test lets it go on
};

struct Rule {
    PlatformCall call = PlatformCall::Allocate;
    int nth = 0;            // the 1-based call of that kind the rule is for
    bool inCommit = false;  // nth counts from the commit's first lock on
    bool onward = false;    // the rule holds for the nth call and every one after it
    int error = 0;          // the error the call fails with; 0 lets it run
    Act act = Act::None;
};

constexpr int kMaxRules = 8;
constexpr int kKinds = 64;
constexpr size_t kPathRoom = 512;

// Shared with the forked run, so that what it did comes back to the test.
struct Plan {
    Rule rules[kMaxRules];
    int ruleCount = 0;
    int seen[kKinds] = {};
    int inCommit[kKinds] = {};
    bool committing = false;
    int applied[kMaxRules] = {};
    volatile int paused = 0;
    volatile int release = 0;
    char target[kPathRoom] = {};
    char aside[kPathRoom] = {};
};

Plan* g_plan = nullptr;

constexpr size_t kAppended = size_t{1} << 20;

void append(const char* path)
{
    const int fd = open(path, O_WRONLY | O_APPEND);
    if (fd >= 0) {
        writeAll(fd, noise(kAppended, 95));
        close(fd);
    }
}

bool waitFor(const volatile int& flag, int milliseconds = 30000)
{
    for (int i = 0; i < milliseconds && flag == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag != 0;
}

int planHook(PlatformCall call, size_t* count)
{
    const auto kind = static_cast<int>(call);
    g_plan->committing = g_plan->committing || call == PlatformCall::Lock;
    const int n = ++g_plan->seen[kind];
    const int c = g_plan->committing ? ++g_plan->inCommit[kind] : 0;
    int error = 0;
    for (int r = 0; r < g_plan->ruleCount; ++r) {
        const Rule& rule = g_plan->rules[r];
        const int at = rule.inCommit ? c : n;
        if (rule.call != call || at == 0 || (rule.onward ? at < rule.nth : at != rule.nth)) {
            continue;
        }
        ++g_plan->applied[r];
        switch (rule.act) {
        case Act::None:
            break;
        case Act::Short:
            if (count != nullptr && *count > 1) {
                *count /= 2;
            }
            break;
        case Act::MoveAway:
            std::rename(g_plan->target, g_plan->aside);
            break;
        case Act::Append:
            append(g_plan->target);
            break;
        case Act::Pause:
            g_plan->paused = 1;
            waitFor(g_plan->release);
            break;
        }
        error = error != 0 ? error : rule.error;
    }
    return error;
}

Plan* sharedPlan()
{
    void* shared =
        mmap(nullptr, sizeof(Plan), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return shared == MAP_FAILED ? nullptr : new (shared) Plan;
}

// Every creation in the output's folder refused for want of permission: the
// unnamed file, where the build makes them, then the named one. The scratch files
// in the temporary folder, made after them, are not refused.
const std::vector<Rule> kNoCreation = [] {
    std::vector<Rule> rules;
    for (int n = 1; n <= kOutputFolderCreations; ++n) {
        rules.push_back({PlatformCall::Create, n, false, false, EACCES});
    }
    return rules;
}();

std::vector<Rule> noCreationAnd(const std::vector<Rule>& more)
{
    std::vector<Rule> rules = kNoCreation;
    rules.insert(rules.end(), more.begin(), more.end());
    return rules;
}

constexpr size_t kBlock = size_t{1} << 20;

size_t blocksOf(size_t bytes)
{
    return (bytes + kBlock - 1) / kBlock;
}

// The run's temporary folder is one of the test's own, so that what a run leaves
// there can be seen.
class ScratchFolder {
   public:
    ScratchFolder()
    {
        const char* was = std::getenv("TMPDIR");
        saved_ = was != nullptr ? was : "";
        hadOne_ = was != nullptr;
        setenv("TMPDIR", dir.path.c_str(), 1);
    }
    ~ScratchFolder()
    {
        if (hadOne_) {
            setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // The names the program left there (the tests' own folders aside).
    Names left() const
    {
        Names names;
        for (const std::string& name : directoryEntries(dir.path)) {
            if (name.rfind(".sonari3-", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    TempDir dir;

   private:
    std::string saved_;
    bool hadOne_ = false;
};

class DirectWay : public ::testing::Test {
   protected:
    void SetUp() override
    {
        noCoreDumps();
        g_plan = sharedPlan();
        ASSERT_NE(g_plan, nullptr);
        writeFile(in(), input().bytes());
    }
    void TearDown() override
    {
        munmap(g_plan, sizeof(Plan));
        g_plan = nullptr;
    }

    RunOutcome convert(const std::vector<Rule>& rules,
                       const std::vector<std::string>& parameters = {})
    {
        *g_plan = Plan{};
        for (const Rule& rule : rules) {
            g_plan->rules[g_plan->ruleCount++] = rule;
        }
        std::snprintf(g_plan->target, kPathRoom, "%s", out().c_str());
        std::snprintf(g_plan->aside, kPathRoom, "%s", aside().c_str());
        return runWithSeam(conversionArguments(in(), out(), parameters), planHook);
    }

    int applied(int rule) const { return g_plan->applied[rule]; }
    int seenInCommit(PlatformCall call) const { return g_plan->inCommit[static_cast<int>(call)]; }

    // 1.25 MiB of samples: an output of three blocks and a few bytes.
    static const InputFile& input()
    {
        static const InputFile mono = monoInput(22050, 16, noise(5 * 256 * 1024, 91));
        return mono;
    }
    static size_t outputSize() { return expectedOutput(input()).size(); }

    std::string in() const { return dir.file("in.wav"); }
    std::string out() const { return dir.file("out.wav"); }
    std::string aside() const { return dir.file("out.bak"); }

    Transcript reports() const { return Transcript().report(in(), input()).report(in(), input()); }

    TempDir dir;
    ScratchFolder scratch;  // made after dir, which is not to be in it
};

// An old output of 2.5 MiB, shorter than the new one, and one of 5 MiB, longer.
const Bytes& shorterOld()
{
    static const Bytes old = noise(5 * 512 * 1024, 92);
    return old;
}

const Bytes& longerOld()
{
    static const Bytes old = noise(5 * 1024 * 1024, 93);
    return old;
}

// ---------------------------------------------------------------------------
// Every step of the copy fails in turn: the old output stays byte for byte

// Where a failure falls: the writes of the commit are first the copy of the old
// contents (one a block), then the output's blocks, then the cut to its length.
struct StepFailure {
    const char* name;
    std::vector<Rule> (*rules)(size_t oldBlocks, size_t newBlocks);
    bool openText;        // the run says the output could not be opened (nothing was touched)
    ExpectedCause cause;  // the line after the text
    const char* needs = nullptr;  // the Linux call the case needs, if any
};

Rule inCommit(PlatformCall call, int nth, int error, Act act = Act::None)
{
    Rule rule;
    rule.call = call;
    rule.nth = nth;
    rule.inCommit = true;
    rule.error = error;
    rule.act = act;
    return rule;
}

int nth(size_t n)
{
    return static_cast<int>(n);
}

const StepFailure kStepFailures[] = {
    {"NoRoomForTheCopyOfTheOldContents",
     [](size_t, size_t) { return std::vector<Rule>{inCommit(PlatformCall::Write, 2, ENOSPC)}; },
     true, systemError(ENOSPC)},
    {"ReadErrorInTheOldOutput",
     [](size_t, size_t) { return std::vector<Rule>{inCommit(PlatformCall::Read, 2, EIO)}; }, true,
     systemError(EIO)},
    {"NoRoomToReserve",
     [](size_t, size_t) { return std::vector<Rule>{inCommit(PlatformCall::Reserve, 1, ENOSPC)}; },
     false, systemError(ENOSPC), linux_extra::kReserve},
    {"NoRoomAtTheFirstBlock",
     [](size_t o, size_t) {
         return std::vector<Rule>{inCommit(PlatformCall::Write, nth(o + 1), ENOSPC)};
     },
     false, systemError(ENOSPC)},
    {"NoRoomAtTheLastBlock",
     [](size_t o, size_t n) {
         return std::vector<Rule>{inCommit(PlatformCall::Write, nth(o + n), ENOSPC)};
     },
     false, systemError(ENOSPC)},
    {"HalfABlockWrittenThenNoRoom",
     [](size_t o, size_t) {
         return std::vector<Rule>{inCommit(PlatformCall::Write, nth(o + 2), 0, Act::Short),
                                  inCommit(PlatformCall::Write, nth(o + 3), ENOSPC)};
     },
     false, systemError(ENOSPC)},
    {"NoReservationAndNoRoom",
     [](size_t o, size_t) {
         // The portable build reserves nothing: there the copy always goes on so.
         const Rule full = inCommit(PlatformCall::Write, nth(o + 2), ENOSPC);
         return kLinuxExtras
                    ? std::vector<Rule>{inCommit(PlatformCall::Reserve, 1, EOPNOTSUPP), full}
                    : std::vector<Rule>{full};
     },
     false, systemError(ENOSPC)},
    {"ReadErrorInTheStagedOutput",
     [](size_t o, size_t) {
         return std::vector<Rule>{inCommit(PlatformCall::Read, nth(o + 2), EIO)};
     },
     false, systemError(EIO)},
    {"TheCutFails",
     [](size_t o, size_t n) {
         return std::vector<Rule>{inCommit(PlatformCall::Write, nth(o + n + 1), EIO)};
     },
     false, systemError(EIO)},
    {"TheSyncFails",
     [](size_t, size_t) { return std::vector<Rule>{inCommit(PlatformCall::Sync, 1, EIO)}; }, false,
     systemError(EIO)},
    {"MovedAwayBetweenBlocks",
     [](size_t o, size_t) {
         return std::vector<Rule>{inCommit(PlatformCall::Write, nth(o + 2), 0, Act::MoveAway)};
     },
     false, ownReason(OwnCause::Replaced)},
    {"MovedAwayAtTheSync",
     [](size_t, size_t) {
         return std::vector<Rule>{inCommit(PlatformCall::Sync, 1, 0, Act::MoveAway)};
     },
     false, ownReason(OwnCause::Replaced)},
    {"AppendedToDuringTheCopy",
     [](size_t o, size_t) {
         return std::vector<Rule>{inCommit(PlatformCall::Write, nth(o + 2), 0, Act::Append)};
     },
     false, ownReason(OwnCause::Changed)},
    {"AppendedToAtTheSync",
     [](size_t, size_t) {
         return std::vector<Rule>{inCommit(PlatformCall::Sync, 1, 0, Act::Append)};
     },
     false, ownReason(OwnCause::Changed)},
};

class StepFails : public DirectWay, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(StepFails, TheOldOutputStaysByteForByte)
{
    const StepFailure& c = GetParam();
    if (c.needs != nullptr) {
        SKIP_WITHOUT_LINUX_EXTRAS(c.needs);
    }
    for (const Bytes* old : {&shorterOld(), &longerOld()}) {
        SCOPED_TRACE(old == &shorterOld() ? "old output shorter" : "old output longer");
        unlink(aside().c_str());
        writeFile(out(), *old);
        const std::vector<Rule> more = c.rules(blocksOf(old->size()), blocksOf(outputSize()));
        const RunOutcome o = convert(noCreationAnd(more));
        for (size_t r = 0; r < more.size(); ++r) {
            EXPECT_EQ(applied(static_cast<int>(kNoCreation.size() + r)), 1) << "rule " << r;
        }
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.out, reports().out());
        Transcript t(reports());
        EXPECT_EQ(o.err,
                  (c.openText ? t.writeOpenFailed(out()) : t.writeFailed()).cause(c.cause).err());
        const bool moved = fileExists(aside());
        EXPECT_EQ(readFile(moved ? aside() : out()), *old);
        EXPECT_EQ(directoryEntries(dir.path),
                  moved ? (Names{"in.wav", "out.bak"}) : (Names{"in.wav", "out.wav"}));
        EXPECT_EQ(scratch.left(), Names{});
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, StepFails, ::testing::ValuesIn(kStepFailures), CaseName());

// The same copy with nothing failing: the output in place, as long as the new one,
// synced after its cut, whether the old one was shorter or longer; every block
// checked against the path first.
TEST_F(DirectWay, ACopyThatWorksLeavesExactlyTheOutput)
{
    for (const Bytes* old : {&shorterOld(), &longerOld()}) {
        writeFile(out(), *old);
        const RunOutcome o = convert(kNoCreation);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, Transcript().conversion(in(), out(), input()).err());
        EXPECT_EQ(readFile(out()), expectedOutput(input()));
        // Room is reserved once, where the build can reserve (fallocate).
        EXPECT_EQ(seenInCommit(PlatformCall::Reserve), kLinuxExtras ? 1 : 0);
        EXPECT_EQ(seenInCommit(PlatformCall::Write),
                  nth(blocksOf(old->size()) + blocksOf(outputSize()) + 1));
        EXPECT_EQ(seenInCommit(PlatformCall::Sync), 1);
        EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
        EXPECT_EQ(scratch.left(), Names{});
    }
}

// The old contents cannot be written back: the copy that holds them is kept in the
// temporary folder, linked there where the system can, else copied into a new file,
// and the console says where. The output is as the failed copy left it.
TEST_F(DirectWay, AFailedRollbackSaysWhereTheOldContentsAre)
{
    const Bytes& old = shorterOld();
    const int first = nth(blocksOf(old.size()) + 2);
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "the copy linked" : "the copy copied");
        if (linked && leftOutWithoutLinuxExtras("the copy linked", linux_extra::kUnnamedLink)) {
            continue;
        }
        for (const std::string& name : scratch.left()) {
            unlink(scratch.dir.file(name).c_str());
        }
        writeFile(out(), old);
        Rule rollback = inCommit(PlatformCall::Write, first + 1, EIO);
        rollback.onward = true;
        std::vector<Rule> rules{inCommit(PlatformCall::Write, first, ENOSPC), rollback};
        if (!linked) {
            // Only the first write back fails: the new file's own writes go through.
            rules[1].onward = false;
            rules.push_back(inCommit(PlatformCall::Link, 1, EPERM));
        }
        const RunOutcome o = convert(noCreationAnd(rules));
        EXPECT_EQ(o.status, kRefusedStatus);
        const Names kept = scratch.left();
        ASSERT_EQ(kept.size(), 1u) << o.err;
        EXPECT_EQ(readFile(scratch.dir.file(kept[0])), old);
        EXPECT_EQ(o.err, Transcript(reports())
                             .writeFailed()
                             .cause(ENOSPC)
                             .oldKept(out(), scratch.dir.file(kept[0]))
                             .err());
        EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
    }
}

// Another program writes the old output while its contents are being saved: nothing
// of it is touched, and the other program's bytes stay.
TEST_F(DirectWay, AnOutputWrittenWhileItIsSavedIsLeftAlone)
{
    writeFile(out(), shorterOld());
    const RunOutcome o = convert(noCreationAnd({inCommit(PlatformCall::Read, 1, 0, Act::Append)}));
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.err, Transcript(reports()).writeFailed().cause(OwnCause::Changed).err());
    const Bytes now = readFile(out());
    ASSERT_EQ(now.size(), shorterOld().size() + kAppended);
    EXPECT_TRUE(std::equal(shorterOld().begin(), shorterOld().end(), now.begin()));
    EXPECT_EQ(seenInCommit(PlatformCall::Reserve), 0) << "the copy went on";
    EXPECT_EQ(scratch.left(), Names{});
}

// ---------------------------------------------------------------------------
// Locks: a copy locks only the file it writes, and no lock holds a run for long

// A run that converts into out with the given parameters, in a forked copy of the
// test, pausing where rules say; the rules of the second run are its own.
RunOutcome runAlone(const std::vector<std::string>& args, PlatformFaultHook hook)
{
    return Launch(
               [&args, hook] {
                   platformSetFaultHook(hook);
                   platformSetUp();
                   return callMain(args);
               },
               {})
        .wait();
}

int refuseCreation(PlatformCall call, size_t* /*count*/)
{
    static int creates = 0;
    return call == PlatformCall::Create && ++creates <= kOutputFolderCreations ? EACCES : 0;
}

int noFaults(PlatformCall /*call*/, size_t* /*count*/)
{
    return 0;
}

// The first run's copy is slow (held inside it): a second run over the same file
// waits at most the bound and is refused, leaving the first's conversion, which says
// 0; a run into another file of the same folder converts meanwhile.
TEST_F(DirectWay, ACopyHoldsUpOnlyRunsWritingTheSameFile)
{
    writeFile(out(), shorterOld());
    *g_plan = Plan{};
    g_plan->rules[g_plan->ruleCount++] =
        inCommit(PlatformCall::Write, nth(blocksOf(shorterOld().size()) + 1), 0, Act::Pause);
    for (const Rule& rule : kNoCreation) {
        g_plan->rules[g_plan->ruleCount++] = rule;
    }
    const std::vector<std::string> firstArgs{in(), out()};
    Launch first(
        [&firstArgs] {
            platformSetFaultHook(planHook);
            platformSetUp();
            return callMain(firstArgs);
        },
        {});
    ASSERT_TRUE(waitFor(g_plan->paused)) << "the first run never reached its copy";

    const std::string other = dir.file("other.wav");
    const RunOutcome beside = runAlone({in(), other, "0.01"}, noFaults);
    const RunOutcome second = runAlone({in(), out(), "0.01"}, refuseCreation);
    const bool stillPaused = first.running();
    g_plan->release = 1;
    const RunOutcome a = first.wait();

    EXPECT_TRUE(stillPaused);
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(readFile(other), expectedOutput(input(), 0.01f));
    EXPECT_EQ(second.status, kRefusedStatus);
    EXPECT_EQ(second.err, Transcript(reports()).writeFailed().cause(OwnCause::LockBusy).err());
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(readFile(out()), expectedOutput(input()));
    EXPECT_EQ(scratch.left(), Names{});
}

// Holds an exclusive flock on path from another process, as another user where the
// test runs as root, until the object goes.
class HeldLock {
   public:
    explicit HeldLock(const std::string& path)
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            constexpr uid_t kNobody = 65534;
            if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                _exit(1);
            }
            const int fd = open(path.c_str(), O_RDONLY);
            const char held = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (write(ready[1], &held, 1) != 1) {
                _exit(1);
            }
            pause();
            _exit(0);
        }
        close(ready[1]);
        char held = 'n';
        held_ = read(ready[0], &held, 1) == 1 && held == 'y';
        close(ready[0]);
    }
    ~HeldLock()
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const { return held_; }

   private:
    pid_t child_ = -1;
    bool held_ = false;
};

// Another user who may only read the output's folder locks it (`flock DIR sleep`),
// or another holds the file a copy writes: the run gives up after the bound with
// the write-failure text, the old output as it was and nothing left; let go during
// the wait, the run converts.
TEST_F(DirectWay, ALockHeldByAnotherUserHoldsNoRunForLong)
{
    setPermissions(dir.path, 0755);
    setPermissions(scratch.dir.path, 0777);
    const struct {
        const char* name;
        std::string locked;
        std::vector<Rule> rules;
    } cases[] = {
        {"TheFolderOfAReplacement", dir.path, {}},
        {"TheFileOfACopy", out(), kNoCreation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(out(), shorterOld());
        setPermissions(out(), 0644);
        const HeldLock other(c.locked);
        ASSERT_TRUE(other.held());
        const auto start = std::chrono::steady_clock::now();
        const RunOutcome o = convert(c.rules);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.err, Transcript(reports()).writeFailed().cause(OwnCause::LockBusy).err());
        EXPECT_GT(seenInCommit(PlatformCall::Lock), 2) << "the lock was not tried again";
        // Not a measure of speed: a run that waited for the other user would take as
        // long as the test (the lock is never let go).
        EXPECT_LT(waited, std::chrono::seconds(60));
        EXPECT_EQ(readFile(out()), shorterOld());
        EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
        EXPECT_EQ(scratch.left(), Names{});
    }
    // Let go after a moment: the waiting run takes the lock and converts.
    writeFile(out(), shorterOld());
    auto other = std::make_unique<HeldLock>(dir.path);
    ASSERT_TRUE(other->held());
    std::thread letGo([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.reset();
    });
    const RunOutcome o = convert({});
    letGo.join();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(out()), expectedOutput(input()));
}

// A lock the system keeps refusing as held, through the seam: refused after the
// bound, nothing changed, nothing left, for each way of writing an output.
TEST_F(DirectWay, ALockThatStaysBusyRefusesTheRun)
{
    // The first rule of each case.
    const Rule busy{PlatformCall::Lock, 1, false, true, EWOULDBLOCK};
    const struct {
        const char* name;
        bool existing;
        std::vector<Rule> rules;
    } cases[] = {
        {"NewOutput", false, {busy}},
        {"Replacement", true, {busy}},
        {"NamedTemporary", true, {busy, {PlatformCall::Create, 1, false, false, EOPNOTSUPP}}},
        {"Copy", true,
         [&busy] {
             std::vector<Rule> rules{busy};
             rules.insert(rules.end(), kNoCreation.begin(), kNoCreation.end());
             return rules;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Where the build makes no unnamed files, the replacement above is already
        // written through a named temporary.
        if (std::string(c.name) == "NamedTemporary" &&
            leftOutWithoutLinuxExtras(c.name, linux_extra::kUnnamedFiles)) {
            continue;
        }
        unlink(out().c_str());
        if (c.existing) {
            writeFile(out(), shorterOld());
        }
        const RunOutcome o = convert(c.rules);
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.err, Transcript(reports()).writeFailed().cause(OwnCause::LockBusy).err());
        EXPECT_GT(applied(0), 2);
        if (c.existing) {
            EXPECT_EQ(readFile(out()), shorterOld());
        }
        EXPECT_EQ(directoryEntries(dir.path),
                  c.existing ? (Names{"in.wav", "out.wav"}) : Names{"in.wav"});
        EXPECT_EQ(scratch.left(), Names{});
    }
}

// ---------------------------------------------------------------------------
// A filter of system calls that kills the process on calls it does not list

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// Puts in force, for this process and what it starts, a filter that kills it on
// any of calls: an allow-list that does not list them.
bool killOn(std::initializer_list<long> calls)
{
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const long call : calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

int g_createsRefused = 0;

int refuseFirstCreates(PlatformCall call, size_t* /*count*/)
{
    static int creates = 0;
    return call == PlatformCall::Create && ++creates <= g_createsRefused ? EACCES : 0;
}

// Under a filter that kills on io_uring, faccessat2 and sync_file_range, each way of
// writing an output converts as without it, and leaves nothing behind: the program
// makes none of those calls where a filter is in force.
TEST_F(DirectWay, AFilterThatKillsOnOptionalCallsKillsNoRun)
{
    if (kAuditArch == 0) {
        GTEST_SKIP() << "no filter written for this processor";
    }
    // Large enough that a replacement is sent to disk in steps while it is written.
    const InputFile large = monoInput(44100, 16, noise(17 << 20, 96));
    writeFile(in(), large.bytes());
    const struct {
        const char* name;
        bool existing;
        int createsRefused;
    } cases[] = {
        {"NewOutput", false, 0},
        {"Replacement", true, 0},
        {"NamedTemporary", true, 1},
        {"Copy", true, kOutputFolderCreations},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whether an existing output may be written is asked with faccessat, which the
        // C library on Linux makes as faccessat2: only the build with Linux's calls
        // asks whether a filter is in force first.
        if (c.existing && leftOutWithoutLinuxExtras(c.name, linux_extra::kFilterCheck)) {
            continue;
        }
        unlink(out().c_str());
        if (c.existing) {
            writeFile(out(), shorterOld());
        }
        g_createsRefused = c.createsRefused;
        const std::vector<std::string> args{in(), out()};
        const RunOutcome o =
            Launch(
                [&args] {
                    if (!killOn({SYS_io_uring_setup, SYS_io_uring_register, SYS_io_uring_enter,
                                 SYS_faccessat2, SYS_sync_file_range})) {
                        return 99;
                    }
                    platformSetFaultHook(refuseFirstCreates);
                    platformSetUp();
                    return callMain(args);
                },
                {})
                .wait();
        EXPECT_EQ(o.signal, 0) << "killed by signal " << o.signal;
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(out()), expectedOutput(large));
        EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
        EXPECT_EQ(scratch.left(), Names{});
    }
}

// ---------------------------------------------------------------------------
// A real file system with room for the new output but not for an old sparse
// output's holes (root only: it mounts a size-limited tmpfs)

// A tmpfs of the given size mounted in a fresh folder, in a mount namespace of the
// test's own process.
class SmallTmpfs {
   public:
    explicit SmallTmpfs(size_t bytes)
    {
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallTmpfs()
    {
        if (mounted_) {
            for (const std::string& name : directoryEntries(dir.path)) {
                unlink(dir.file(name).c_str());
            }
            umount(dir.path.c_str());
        }
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

    TempDir dir;

   private:
    bool mounted_ = false;
};

int64_t blocksOfFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) : -1;
}

// A sparse old output whose holes the file system has no room to fill: with
// fallocate the reservation fails before any byte is written and adds no block;
// where fallocate is refused, the copy meets the full disk and the old bytes are
// written back. Either way the old output stays byte for byte.
TEST_F(DirectWay, ASparseOldOutputOnAFullFileSystemStays)
{
    if (!runningAsRoot()) {
        GTEST_SKIP() << "mounting a size-limited tmpfs needs root";
    }
    const struct {
        const char* name;
        uint64_t oldSize;  // the old output's length; data at its start and its end
        size_t head;
        size_t tail;
        size_t inputData;  // the input's sample bytes: the new output is twice that
    } shapes[] = {
        {"TwentyMiBHoldingAHundredKiB", 20 << 20, 100 << 10, 0, 512 << 10},
        {"HolesBelowTheEndOfAShorterOld", 400 << 10, 64 << 10, 16 << 10, 300 << 10},
    };
    for (const auto& shape : shapes) {
        for (const bool reserves : {true, false}) {
            SCOPED_TRACE(std::string(shape.name) + (reserves ? ", fallocate" : ", no fallocate"));
            if (reserves && leftOutWithoutLinuxExtras(std::string(shape.name) + ", fallocate",
                                                      linux_extra::kReserve)) {
                continue;
            }
            // Room for the data already there and for half a MiB more: more than
            // the part of the new output past the old end, less than the holes.
            SmallTmpfs fs(shape.head + shape.tail + (512 << 10));
            if (!fs.mounted()) {
                GTEST_SKIP() << "tmpfs cannot be mounted here";
            }
            const InputFile mono = monoInput(22050, 16, noise(shape.inputData, 97));
            const std::string input = dir.put("sparse-in.wav", mono.bytes());
            const std::string output = fs.dir.file("out.wav");
            std::vector<std::pair<uint64_t, Bytes>> pieces{{0, noise(shape.head, 98)}};
            if (shape.tail > 0) {
                pieces.emplace_back(shape.oldSize - shape.tail, noise(shape.tail, 99));
            }
            writeSparseFile(output, pieces, shape.oldSize);
            const Bytes old = readFile(output);
            const int64_t blocks = blocksOfFile(output);
            std::vector<Rule> rules = kNoCreation;
            if (!reserves) {
                rules.push_back(inCommit(PlatformCall::Reserve, 1, EOPNOTSUPP));
            }
            *g_plan = Plan{};
            for (const Rule& rule : rules) {
                g_plan->rules[g_plan->ruleCount++] = rule;
            }
            const RunOutcome o = runWithSeam({input, output}, planHook);
            EXPECT_EQ(o.status, kRefusedStatus) << o.err;
            const Transcript reports = Transcript().report(input, mono).report(input, mono);
            EXPECT_EQ(o.err, Transcript(reports).writeFailed().cause(ENOSPC).err());
            EXPECT_TRUE(readFile(output) == old) << "the old output changed";
            if (reserves) {
                EXPECT_EQ(blocksOfFile(output), blocks) << "blocks were added";
            }
            EXPECT_EQ(directoryEntries(fs.dir.path), Names{"out.wav"});
            EXPECT_EQ(scratch.left(), Names{});
            unlink(input.c_str());
        }
    }
}

}  // namespace
