// Writing the output: the 44-byte header and the sink of the WAVE writer, the
// sample data the conversion makes block by block, and how the output file is put
// in place (new files, replaced files, links, FIFOs, permission bits).
#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/conversion.h"
#include "app/wav_info.h"
#include "support/cases.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/launch.h"
#include "support/wav_builder.h"
#include "wav/wav_source.h"
#include "wav/wav_write.h"

namespace {

// A conversion job as the conversion stage hands it to its writing: the mono input's
// samples in a file of their own behind a byte source, and the output buffer and
// window sized by the plan (filled with garbage, as fresh buffers may be).
class WriterJob {
   public:
    WriterJob(uint32_t rate, uint16_t bits, const Bytes& mono, float delaySec = 0.03f,
              float gain = 0.3f, size_t blockFrames = kBlockFrames)
        : input_(monoInput(rate, bits, mono)), samplesPath_(inputDir_.put("samples", mono))
    {
        for (WavInfo* info : {&job_.in, &job_.out}) {
            info->sampleRate = rate;
            info->bitsPerSample = bits;
            info->channels = 1;
            info->bytesPerSec = 1;  // a wrong value: the writer must compute its own
            info->dataSize = static_cast<uint32_t>(mono.size());
        }
        job_.delaySec = delaySec;
        job_.echoGain = gain;
        plan_ = blockPlan(job_.in, delaySec, blockFrames);
        job_.out.channels = 2;
        job_.out.dataSize = 2 * job_.in.dataSize;
        job_.in.samples = sampleBuffer({}, plan_.windowBytes, 0xAA);
        job_.out.samples = sampleBuffer({}, plan_.outputBytes, 0xAA);
        openSource();
    }

    // Writes the job to path, with what the writer says captured. The writing closes
    // its source, so each one reads the samples' file from a new opening.
    RunOutcome write(const std::string& path)
    {
        openSource();
        return captureCall([&] { return writeStereoFile(path.c_str(), job_, held_, plan_); });
    }

    StereoJob& job() { return job_; }
    WavSource& source() { return held_.source; }
    // The file the source reads: the samples alone, so that they start at offset 0.
    const std::string& samplesPath() const { return samplesPath_; }
    // The file a successful write must leave.
    Bytes expected() const { return expectedOutput(input_, job_.delaySec, job_.echoGain); }

   private:
    void openSource()
    {
        wavSourceClose(held_.source);
        held_.source = WavSource{};
        if (wavSourceOpen(samplesPath_.c_str(), held_.source) != 0) {
            throw std::runtime_error("cannot open " + samplesPath_);
        }
    }

    TempDir inputDir_;
    InputFile input_;
    std::string samplesPath_;
    StereoJob job_;
    BlockPlan plan_;
    // The input as the conversion holds it: nothing watched, the samples' file open.
    WavInput held_;
    const WavInputScope heldScope_{&held_};
};

// ---------------------------------------------------------------------------
// Header layout

struct HeaderCase {
    const char* name;
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    uint32_t dataSize;
    uint32_t byteRate;    // what offset 28 must hold
    uint16_t blockAlign;  // what offset 32 must hold
};

const HeaderCase kHeaderCases[] = {
    {"Stereo16At44100", 2, 44100, 16, 352800, 176400, 4},
    {"Stereo8At8000", 2, 8000, 8, 16000, 16000, 2},
    {"Stereo16OddDataLength", 2, 22050, 16, 30, 88200, 4},
    {"Mono16", 1, 22050, 16, 100, 44100, 2},
    {"NoData", 2, 48000, 16, 0, 192000, 4},
    // Twice the largest input the conversion accepts: the RIFF length just fits 32 bits.
    {"LargestOutput", 2, 44100, 16, 4294967258u, 176400, 4},
};

class HeaderLayout : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLayout, WritesCanonicalFortyFourBytesWithComputedRates)
{
    const HeaderCase& c = GetParam();
    WavInfo info;
    info.channels = c.channels;
    info.sampleRate = c.rate;
    info.bitsPerSample = c.bits;
    info.dataSize = c.dataSize;
    info.bytesPerSec = 12345;  // never copied into the header

    Bytes written(44, 0xAA);
    WavSink sink;
    sink.buffer = written.data();
    wavHeaderWrite(sink, info);
    EXPECT_EQ(sink.used, 44u);
    EXPECT_EQ(sink.written, 0u);

