// Other programs changing the run's names at chosen moments: the input saved anew by
// a rename, an old output renamed over or removed, a new output's name taken, the
// input's path swapped for a FIFO; each refused with its one message, with the other
// program's file left as it made it and nothing of the run left behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/cases.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/linux_extras.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

// ---------------------------------------------------------------------------
// The calls of a run, and the one before which the test steps in

// One call the layer was about to make, as the shared call log keeps it, with the
// names it then worked on (the last component of each), where it ran and had names.
using Call = LoggedCall;

// What the test does to the run's folder at its moment.
enum class Meddle {
    RenameOver,  // a file made aside is renamed over the name, as editors save
    Create,      // the name is created and written
    Remove,      // the name is removed
};

// Shared with the forked run, so that what it did comes back to the test.
struct Shared {
    int asked = 0;
    int actAt = 0;  // the 1-based call before which the test steps in; 0: never
    bool acted = false;
    bool forceNamed = false;  // the first creation fails, as without unnamed files
    bool refusedCreate = false;
};

Shared* g_shared = nullptr;

// What the step does, set before each run and inherited by the child.
struct Step {
    Meddle meddle = Meddle::RenameOver;
    std::string staging;  // the file renamed over the target
    std::string target;
    Bytes bytes;  // what a created file holds
};

Step g_step;

void takeStep()
{
    switch (g_step.meddle) {
    case Meddle::RenameOver:
        g_shared->acted = std::rename(g_step.staging.c_str(), g_step.target.c_str()) == 0;
        break;
    case Meddle::Create: {
        const int fd = open(g_step.target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The mode set outright, whatever the umask: the test checks it is kept.
        g_shared->acted = fd >= 0 && fchmod(fd, 0600) == 0 && writeAll(fd, g_step.bytes);
        if (fd >= 0) {
            close(fd);
        }
        break;
    }
    case Meddle::Remove:
        g_shared->acted = unlink(g_step.target.c_str()) == 0;
        break;
    }
}

int hook(PlatformCall call, size_t* /*count*/)
{
    const int at = ++g_shared->asked;
    if (const int refused =
            refuseFirstUnnamed(call, g_shared->forceNamed, g_shared->refusedCreate)) {
        return refused;
    }
    if (at == g_shared->actAt) {
        takeStep();
    }
    return 0;
}

// A run that waits for a writer that never comes is ended by this alarm rather than
// hanging the suite; the run then shows SIGALRM.
constexpr unsigned kGuardSeconds = 60;

// Runs the program on args through the seam, stepping in before call actAt (0:
// never), through a named temporary where named; the calls it made come back.
RunOutcome runStepping(const std::vector<std::string>& args, int actAt, bool named,
                       std::vector<Call>* calls = nullptr)
{
    if (g_shared == nullptr) {
        void* shared = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        g_shared = new (shared) Shared;
    }
    *g_shared = Shared{};
    g_shared->actAt = actAt;
    g_shared->forceNamed = named;
    callLogReset(hook);
    const auto body = [&args] {
        alarm(kGuardSeconds);
        callLogInstall();
        platformSetUp();
        return callMain(args);
    };
    const RunOutcome o = Launch(body, LaunchOptions{}).wait();
    CallTrace trace = callLogTrace();
    if (trace.overflow) {
        throw std::runtime_error("the run made more calls than the record holds");
    }
    if (calls != nullptr) {
        *calls = std::move(trace.calls);
    }
    return o;
}

// The moments a test steps in at, found in the calls of an undisturbed run.
enum class Moment {
    AtTheReopen,        // the second reading's lookup of the input's path
    WhileWriting,       // the first write of the output
    BeforeTheLastLook,  // the last look at the input's path, just before the commit's lock
    AtTheCommit,        // the commit's first link, rename or exchange
    AtTheExchange,      // the exchange of a replacement
};

const char* nameOf(Moment m)
{
    switch (m) {
    case Moment::AtTheReopen:
        return "AtTheReopen";
    case Moment::WhileWriting:
        return "WhileWriting";
    case Moment::BeforeTheLastLook:
        return "BeforeTheLastLook";
    case Moment::AtTheCommit:
        return "AtTheCommit";
    case Moment::AtTheExchange:
        return "AtTheExchange";
    }
    return "";
}

bool isCommit(PlatformCall kind)
{
    return kind == PlatformCall::Link || kind == PlatformCall::Rename ||
           kind == PlatformCall::Exchange;
}

// The 1-based number of the call the moment is, or 0 where the run has no such call.
int callAt(Moment moment, const std::vector<Call>& calls, const std::string& inputName)
{
    int commit = 0;
    for (size_t i = 0; i < calls.size() && commit == 0; ++i) {
        commit = isCommit(calls[i].call) ? static_cast<int>(i) + 1 : 0;
    }
    // The input is looked at last before the commit takes its lock: after the lock
    // come the commit's own looks at the output's name (a replacement that cannot
    // exchange names checks the file found before its rename).
    int lock = 0;
    for (size_t i = 0; i < calls.size() && lock == 0; ++i) {
        lock = calls[i].call == PlatformCall::Lock ? static_cast<int>(i) + 1 : 0;
    }
    const int lastLookBefore = lock != 0 && lock < commit ? lock : commit;
    int opens = 0;
    int lastStat = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        const int number = static_cast<int>(i) + 1;
        switch (moment) {
        case Moment::AtTheReopen:
            if (c.call == PlatformCall::Open && inputName == c.name && ++opens == 2) {
                return number;
            }
            break;
        case Moment::WhileWriting:
            if (c.call == PlatformCall::Write) {
                return number;
            }
            break;
        case Moment::BeforeTheLastLook:
            lastStat = c.call == PlatformCall::Stat && number < lastLookBefore ? number : lastStat;
            break;
        case Moment::AtTheCommit:
            return commit;
        case Moment::AtTheExchange:
            if (c.call == PlatformCall::Exchange) {
                return number;
            }
            break;
        }
    }
    return lastStat;
}

