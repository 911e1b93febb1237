// An input whose sample data is too large for the output: 2,147,483,630 bytes, one
// more than the largest that doubled still fits the RIFF length with the header.
// The file is sparse (its data is a hole), so it costs no disk; each run reads it
// once, whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/expected_text.h"
#include "support/files.h"
#include "support/launch.h"
#include "support/wav_builder.h"

namespace {

constexpr uint32_t kTooLarge = 2147483630u;

}  // namespace

// The size check comes first: even with a delay and a gain that would be refused
// too, only the size is reported, after one reading, and nothing is written.
TEST(LargeInput, DataOneByteOverTheLimitIsRefusedAfterOneReport)
{
    struct Case {
        const char* name;
        std::vector<std::string> parameters;
    };
    const Case cases[] = {
        {"DefaultParameters", {}},
        {"WithBadDelayAndGain", {"1e9", "1e9"}},
    };
    TempDir dir;
    const std::string in = dir.file("big.wav");
    const std::string out = dir.file("out.wav");
    // A "data" chunk that declares and really holds kTooLarge zero bytes.
    const FmtChunk format = pcmRecord(1, 44100, 16);
    const Bytes header = riffWave({fmtChunk(format), chunk("data", kTooLarge, {})}, kTooLarge + 36);
    writeSparseFile(in, {{0, header}}, header.size() + uint64_t{kTooLarge});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);

        const RunOutcome r =
            runProgram(conversionArguments(in, out, c.parameters), {.merged = true});

        // The data line reads "2147483630".
        Transcript t;
        t.fileName(in).fmtLength(16).format(format).dataLength(static_cast<long>(kTooLarge));
        t.duration(kTooLarge, format.nAvgBytesPerSec).inputTooLarge();
        EXPECT_EQ(r.status, kRefusedStatus);
        EXPECT_EQ(r.merged, t.merged());
        EXPECT_FALSE(fileExists(out));
    }
}
