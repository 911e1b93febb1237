// Power loss at every point of a replacing conversion: the platform layer's calls
// of a clean run are recorded through the seam, and for every prefix of them the
// state a power loss right after it would leave is built. A file's bytes are on
// disk only up to its last successful sync; a link or rename is atomic, and
// happened or not. The output's path must then hold the old bytes or the whole
// new output, never anything else.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

constexpr int kMaxCalls = 4096;

struct Call {
    PlatformCall kind;
    size_t count;  // bytes asked for, for a write
};

// Shared with the forked run, so that what it did comes back to the test.
struct Record {
    int calls = 0;
    Call seen[kMaxCalls] = {};
};

Record* g_record = nullptr;

int recordHook(PlatformCall call, size_t* count)
{
    if (g_record->calls < kMaxCalls) {
        g_record->seen[g_record->calls] = {call, count != nullptr ? *count : 0};
    }
    ++g_record->calls;
    return 0;
}

// What the output's path holds after a power loss right after the first `prefix`
// calls. Writes append to the new file (the header first, then the data in order),
// so its bytes so far are a prefix of the whole new output; a sync makes all of
// them durable; the rename (or, for a file of its own, the link) puts the new file
// at the path. Bytes not yet synced are lost with the power.
Bytes afterPowerLoss(const std::vector<Call>& calls, size_t prefix, const Bytes& old,
                     const Bytes& whole)
{
    size_t written = 0;
    size_t durable = 0;
    bool replaced = false;
    // The reads and writes before the output exists are the input's: its reads
    // only. Every write of the run goes to the output.
    for (size_t i = 0; i < prefix; ++i) {
        switch (calls[i].kind) {
        case PlatformCall::Write:
            written += calls[i].count;
            break;
        case PlatformCall::Sync:
            durable = written;
            break;
        case PlatformCall::Rename:
            replaced = true;
            break;
        default:
            break;
        }
    }
    if (!replaced) {
        return old;
    }
    return Bytes(whole.begin(),
                 whole.begin() + static_cast<std::ptrdiff_t>(std::min(durable, whole.size())));
}

struct Case {
    const char* name;
    bool inPlace;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class PowerLoss : public ::testing::TestWithParam<Case> {
   protected:
    void SetUp() override
    {
        void* shared = mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        g_record = new (shared) Record;
    }
    void TearDown() override
    {
        munmap(g_record, sizeof(Record));
        g_record = nullptr;
    }
};

}  // namespace

TEST_P(PowerLoss, AfterEveryCallThePathHoldsTheOldOrTheWholeNewOutput)
{
    const Case c = GetParam();
    // Several blocks, so that the output is written in several steps.
    const InputFile input = monoInput(44100, 16, noise(1200 * 1000, 71));
    const TempDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = c.inPlace ? in : dir.file("out.wav");
    writeFile(in, input.bytes());
    const Bytes old = c.inPlace ? input.bytes() : noise(4000, 72);
    if (!c.inPlace) {
        writeFile(out, old);
    }

    const RunOutcome o = runWithSeam({in, out}, recordHook);

    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_LE(g_record->calls, kMaxCalls);
    const Bytes whole = expectedOutput(input);
    ASSERT_EQ(readFile(out), whole);
    const std::vector<Call> calls(g_record->seen, g_record->seen + g_record->calls);
    // The model must see the whole output written, or it proves nothing.
    size_t written = 0;
    for (const Call& call : calls) {
        written += call.kind == PlatformCall::Write ? call.count : 0;
    }
    ASSERT_EQ(written, whole.size());
    ASSERT_EQ(afterPowerLoss(calls, calls.size(), old, whole), whole);

    for (size_t prefix = 0; prefix <= calls.size(); ++prefix) {
        const Bytes state = afterPowerLoss(calls, prefix, old, whole);
        EXPECT_TRUE(state == old || state == whole)
            << "power lost after call " << prefix << " of " << calls.size() << ": the path holds "
            << state.size() << " bytes, neither the old " << old.size() << " nor the new "
            << whole.size();
    }
}

INSTANTIATE_TEST_SUITE_P(crash_simulation, PowerLoss,
                         ::testing::Values(Case{"ReplacingAnOutput", false}, Case{"InPlace", true}),
                         [](const auto& p) { return std::string(p.param.name); });