// ---------------------------------------------------------------------------
// The folder of a race

const InputFile& sampleInput()
{
    static const InputFile input = monoInput(22050, 16, noise(2 * 3000, 91));
    return input;
}

const Bytes kOldBytes = noise(700, 92);
const Bytes kOtherBytes = noise(900, 93);

constexpr char kStaging[] = "other.staging";
constexpr char kTakeAttribute[] = "user.sonari3.take";
constexpr mode_t kOtherMode = 0640;

enum class Output { New, Existing, InPlace };

// The run's input, its output where one is there before the run, and the other
// program's file made aside (a plain file with its own mode and attribute, or a
// FIFO).
struct RaceFolder {
    RaceFolder(Output kind, Meddle meddle, bool fifo) : output(kind)
    {
        writeFile(in(), sampleInput().bytes());
        if (output == Output::Existing) {
            writeFile(out(), kOldBytes);
        }
        if (meddle != Meddle::RenameOver) {
            return;
        }
        if (fifo) {
            makeFifo(dir.file(kStaging));
            return;
        }
        writeFile(dir.file(kStaging), kOtherBytes);
        setPermissions(dir.file(kStaging), kOtherMode);
        const Bytes tag = bytesOf("take 4, saved by another program");
        if (setxattr(dir.file(kStaging).c_str(), kTakeAttribute, tag.data(), tag.size(), 0) == 0) {
            attribute = tag;
        } else if (errno != ENOTSUP) {
            throw std::runtime_error(std::string("cannot set an attribute: ") +
                                     std::strerror(errno));
        }
    }
    std::string in() const { return dir.file("in.wav"); }
    std::string out() const { return output == Output::InPlace ? in() : dir.file("out.wav"); }

    Output output;
    TempDir dir;
    // The other file's attribute, where the file system keeps user. attributes.
    std::optional<Bytes> attribute;
};

std::optional<Bytes> attributeOf(const std::string& path)
{
    Bytes value(256);
    const ssize_t got = getxattr(path.c_str(), kTakeAttribute, value.data(), value.size());
    if (got < 0) {
        return std::nullopt;
    }
    value.resize(static_cast<size_t>(got));
    return value;
}

