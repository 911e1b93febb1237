// The cause of an output's failure travels up with it: a refused call, a full disk,
// a read-only file system and a file put in the output's place end the same way on
// the console, but the output's record keeps the system's own error, so that the
// conversion and the tests can tell them apart. Each through the fault seam, in
// this process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "output/output_plan.h"
#include "support/files.h"
#include "wav/wav_write.h"

namespace {

struct Failing {
    PlatformCall call = PlatformCall::Allocate;
    int error = 0;  // 0: nothing fails
};

Failing g_failing;

int failingHook(PlatformCall call, size_t* /*count*/)
{
    return call == g_failing.call ? g_failing.error : 0;
}

// Runs with every call of one kind failing with one error, and no fault after.
class OutputCauses : public ::testing::Test {
   protected:
    void SetUp() override { platformSetFaultHook(failingHook); }
    void TearDown() override
    {
        platformSetFaultHook(nullptr);
        g_failing = Failing{};
    }
    static void fail(PlatformCall call, int error) { g_failing = Failing{call, error}; }

    TempDir dir;
    PlatformFileInfo input;  // no file: nothing the output could be
};

// Failures at the open: what the system answered, not a flattened write fault.
TEST_F(OutputCauses, TheOpenKeepsWhatTheSystemAnswered)
{
    const struct {
        const char* name;
        PlatformCall call;
        int error;
    } cases[] = {
        {"refused", PlatformCall::Create, EACCES},
        {"full disk", PlatformCall::Create, ENOSPC},
        {"read-only file system", PlatformCall::Create, EROFS},
        {"folder not found", PlatformCall::Open, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fail(c.call, c.error);
        OutputFile output;
        EXPECT_EQ(outputOpen(dir.file("new.wav").c_str(), input, output), -1);
        EXPECT_EQ(output.cause, c.error);
        outputDiscard(output);
        EXPECT_FALSE(fileExists(dir.file("new.wav")));
    }
}

// A full disk while the data is written, and while the replacement is synced.
TEST_F(OutputCauses, AFullDiskIsToldFromAChangedOutput)
{
    const std::string path = dir.put("out.wav", Bytes(10, 1));
    uint8_t bytes[64] = {};

    OutputFile writing;
    ASSERT_EQ(outputOpen(path.c_str(), input, writing), 0);
    WavSink sink;
    sink.output = &writing;
    sink.buffer = bytes;
    fail(PlatformCall::Write, ENOSPC);
    testing::internal::CaptureStderr();
    EXPECT_EQ(wavDataWrite(sink, sizeof bytes), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(writing.cause, ENOSPC);
    outputDiscard(writing);

    fail(PlatformCall::Sync, ENOSPC);
    OutputFile syncing;
    ASSERT_EQ(outputOpen(path.c_str(), input, syncing), 0);
    EXPECT_EQ(outputSeal(syncing), -1);
    EXPECT_EQ(syncing.cause, ENOSPC);
    outputDiscard(syncing);
    EXPECT_EQ(readFile(path), Bytes(10, 1));

    // Another file renamed over the output before the commit: the commit fails with
    // a reason of the program's own, no error number (no call failed), and the other
    // file stays.
    g_failing = Failing{};
    OutputFile replaced;
    ASSERT_EQ(outputOpen(path.c_str(), input, replaced), 0);
    ASSERT_EQ(platformWrite(replaced.file, bytes, sizeof bytes), 0);
    ASSERT_EQ(outputSeal(replaced), 0);
    const std::string other = dir.put("other.wav", Bytes(3, 7));
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(outputCommit(replaced), -1);
    EXPECT_EQ(replaced.cause, 0);
    EXPECT_EQ(replaced.refusal, OutputRefusal::Replaced);
    outputDiscard(replaced);
    EXPECT_EQ(readFile(path), Bytes(3, 7));
}

}  // namespace