    EXPECT_EQ(written, canonicalHeader(c.channels, c.rate, c.bits, c.dataSize));
    ASSERT_EQ(written.size(), 44u);
    EXPECT_EQ(u32At(written, 4), c.dataSize + 36);
    EXPECT_EQ(u32At(written, 28), c.byteRate);
    EXPECT_EQ(u16At(written, 32), c.blockAlign);
    EXPECT_EQ(u32At(written, 40), c.dataSize);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HeaderLayout, ::testing::ValuesIn(kHeaderCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The header waits in the sink and goes out with the first sample bytes, which
// follow it at the position it returned: the file holds nothing before them, and the
// header once after them.
TEST(HeaderWrite, GoesOutWithTheFirstSamplesWhichFollowItAt44)
{
    WriterJob w(8000, 16, noise(100, 2));
    TempDir dir;
    const std::string path = dir.file("out.wav");
    OutputFile output;
    WavSink sink;
    sink.output = &output;
    sink.buffer = w.job().out.samples.get();
    ASSERT_EQ(wavFileWrite(path.c_str(), w.source().fileInfo, w.job().out, sink), 0);
    const WavOutputScope scope(&output);
    EXPECT_EQ(sink.written + sink.used, 44u);
    PlatformFileInfo file;
    ASSERT_EQ(platformFileInfo(output.file, file), 0);
    EXPECT_EQ(file.size, 0u);

    const Bytes samples = noise(200, 3);
    std::copy(samples.begin(), samples.end(), sink.buffer + sink.used);
    ASSERT_EQ(wavDataWrite(sink, samples.size()), 0);
    EXPECT_EQ(sink.written, 244u);
    EXPECT_EQ(sink.used, 0u);
    ASSERT_EQ(outputSeal(output), 0);
    ASSERT_EQ(outputCommit(output), 0);
    EXPECT_EQ(readFile(path), concat({canonicalHeader(2, 8000, 16, 200), samples}));
}

// ---------------------------------------------------------------------------
// Sample data

// The data made block by block, with the window wrapping around, against the rule
// applied to the whole input at once. Block sizes and delays are chosen so that D,
// 2D and 3D fall on either side of block edges, and lengths so that the data ends
// just under, at and over a block multiple; D may exceed the whole input.
TEST(DataWrite, BlockByBlockMatchesTheWholeInputAtOnce)
{
    const uint32_t blocks[] = {1, 2, 3, 7, 16};
    for (const uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
        for (const uint32_t block : blocks) {
            std::vector<uint32_t> delays = {
                0, 1, 2, block - 1, block, block + 1, 2 * block + 1, 3 * block - 1, 40, 1000};
            for (const uint32_t frames :
                 {block - 1, block, block + 1, 5 * block, 5 * block + 3, 61u}) {
                for (const uint32_t delay : delays) {
                    for (const bool oddTail : {false, true}) {
                        if (oddTail && bits == 8) {
                            continue;
                        }
                        const Bytes mono =
                            noise(frames * (bits / 8u) + (oddTail ? 1 : 0), 40 + delay);
                        SCOPED_TRACE(std::to_string(bits) + " bits, block " +
                                     std::to_string(block) + ", " + std::to_string(mono.size()) +
                                     " bytes, D = " + std::to_string(delay));
                        if (mono.empty()) {
                            continue;
                        }
                        // A rate of D with a one-second delay gives exactly D.
                        WriterJob w(delay, bits, mono, 1.0f, -0.7f, block);
                        TempDir dir;
                        const RunOutcome run = w.write(dir.file("out.wav"));
                        ASSERT_EQ(run.status, 0) << run.err;
                        ASSERT_EQ(readFile(dir.file("out.wav")), w.expected());
                    }
                }
            }
        }
    }
}

TEST(DataWrite, FullDeviceFailsWithBothMessages)
{
    WriterJob w(44100, 16, noise(2000, 1));
    OutputFile output;
    ASSERT_EQ(outputOpen("/dev/full", w.source().fileInfo, output), 0);
    WavSink sink;
    sink.output = &output;
    sink.buffer = w.job().out.samples.get();
    const RunOutcome run = captureCall([&] { return wavDataWrite(sink, 4000); });
    outputDiscard(output);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.err, Transcript().writeFailed().dataWriteError().cause(ENOSPC).err());
}

// An input that holds less data than its second reading found (it shrank since):
// refused with the one message, and nothing is left behind.
TEST(DataWrite, InputThatEndsEarlyIsRefusedAndLeavesNothing)
{
    for (const bool oldOutput : {false, true}) {
        SCOPED_TRACE(oldOutput ? "existing output" : "new output");
        const Bytes mono = noise(6000, 9);
        WriterJob w(8000, 16, mono, 0.03f, 0.3f, 256);
        // The file holds a little less than the description says.
        std::filesystem::resize_file(w.samplesPath(), mono.size() - 3);
        TempDir dir;
        const Bytes old = noise(77, 10);
        if (oldOutput) {
            writeFile(dir.file("out.wav"), old);
        }
        const RunOutcome run = w.write(dir.file("out.wav"));
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.err, Transcript().inputChanged().err());
        if (oldOutput) {
            EXPECT_EQ(readFile(dir.file("out.wav")), old);
            EXPECT_EQ(directoryEntries(dir.path), (Names{"out.wav"}));
        } else {
            EXPECT_EQ(directoryEntries(dir.path), Names{});
        }
    }
}

