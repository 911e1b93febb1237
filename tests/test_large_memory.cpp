// A 1 GiB input converts in 64 MiB of address space: the program keeps only the
// input frames the rule reads back and a block of output, never the whole data.
// The input is sparse (its data is a hole), so it costs no disk; its 2 GiB output
// is removed as soon as it is checked. Sanitized builds reserve far more address
// space than this for themselves, so there the test does not run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/convert_helpers.h"
#include "support/run_program.h"

namespace {

constexpr uint32_t kDataSize = 1u << 30;
constexpr rlim_t kAddressSpace = rlim_t{64} << 20;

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

// Runs the program under an address-space limit; returns its exit status, or -1
// when it did not exit by itself.
int runLimited(const std::vector<std::string>& args)
{
    ProgramCommand command = programCommand(args, "C");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        const rlimit limit{kAddressSpace, kAddressSpace};
        if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 ||
            setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(127);
        }
        execve(command.argv[0], command.argv.data(), command.envp.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace

TEST(LargeMemory, GigabyteInputConvertsIn64MiBOfAddressSpace)
{
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers need more address space than the limit";
    }
    TempDir dir;
    const std::string in = dir.file("big.wav");
    const std::string out = dir.file("out.wav");
    {
        const Bytes header = riffWave({fmtChunk(1, 44100, 16), chunk("data", kDataSize, {})});
        writeFile(in, header);
        ASSERT_EQ(truncate(in.c_str(), static_cast<off_t>(header.size() + kDataSize)), 0);
    }
    // The default delay, and one of 60 s, whose window holds 3 x 2,646,000 frames.
    for (const std::vector<std::string>& parameters :
         {std::vector<std::string>{}, std::vector<std::string>{"60"}}) {
        SCOPED_TRACE(parameters.empty() ? "default delay" : "60 s delay");
        std::vector<std::string> args{in, out};
        args.insert(args.end(), parameters.begin(), parameters.end());

        const int status = runLimited(args);

        struct stat st {};
        const bool made = stat(out.c_str(), &st) == 0;
        // The header, and the last frame: the data of a silent input is silence.
        Bytes head(44);
        Bytes last(4, 0xAA);
        const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            head.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(fd, head.data(), 44, 0))));
            if (pread(fd, last.data(), 4, st.st_size - 4) != 4) {
                last.clear();
            }
            close(fd);
        }
        unlink(out.c_str());
        EXPECT_EQ(status, 0);
        ASSERT_TRUE(made);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), 44 + 2 * uint64_t{kDataSize});
        EXPECT_EQ(head, canonicalHeader(2, 44100, 16, 2 * kDataSize));
        EXPECT_EQ(last, Bytes(4, 0));
    }
}
