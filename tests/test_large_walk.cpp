// Chunk walks through files over 2 GiB and 4 GiB: sparse files, so they cost no disk.
#include <gtest/gtest.h>

#include "support/expected_text.h"
#include "support/files.h"
#include "support/launch.h"
#include "support/wav_builder.h"

namespace {

// "RIFF" with a length of 0 (never examined) and "WAVE".
const Bytes kRiffHeader = riffWave({}, 0);

}  // namespace

// A 3 GB chunk before "fmt " and "data": the walk seeks past it in 64 bits, lists it
// with its length (negative as a signed 32-bit number) and converts what follows.
TEST(LargeWalk, ChunkOfThreeGigabytesBeforeFormatAndData)
{
    TempDir dir;
    const std::string in = dir.file("big.wav");
    const std::string out = dir.file("out.wav");
    const uint32_t junkLength = 3000000000U;
    const Bytes rest =
        concat({fmtChunk(1, 8000, 16), chunk("data", samples16({1000, -1000, 2000, -2000}))});
    writeSparseFile(
        in, {{0, concat({kRiffHeader, chunk("JUNK", junkLength, {})})}, {20ULL + junkLength, rest}},
        20ULL + junkLength + rest.size());

    const RunOutcome r = runProgram({in, out}, {.locale = "C.UTF-8"});

    Transcript t(ConsoleEncoding::Utf8);
    for (int reading = 0; reading < 2; ++reading) {
        t.fileName(in).chunkLength("JUNK", -1294967296L).pcmFormat(1, 8000, 16).dataLength(8);
        t.time("0.001");
    }
    t.converted(in, out);
    EXPECT_EQ(r.out, t.out());
    EXPECT_EQ(r.err, t.err());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(out).size(), 44U + 16U);
}

// Past 4 GiB: a chunk whose end lies beyond 2^32 must end the walk, not wrap back
// to an earlier position and loop; what lies inside it is never read.
TEST(LargeWalk, ChunkEndingPastFourGigabytesEndsTheWalk)
{
    TempDir dir;
    const std::string in = dir.file("big.wav");
    const uint64_t second = 20ULL + 0xF0000000ULL;  // where the second chunk starts
    // This chunk's end, second + 8 + 0xFFFFFFF0, wraps in 32 bits to just before the
    // first chunk; the walk must go past the end of the file instead.
    const Bytes rest = concat(
        {chunk("LIST", 0xFFFFFFF0U, {}), fmtChunk(1, 8000, 16), chunk("data", samples16({1, 2}))});
    writeSparseFile(in,
                    {{0, concat({kRiffHeader, chunk("JUNK", 0xF0000000U, {})})}, {second, rest}},
                    second + rest.size());

    const RunOutcome r = runProgram({in, dir.file("out.wav")}, {.locale = "C.UTF-8"});

    Transcript t(ConsoleEncoding::Utf8);
    t.fileName(in).chunkLength("JUNK", -268435456L).chunkLength("LIST", -16L).timeUnknown();
    t.notMono();
    EXPECT_EQ(r.out, t.out());
    EXPECT_EQ(r.err, t.err());
    EXPECT_EQ(r.status, kRefusedStatus);
}