// ---------------------------------------------------------------------------
// Putting the file in place

class FileWrite : public ::testing::Test {
   protected:
    // Writes the job to path; returns the status and keeps what went to stderr.
    int write(const std::string& path)
    {
        const RunOutcome run = job_.write(path);
        err_ = run.err;
        return run.status;
    }

    TempDir dir_;
    WriterJob job_{44100, 16, noise(6000, 7)};
    std::string err_;
};

TEST_F(FileWrite, NewFileGetsModeFromUmask)
{
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}, {0277, 0400}};
    Names expectedNames;
    for (const Case& c : cases) {
        const std::string name = "new" + std::to_string(c.umask) + ".wav";
        SCOPED_TRACE(name);
        {
            UmaskScope mask(c.umask);
            ASSERT_EQ(write(dir_.file(name)), 0) << err_;
        }
        EXPECT_EQ(err_, "");
        EXPECT_EQ(readFile(dir_.file(name)), job_.expected());
        EXPECT_EQ(permissionBits(dir_.file(name)), c.mode);
        expectedNames.push_back(name);
    }
    std::sort(expectedNames.begin(), expectedNames.end());
    EXPECT_EQ(directoryEntries(dir_.path), expectedNames);
}

TEST_F(FileWrite, ReplacedFileKeepsItsModeAndHoldsExactlyTheNewContent)
{
    struct Case {
        const char* name;
        mode_t mode;
        size_t oldSize;
    };
    const Case cases[] = {
        {"larger.wav", 0640, 100000},  // no stale tail may remain
        {"smaller.wav", 0600, 10},
        {"empty.wav", 0604, 0},
        {"exec.wav", 0751, 12044},
    };
    const UmaskScope mask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(c.name);
        writeFile(path, noise(c.oldSize, 3));
        setPermissions(path, c.mode);
        ASSERT_EQ(write(path), 0) << err_;
        EXPECT_EQ(readFile(path), job_.expected());
        EXPECT_EQ(permissionBits(path), c.mode);
    }
    EXPECT_EQ(directoryEntries(dir_.path),
              (Names{"empty.wav", "exec.wav", "larger.wav", "smaller.wav"}));
}

TEST_F(FileWrite, ReplacedFileKeepsItsOwnerWhenRunAsRoot)
{
    if (!runningAsRoot()) {
        GTEST_SKIP() << "only root can give a file to another owner";
    }
    const std::string path = dir_.file("owned.wav");
    writeFile(path, noise(50, 4));
    setOwnership(path, {4321, 4322});
    ASSERT_EQ(write(path), 0) << err_;
    const Ownership owners = ownershipOf(path);
    EXPECT_EQ(owners.user, 4321u);
    EXPECT_EQ(owners.group, 4322u);
    EXPECT_EQ(readFile(path), job_.expected());
}

TEST_F(FileWrite, LinkToExistingFileReplacesTheTargetAndStaysALink)
{
    makeFolder(dir_.file("real"));
    const std::string target = dir_.file("real/target.wav");
    writeFile(target, noise(30000, 5));
    setPermissions(target, 0640);
    const std::string link = dir_.file("out.wav");
    std::filesystem::create_symlink("real/target.wav", link);

    ASSERT_EQ(write(link), 0) << err_;

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "real/target.wav");
    EXPECT_EQ(readFile(target), job_.expected());
    EXPECT_EQ(permissionBits(target), 0640u);
    EXPECT_EQ(directoryEntries(dir_.path), (Names{"out.wav", "real"}));
    EXPECT_EQ(directoryEntries(dir_.file("real")), (Names{"target.wav"}));
}

