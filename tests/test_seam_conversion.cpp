// Whole conversions interrupted, or given an input that changes, at chosen moments:
// while the input's data is read, while the output is written, while it is synced,
// at the link, rename or exchange that puts it in place (through the unnamed and
// the named temporary file). The moments are hit exactly through the platform
// layer's seam.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/expected_text.h"
#include "support/files.h"
#include "support/linux_extras.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

// Reads of at least this many bytes are the conversion's block reads; the readings
// of the chunk list read less at a time.
constexpr size_t kBlockRead = size_t{128} << 10;

// What the hook does, and when: at the nth call of a kind (counting only reads of
// a block, for reads).
enum class Action { Raise, Truncate, Fail };

struct Moment {
    const char* name;
    PlatformCall call;  // Link stands for the commit's first link or rename
    int nth;
};

const Moment kMoments[] = {
    {"WhileReadingTheData", PlatformCall::Read, 2},
    {"WhileWriting", PlatformCall::Write, 2},
    {"WhileSyncing", PlatformCall::Sync, 1},
    {"AtTheCommit", PlatformCall::Link, 1},
    // A replacement's exchange: after the link of an unnamed output to a hidden name.
    {"AtTheExchange", PlatformCall::Exchange, 1},
};

bool isCommit(PlatformCall call)
{
    return call == PlatformCall::Link || call == PlatformCall::Rename ||
           call == PlatformCall::Exchange;
}

// True for the moments from which every signal is held.
bool fromTheCommit(const Moment& moment)
{
    return moment.call == PlatformCall::Link || moment.call == PlatformCall::Exchange;
}

// The hook's settings, set before each run and inherited by the child.
Moment g_moment{};
Action g_action = Action::Raise;
int g_signal = 0;
std::string g_input;
int g_seen = 0;
bool g_forceNamed = false;    // the first creation fails, as without unnamed files
bool g_afterTheCall = false;  // the signal comes once the moment's call has run

// What the child saw, back through memory both share.
struct Seen {
    bool moment = false;  // the moment's call came
    bool refusedCreate = false;
};

Seen* g_seenShared = nullptr;

bool atTheMoment(PlatformCall call, size_t* count)
{
    const bool match = g_moment.call == PlatformCall::Link ? isCommit(call) : call == g_moment.call;
    return match && (call != PlatformCall::Read || (count != nullptr && *count >= kBlockRead)) &&
           ++g_seen == g_moment.nth;
}

int momentHook(PlatformCall call, size_t* count)
{
    if (const int refused = refuseFirstUnnamed(call, g_forceNamed, g_seenShared->refusedCreate)) {
        return refused;
    }
    if (!atTheMoment(call, count)) {
        return 0;
    }
    g_seenShared->moment = true;
    switch (g_action) {
    case Action::Raise:
        if (!g_afterTheCall) {
            raise(g_signal);
        }
        return 0;
    case Action::Truncate: {
        // The input loses most of its data; this read then finds the end early.
        std::error_code ec;
        std::filesystem::resize_file(g_input, 1000, ec);
        return ec ? EBADF : 0;
    }
    case Action::Fail:
        return EIO;
    }
    return 0;
}

// Told through the call log after each call that ran, just after the hook was asked
// about it: once the moment's own call is done, the signal of a run that waits for it
// is raised.
void afterCall(const LoggedCall& /*call*/)
{
    if (g_afterTheCall && g_seenShared->moment && g_signal != 0) {
        const int signalNumber = g_signal;
        g_signal = 0;
        raise(signalNumber);
    }
}

// How a run is made: through the named temporary, and with the signal raised once
// the moment's call has run rather than just before it.
struct RunWay {
    bool named = false;
    bool afterTheCall = false;
};

RunOutcome runAt(const Moment& moment, Action action, const std::vector<std::string>& args,
                 int signalNumber = 0, RunWay way = {})
{
    if (g_seenShared == nullptr) {
        void* shared =
            mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        g_seenShared = new (shared) Seen;
    }
    *g_seenShared = Seen{};
    g_moment = moment;
    g_action = action;
    g_signal = signalNumber;
    g_seen = 0;
    g_input = args.at(0);
    g_forceNamed = way.named;
    g_afterTheCall = way.afterTheCall;
    return runWithSeam(args, momentHook, {}, way.afterTheCall ? afterCall : nullptr);
}

