// The cause line for failures only the fault seam can make on demand: an error the
// catalogue does not name (its number), memory that cannot be had, and a look at the
// input that fails (its error, where the input itself did not change).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/cases.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

// The call to fail, its place among the calls of its kind (0: every one from the
// first on), and the error.
struct Failing {
    PlatformCall call = PlatformCall::Allocate;
    int nth = 0;
    int error = 0;
};

Failing g_failing;
int g_seen = 0;

int failingHook(PlatformCall call, size_t* /*count*/)
{
    if (call != g_failing.call) {
        return 0;
    }
    ++g_seen;
    return g_failing.nth == 0 || g_failing.nth == g_seen ? g_failing.error : 0;
}

const InputFile& input()
{
    static const InputFile mono = monoInput(22050, 16, noise(2 * 2000, 66));
    return mono;
}

struct CauseCase {
    const char* name;
    Failing failing;
    // The expected standard error after the reports the run printed.
    Transcript (*expected)(const std::string& in, const std::string& out);
};

Transcript bothReports(const std::string& in)
{
    return Transcript().report(in, input()).report(in, input());
}

const CauseCase kCases[] = {
    // A number no system names: the general sentence with it.
    {"AnErrorTheCatalogueDoesNotName",
     {PlatformCall::Write, 1, 4242},
     [](const std::string& in, const std::string&) {
         return bothReports(in).writeFailed().dataWriteError().cause(4242);
     }},
    // The conversion's buffers cannot be had: the allocator's own error.
    {"MemoryThatCannotBeHad",
     {PlatformCall::Allocate, 0, ENOMEM},
     [](const std::string& in, const std::string&) {
         return Transcript().report(in, input()).noMemory().cause(ENOMEM);
     }},
    // The sync before the replacement fails: the write-failure text and its error.
    {"ASyncThatFails",
     {PlatformCall::Sync, 1, EIO},
     [](const std::string& in, const std::string&) {
         return bothReports(in).writeFailed().cause(EIO);
     }},
};

class Causes : public ::testing::TestWithParam<CauseCase> {};

TEST_P(Causes, NameTheFailedCallsError)
{
    const CauseCase& c = GetParam();
    const TempDir dir;
    const std::string in = dir.put("in.wav", input().bytes());
    const std::string out = dir.put("out.wav", noise(300, 67));
    g_failing = c.failing;
    g_seen = 0;
    const RunOutcome o = runWithSeam({in, out}, failingHook);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.err, c.expected(in, out).err());
    EXPECT_EQ(readFile(out), noise(300, 67));
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Seam, Causes, ::testing::ValuesIn(kCases), CaseName());

}  // namespace