// A chain of links ending at nothing: the file is made where the last link points.
TEST_F(FileWrite, LinksToNothingCreateTheLastTarget)
{
    makeFolder(dir_.file("sub"));
    const std::string link = dir_.file("out.wav");
    std::filesystem::create_symlink("sub/mid.wav", link);
    std::filesystem::create_symlink("made.wav", dir_.file("sub/mid.wav"));
    const UmaskScope mask(022);

    ASSERT_EQ(write(link), 0) << err_;

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("sub/mid.wav")));
    EXPECT_EQ(readFile(dir_.file("sub/made.wav")), job_.expected());
    EXPECT_EQ(permissionBits(dir_.file("sub/made.wav")), 0644u);
    EXPECT_EQ(directoryEntries(dir_.path), (Names{"out.wav", "sub"}));
    EXPECT_EQ(directoryEntries(dir_.file("sub")), (Names{"made.wav", "mid.wav"}));
}

// Links that lead round in a circle name no file: the run is refused as for a path
// that cannot be opened, and both links stay as they were.
TEST_F(FileWrite, LinksInACircleAreRefusedAndStayLinks)
{
    const std::string link = dir_.file("out.wav");
    std::filesystem::create_symlink("back.wav", link);
    std::filesystem::create_symlink("out.wav", dir_.file("back.wav"));

    const int status = write(link);

    EXPECT_EQ(status, -1);
    EXPECT_EQ(err_, Transcript().writeOpenFailed(link).cause(ELOOP).err());
    EXPECT_EQ(std::filesystem::read_symlink(link), "back.wav");
    EXPECT_EQ(std::filesystem::read_symlink(dir_.file("back.wav")), "out.wav");
    EXPECT_EQ(directoryEntries(dir_.path), (Names{"back.wav", "out.wav"}));
}

// A chain is followed as far as the system itself follows one: 40 links reach the
// file, which is replaced; one more is refused, as opening it would be (ELOOP).
TEST_F(FileWrite, LinkChainsAreFollowedAsFarAsTheSystemFollowsThem)
{
    for (const int links : {40, 41}) {
        SCOPED_TRACE(std::to_string(links) + " links");
        const TempDir dir;
        const std::string target = dir.file("target.wav");
        writeFile(target, noise(100, 6));
        for (int i = links; i >= 1; --i) {
            std::filesystem::create_symlink(
                i == links ? "target.wav" : "link" + std::to_string(i + 1) + ".wav",
                dir.file("link" + std::to_string(i) + ".wav"));
        }
        const std::string first = dir.file("link1.wav");
        // The system's own limit, seen by opening the chain.
        ASSERT_EQ(readFile(first) == readFile(target), links == 40);

        const int status = write(first);

        if (links == 40) {
            EXPECT_EQ(status, 0) << err_;
            EXPECT_EQ(readFile(target), job_.expected());
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(err_, Transcript().writeOpenFailed(first).cause(ELOOP).err());
            EXPECT_EQ(readFile(target), noise(100, 6));
        }
        EXPECT_TRUE(std::filesystem::is_symlink(first));
        EXPECT_EQ(directoryEntries(dir.path).size(), static_cast<size_t>(links) + 1);
    }
}

TEST_F(FileWrite, PathWithoutDirectoryIsWrittenInTheWorkingDirectory)
{
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path);
    writeFile("rel.wav", noise(10, 6));
    const int status = write("rel.wav");
    std::filesystem::current_path(previous);

    ASSERT_EQ(status, 0) << err_;
    EXPECT_EQ(readFile(dir_.file("rel.wav")), job_.expected());
    EXPECT_EQ(directoryEntries(dir_.path), (Names{"rel.wav"}));
}

TEST_F(FileWrite, ReadOnlyFileIsReplacedOnlyByRoot)
{
    const std::string path = dir_.file("ro.wav");
    const Bytes old = noise(500, 8);
    writeFile(path, old);
    setPermissions(path, 0444);

    const int status = write(path);

    if (runningAsRoot()) {
        // Root could open the file for writing, so it may replace it.
        EXPECT_EQ(status, 0) << err_;
        EXPECT_EQ(readFile(path), job_.expected());
    } else {
        EXPECT_EQ(status, -1);
        EXPECT_EQ(err_, Transcript().writeOpenFailed(path).err());
        EXPECT_EQ(readFile(path), old);
    }
    EXPECT_EQ(permissionBits(path), 0444u);
    EXPECT_EQ(directoryEntries(dir_.path), (Names{"ro.wav"}));
}

TEST_F(FileWrite, FifoIsWrittenDirectlyAndStaysAFifo)
{
    const std::string fifo = dir_.file("pipe.wav");
    makeFifo(fifo);
    Bytes received;
    std::thread reader([&] { received = readFile(fifo); });
    const int status = write(fifo);
    reader.join();

    EXPECT_EQ(status, 0) << err_;
    EXPECT_EQ(received, job_.expected());
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo)));
    EXPECT_EQ(directoryEntries(dir_.path), (Names{"pipe.wav"}));
}

}  // namespace