// An input of several blocks: 16-bit, 600,000 frames.
InputFile largeInput()
{
    InputFile input = monoInput(44100, 16, noise(1200 * 1000, 31));
    input.after.push_back(chunk("LIST", noise(26, 32)));
    return input;
}

enum class Output { New, Existing, InPlace };

struct Scenario {
    const char* name;
    Output output;
};

const Scenario kScenarios[] = {
    {"NewOutput", Output::New},
    {"ExistingOutput", Output::Existing},
    {"InPlace", Output::InPlace},
};

// A folder with the input, and an old output where the scenario has one.
struct RunFolder {
    explicit RunFolder(const Scenario& s) : scenario(s)
    {
        writeFile(in(), input.bytes());
        if (s.output == Output::Existing) {
            writeFile(out(), old);
        }
    }
    std::string in() const { return dir.file("in.wav"); }
    std::string out() const
    {
        return scenario.output == Output::InPlace ? in() : dir.file("out.wav");
    }
    // The names the folder must hold when the output was not (or not yet) made.
    Names untouched() const
    {
        return scenario.output == Output::Existing ? Names{"in.wav", "out.wav"} : Names{"in.wav"};
    }
    // What the output path holds before the run.
    Bytes before() const { return scenario.output == Output::InPlace ? input.bytes() : old; }

    Scenario scenario;
    TempDir dir;
    InputFile input = largeInput();
    Bytes old = noise(500, 33);
};

// The signals that end a run: every one a user or the system sends on purpose,
// STKFLT and the real-time signals at both ends of their range among them.
// QUIT and XCPU would also dump core; the tests keep cores off.
const int kEndingSignals[] = {SIGHUP,    SIGINT,   SIGQUIT,      SIGTERM,      SIGALRM, SIGUSR1,
                              SIGUSR2,   SIGXCPU,  SIGVTALRM,    SIGPROF,      SIGIO,   SIGPWR,
                              SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX};

// The signals the program leaves to their default action (and the sanitizers) until
// the commit, which holds them like any other.
const int kFaultSignals[] = {SIGTRAP, SIGSYS};

// Whether a scenario has the moment: a new output is not synced, and is put in
// place by a link or rename, never an exchange; only Linux exchanges two names (the
// portable build renames over the old output, the moment AtTheCommit).
bool hasMoment(const Scenario& scenario, const Moment& moment)
{
    if (moment.call == PlatformCall::Exchange && scenario.output != Output::New &&
        leftOutWithoutLinuxExtras(std::string(scenario.name) + ", " + moment.name,
                                  linux_extra::kExchange)) {
        return false;
    }
    return scenario.output != Output::New ||
           (moment.call != PlatformCall::Sync && moment.call != PlatformCall::Exchange);
}

// The names a folder holds, less the one hidden temporary file that SIGKILL leaves
// where the output is written under a hidden name from the start (no unnamed files:
// no handler runs to remove it).
Names withoutKilledTemporary(Names names, int signalNumber)
{
    if (signalNumber != SIGKILL || kPlatformUnnamedFiles) {
        return names;
    }
    for (auto it = names.begin(); it != names.end(); ++it) {
        if (it->rfind(kPlatformHiddenPrefix, 0) == 0) {
            names.erase(it);
            break;
        }
    }
    return names;
}