// Runs the conversion twice in fresh folders: undisturbed, to find the moment among
// its calls, then stepping in there. The folder of the second run is f's.
RunOutcome raceAt(const RaceFolder& f, Moment moment, Meddle meddle, const std::string& touched,
                  bool named, bool fifo)
{
    std::vector<Call> calls;
    {
        const RaceFolder quiet(f.output, meddle, fifo);
        const RunOutcome o = runStepping({quiet.in(), quiet.out()}, 0, named, &calls);
        if (o.status != 0) {
            throw std::runtime_error("the undisturbed run failed: " + o.err);
        }
    }
    const int at = callAt(moment, calls, "in.wav");
    if (at == 0) {
        throw std::runtime_error(std::string("the run has no moment ") + nameOf(moment));
    }
    g_step = Step{meddle, f.dir.file(kStaging), f.dir.file(touched), kOtherBytes};
    return runStepping({f.in(), f.out()}, at, named);
}

// ---------------------------------------------------------------------------
// The races

enum class Refusal { InputChanged, WriteFailed };

struct RaceCase {
    const char* name;
    Output output;
    const char* touched;  // the name the other program changes
    Meddle meddle;
    Moment moment;
    Refusal refusal;
    const char* needs = nullptr;  // the Linux call only which tells the change, if any
};

const RaceCase kRaceCases[] = {
    // The input saved anew by a rename leaves the file read under no name: the last
    // look at the input's path finds another file there.
    {"InPlaceInputSavedAnewBeforeTheLastLook", Output::InPlace, "in.wav", Meddle::RenameOver,
     Moment::BeforeTheLastLook, Refusal::InputChanged},
    {"InputSavedAnewBeforeTheLastLookNewOutput", Output::New, "in.wav", Meddle::RenameOver,
     Moment::BeforeTheLastLook, Refusal::InputChanged},
    {"InputSavedAnewBeforeTheLastLookReplacing", Output::Existing, "in.wav", Meddle::RenameOver,
     Moment::BeforeTheLastLook, Refusal::InputChanged},
    {"InputSavedAnewWhileWriting", Output::New, "in.wav", Meddle::RenameOver, Moment::WhileWriting,
     Refusal::InputChanged},
    // After the last look only the exchange can tell: it swaps the newer save back.
    {"InPlaceInputSavedAnewAtTheCommit", Output::InPlace, "in.wav", Meddle::RenameOver,
     Moment::AtTheCommit, Refusal::WriteFailed, linux_extra::kExchange},
    // An old output replaced or removed by someone else is not the file to replace.
    {"OutputRenamedOverWhileWriting", Output::Existing, "out.wav", Meddle::RenameOver,
     Moment::WhileWriting, Refusal::WriteFailed},
    {"OutputRenamedOverAtTheExchange", Output::Existing, "out.wav", Meddle::RenameOver,
     Moment::AtTheExchange, Refusal::WriteFailed, linux_extra::kExchange},
    {"OutputRemovedWhileWriting", Output::Existing, "out.wav", Meddle::Remove, Moment::WhileWriting,
     Refusal::WriteFailed},
    // A new output never takes a name that appeared during the run.
    {"NewOutputNameTakenWhileWriting", Output::New, "out.wav", Meddle::Create, Moment::WhileWriting,
     Refusal::WriteFailed},
    {"NewOutputNameTakenAtTheCommit", Output::New, "out.wav", Meddle::Create, Moment::AtTheCommit,
     Refusal::WriteFailed},
};

class Race : public ::testing::TestWithParam<std::tuple<RaceCase, Temporary>> {};

// Refused with the one message after both reports, status 255; the touched name
// holds what the other program put there (bytes, mode and attribute), or nothing
// where it removed it; every other name is as it was, and nothing else is left.
// The cause line after a write failure: a name taken is the system's answer, a
// removed output the exchange's (without one the program's own check finds it
// gone), another file at the name the program's own finding. A changed input is
// said by its text alone.
ExpectedCause expectedCause(const RaceCase& c)
{
    if (c.refusal == Refusal::InputChanged) {
        return {};
    }
    if (c.meddle == Meddle::Create) {
        return systemError(EEXIST);
    }
    if (c.meddle == Meddle::Remove && kLinuxExtras) {
        return systemError(ENOENT);
    }
    return ownReason(OwnCause::Replaced);
}

