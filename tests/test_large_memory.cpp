// A 1 GiB input converts in 64 MiB of address space: the program keeps only the
// input frames the rule reads back and a block of output, never the whole data.
// The input is sparse (its data is a hole), so it costs no disk; its 2 GiB output
// is removed as soon as it is checked. Sanitized builds reserve far more address
// space than this for themselves, so there the test does not run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/launch.h"
#include "support/wav_builder.h"

namespace {

constexpr uint32_t kDataSize = 1u << 30;
constexpr uint64_t kAddressSpace = uint64_t{64} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

TEST(LargeMemory, GigabyteInputConvertsIn64MiBOfAddressSpace)
{
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers need more address space than the limit";
    }
    TempDir dir;
    const std::string in = dir.file("big.wav");
    const std::string out = dir.file("out.wav");
    const Bytes header = riffWave({fmtChunk(1, 44100, 16), chunk("data", kDataSize, {})});
    writeSparseFile(in, {{0, header}}, header.size() + uint64_t{kDataSize});
    // The default delay, and one of 60 s, whose window holds 3 x 2,646,000 frames.
    for (const std::vector<std::string>& parameters :
         {std::vector<std::string>{}, std::vector<std::string>{"60"}}) {
        SCOPED_TRACE(parameters.empty() ? "default delay" : "60 s delay");

        const RunOutcome r = runProgram(conversionArguments(in, out, parameters),
                                        {.addressSpaceLimit = kAddressSpace});

        const int64_t size = fileSize(out);
        // The header, and the last frame: the data of a silent input is silence.
        const Bytes head = readAt(out, 0, 44);
        const Bytes last = size < 4 ? Bytes{} : readAt(out, static_cast<uint64_t>(size) - 4, 4);
        std::remove(out.c_str());
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_GE(size, 0);
        EXPECT_EQ(static_cast<uint64_t>(size), 44 + 2 * uint64_t{kDataSize});
        EXPECT_EQ(head, canonicalHeader(2, 44100, 16, 2 * kDataSize));
        EXPECT_EQ(last, Bytes(4, 0));
    }
}