// Before the commit a signal ends the run by that same signal, with the temporary
// file gone and the input and any old output as they were. From the commit's first
// link, rename or exchange on, the signal is held and the run finishes: status 0
// and the whole output.
void expectEndedOrHeld(const Scenario& scenario, const Moment& moment, int signalNumber,
                       RunWay way = {})
{
    const RunFolder s(scenario);

    const RunOutcome o = runAt(moment, Action::Raise, {s.in(), s.out()}, signalNumber, way);

    ASSERT_TRUE(g_seenShared->moment) << "the run never reached the moment";
    ASSERT_EQ(g_seenShared->refusedCreate, way.named && kPlatformUnnamedFiles)
        << "the run never tried an unnamed file";
    if (fromTheCommit(moment)) {
        EXPECT_EQ(o.signal, 0);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(readFile(s.out()), expectedOutput(s.input));
        const Names names =
            scenario.output == Output::InPlace ? Names{"in.wav"} : Names{"in.wav", "out.wav"};
        EXPECT_EQ(directoryEntries(s.dir.path), names);
    } else {
        EXPECT_EQ(o.signal, signalNumber);
        EXPECT_EQ(withoutKilledTemporary(directoryEntries(s.dir.path), signalNumber),
                  s.untouched());
        if (scenario.output != Output::New) {
            EXPECT_EQ(readFile(s.out()), s.before());
        }
    }
    if (scenario.output != Output::InPlace) {
        EXPECT_EQ(readFile(s.in()), s.input.bytes());
    }
}

}  // namespace

// SIGKILL, which no handler sees, leaves nothing either before the commit, the
// output having no name yet (where the system makes no unnamed files, nothing but
// the hidden temporary it was written under). Ended by a signal always means nothing changed.
TEST(Interrupts, BeforeTheCommitEndTheRunAfterItAreHeld)
{
    noCoreDumps();
    for (const Scenario& scenario : kScenarios) {
        for (const Moment& moment : kMoments) {
            if (!hasMoment(scenario, moment)) {
                continue;
            }
            std::vector<int> signals(std::begin(kEndingSignals), std::end(kEndingSignals));
            if (!fromTheCommit(moment)) {
                signals.push_back(SIGKILL);
            }
            for (const int signalNumber : signals) {
                SCOPED_TRACE(std::string(scenario.name) + ", " + moment.name + ", signal " +
                             std::to_string(signalNumber));
                expectEndedOrHeld(scenario, moment, signalNumber);
            }
        }
    }
}

// Where the file system makes no unnamed files, the output is written under a
// hidden name from the start: a signal that ends the run removes it, whichever
// signal it is, and from the commit's rename or exchange on the signals are held.
TEST(Interrupts, NamedTemporaryGoneWhateverSignalEndsTheRun)
{
    noCoreDumps();
    const int signals[] = {SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX - 1, SIGRTMAX, SIGTERM};
    for (const Scenario& scenario : kScenarios) {
        for (const Moment& moment : kMoments) {
            if (!hasMoment(scenario, moment)) {
                continue;
            }
            for (const int signalNumber : signals) {
                SCOPED_TRACE(std::string(scenario.name) + ", " + moment.name + ", signal " +
                             std::to_string(signalNumber));
                expectEndedOrHeld(scenario, moment, signalNumber, {true, false});
            }
        }
    }
}

// TRAP and SYS, which the program leaves alone during the run, are held too once
// the commit's link or exchange is done: status 0 and the whole output.
TEST(Interrupts, FaultSignalsAfterTheCommitAreHeld)
{
    noCoreDumps();
    for (const bool named : {false, true}) {
        for (const Scenario& scenario : kScenarios) {
            for (const Moment& moment : kMoments) {
                if (!fromTheCommit(moment) || !hasMoment(scenario, moment)) {
                    continue;
                }
                for (const int signalNumber : kFaultSignals) {
                    SCOPED_TRACE(std::string(scenario.name) + ", " + moment.name + ", signal " +
                                 std::to_string(signalNumber) + (named ? ", named" : ""));
                    expectEndedOrHeld(scenario, moment, signalNumber, {named, true});
                }
            }
        }
    }
}