TEST_P(Race, RefusedAndTheOtherProgramsFileKept)
{
    noCoreDumps();
    const auto& [c, temporary] = GetParam();
    const bool named = temporary == Temporary::Named;
    if (!named) {
        SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kUnnamedFiles);
    }
    if (c.needs != nullptr) {
        SKIP_WITHOUT_LINUX_EXTRAS(c.needs);
    }
    const RaceFolder f(c.output, c.meddle, false);
    const std::string touched = f.dir.file(c.touched);

    const RunOutcome o = raceAt(f, c.moment, c.meddle, c.touched, named, false);

    ASSERT_TRUE(g_shared->acted) << "the run never reached " << nameOf(c.moment);
    ASSERT_EQ(g_shared->refusedCreate, named && kPlatformUnnamedFiles)
        << "the run never tried an unnamed file";
    Transcript t = Transcript().report(f.in(), sampleInput()).report(f.in(), sampleInput());
    t = c.refusal == Refusal::InputChanged ? t.inputChanged() : t.writeFailed();
    t.cause(expectedCause(c));
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.out, t.out());
    EXPECT_EQ(o.err, t.err());

    std::set<std::string> names{"in.wav"};
    if (c.output == Output::Existing) {
        names.insert("out.wav");
    }
    if (c.meddle == Meddle::Remove) {
        names.erase(c.touched);
    } else {
        names.insert(c.touched);
    }
    EXPECT_EQ(directoryEntries(f.dir.path), Names(names.begin(), names.end()));
    if (c.meddle == Meddle::RenameOver) {
        EXPECT_EQ(readFile(touched), kOtherBytes);
        EXPECT_EQ(permissionBits(touched), kOtherMode);
        if (f.attribute) {
            EXPECT_EQ(attributeOf(touched), f.attribute);
        }
    } else if (c.meddle == Meddle::Create) {
        EXPECT_EQ(readFile(touched), kOtherBytes);
        EXPECT_EQ(permissionBits(touched), mode_t{0600});
    }
    if (std::string(c.touched) != "in.wav") {
        EXPECT_EQ(readFile(f.in()), sampleInput().bytes());
    }
    if (c.output == Output::Existing && std::string(c.touched) != "out.wav") {
        EXPECT_EQ(readFile(f.out()), kOldBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, Race,
                         ::testing::Combine(::testing::ValuesIn(kRaceCases),
                                            ::testing::ValuesIn(kTemporaries)),
                         CaseAndTemporaryName());

// The input's path swapped for a FIFO between the two readings: the second reading
// looks before it opens, so the run is refused with the input-changed text after
// the one report and ends at once, never waiting for a writer; the FIFO stays.
TEST(InputSwappedForAFifo, RefusedWithoutWaitingForAWriter)
{
    noCoreDumps();
    for (const Output output : {Output::New, Output::InPlace}) {
        SCOPED_TRACE(output == Output::New ? "new output" : "in place");
        const RaceFolder f(output, Meddle::RenameOver, true);

        const RunOutcome o =
            raceAt(f, Moment::AtTheReopen, Meddle::RenameOver, "in.wav", false, true);

        ASSERT_TRUE(g_shared->acted) << "the run never read the input a second time";
        EXPECT_NE(o.signal, SIGALRM) << "the run waited on the FIFO until the guard's alarm";
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, kRefusedStatus);
        const Transcript t = Transcript().report(f.in(), sampleInput()).inputChanged();
        EXPECT_EQ(o.out, t.out());
        EXPECT_EQ(o.err, t.err());
        EXPECT_EQ(directoryEntries(f.dir.path), Names{"in.wav"});
        struct stat st {};
        ASSERT_EQ(lstat(f.in().c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
}

}  // namespace