// The same signals before any temporary file exists (during the first reading)
// simply end the run.
TEST(Interrupts, BeforeTheOutputExistsEndTheRun)
{
    noCoreDumps();
    const Scenario scenario{"ExistingOutput", Output::Existing};
    for (const int signalNumber : kEndingSignals) {
        const RunFolder s(scenario);
        const RunOutcome o = runAt({"FirstRead", PlatformCall::Open, 1}, Action::Raise,
                                   {s.in(), s.out()}, signalNumber);
        EXPECT_EQ(o.signal, signalNumber);
        EXPECT_EQ(directoryEntries(s.dir.path), s.untouched());
        EXPECT_EQ(readFile(s.out()), s.before());
    }
}

// A signal the program was started to ignore (nohup's HUP; INT and QUIT for a job
// that a shell without job control starts in the background, so that Ctrl-C does not
// end it) or to block stays so: raised while the data is read or the output is
// written, it neither ends the run nor takes anything away, and the run converts.
TEST(Interrupts, IgnoredOrBlockedAtTheStartStaySo)
{
    noCoreDumps();
    const Moment writing{"WhileWriting", PlatformCall::Write, 2};
    for (const Moment& moment : {kMoments[0], writing}) {
        for (const Scenario& scenario : kScenarios) {
            for (const bool blocked : {false, true}) {
                for (const int signalNumber : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGRTMIN}) {
                    SCOPED_TRACE(std::string(moment.name) + ", " + scenario.name + ", " +
                                 (blocked ? "blocked" : "ignored") + ", signal " +
                                 std::to_string(signalNumber));
                    // The forked run inherits this process's actions and mask, as a
                    // program inherits the shell's.
                    struct sigaction old {};
                    struct sigaction ignore {};
                    ignore.sa_handler = SIG_IGN;
                    sigset_t one;
                    sigemptyset(&one);
                    sigaddset(&one, signalNumber);
                    sigset_t oldMask;
                    ASSERT_EQ(blocked ? pthread_sigmask(SIG_BLOCK, &one, &oldMask)
                                      : sigaction(signalNumber, &ignore, &old),
                              0);
                    const RunFolder s(scenario);
                    const RunOutcome o =
                        runAt(moment, Action::Raise, {s.in(), s.out()}, signalNumber);
                    if (blocked) {
                        pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
                    } else {
                        sigaction(signalNumber, &old, nullptr);
                    }
                    ASSERT_TRUE(g_seenShared->moment) << "the run never reached the moment";
                    EXPECT_EQ(o.signal, 0);
                    EXPECT_EQ(o.status, 0) << o.err;
                    EXPECT_EQ(readFile(s.out()), expectedOutput(s.input));
                    for (const std::string& name : directoryEntries(s.dir.path)) {
                        EXPECT_NE(name.rfind(".sonari3-", 0), 0u) << name << " left";
                    }
                }
            }
        }
    }
}

// The input shrinks, or a read of its data fails, after the second report: the run
// is refused with the one message, the temporary file goes and an old output stays.
TEST(ChangedInput, ShrinkingOrFailingDuringTheConversionIsRefused)
{
    for (const Scenario& scenario : kScenarios) {
        for (const Action action : {Action::Truncate, Action::Fail}) {
            SCOPED_TRACE(std::string(scenario.name) +
                         (action == Action::Truncate ? ", truncated" : ", read error"));
            const RunFolder s(scenario);

            const RunOutcome o = runAt(kMoments[0], action, {s.in(), s.out()});

            // A shrunk input is said by the text alone; a failed read gives its error.
            const Transcript t =
                Transcript()
                    .report(s.in(), s.input)
                    .report(s.in(), s.input)
                    .inputChanged()
                    .cause(action == Action::Fail ? systemError(EIO) : ExpectedCause{});
            EXPECT_EQ(o.signal, 0);
            EXPECT_EQ(o.status, kRefusedStatus);
            EXPECT_EQ(o.out, t.out());
            EXPECT_EQ(o.err, t.err());
            EXPECT_EQ(directoryEntries(s.dir.path), s.untouched());
            if (scenario.output != Output::New && action == Action::Fail) {
                EXPECT_EQ(readFile(s.out()), s.before());
            }
            if (scenario.output == Output::Existing) {
                EXPECT_EQ(readFile(s.out()), s.old);
            }
        }
    }
}
