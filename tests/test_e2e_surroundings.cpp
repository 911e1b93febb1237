// The program in real surroundings that only root can make: the input reached
// through an overlay mount as its own output, block devices that hold the input (the
// device of its file system, a loop device over the input file), and a user
// namespace that does not map the old output's owner. Each is skipped, with the
// reason, where the machine cannot make it.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "support/expected_text.h"
#include "support/files.h"
#include "support/launch.h"
#include "support/linux_extras.h"
#include "support/wav_builder.h"

namespace {

const InputFile& input()
{
    static const InputFile mono = monoInput(22050, 16, noise(2 * 3000, 91));
    return mono;
}

// A mount that is taken away again when the object goes.
struct Mounted {
    explicit Mounted(std::string at) : path(std::move(at)) {}
    ~Mounted()
    {
        if (!path.empty()) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    std::string path;
};

// A loop device over a file, detached when the object goes; empty where none could
// be had.
struct LoopDevice {
    explicit LoopDevice(const std::string& file)
    {
        if (toolAvailable("losetup")) {
            path = commandOutput("losetup --find --show '" + file + "' 2>/dev/null");
        }
    }
    ~LoopDevice()
    {
        if (!path.empty()) {
            commandOutput("losetup -d '" + path + "' 2>/dev/null");
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    std::string path;
};

// The input and its own output reached through an overlay mount and through its
// upper folder, by a user who may write the file but create nothing in either
// folder (so that it is written in place): the file ends as its own whole
// conversion (status 0), or as it was (status 255), never emptied; nothing is left.
TEST(Overlay, TheInputAsItsOwnOutputThroughTheOtherMountIsNeverLost)
{
    if (!runningAsRoot()) {
        GTEST_SKIP() << "only root can mount an overlay";
    }
    TempDir dir;
    setPermissions(dir.path, 0755);
    for (const char* name : {"lower", "upper", "work", "merged"}) {
        makeFolder(dir.file(name));
    }
    const std::string upper = dir.file("upper/rec.wav");
    const std::string merged = dir.file("merged/rec.wav");
    writeFile(upper, input().bytes());
    setPermissions(upper, 0666);
    setPermissions(dir.file("upper"), 0555);
    const std::string options = "lowerdir=" + dir.file("lower") + ",upperdir=" + dir.file("upper") +
                                ",workdir=" + dir.file("work");
    if (mount("overlay", dir.file("merged").c_str(), "overlay", 0, options.c_str()) != 0) {
        GTEST_SKIP() << "no overlay mount here: " << std::strerror(errno);
    }
    const Mounted mounted(dir.file("merged"));

    const struct {
        const char* name;
        std::string in;
        std::string out;
    } ways[] = {{"UpperToMerged", upper, merged}, {"MergedToUpper", merged, upper}};
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        writeFile(upper, input().bytes());
        const RunOutcome o = runProgram({w.in, w.out}, {.asNobodyWhenRoot = true});
        const Bytes now = readFile(upper);
        EXPECT_EQ(o.signal, 0);
        if (o.status == 0) {
            EXPECT_EQ(now, expectedOutput(input()));
        } else {
            EXPECT_EQ(o.status, kRefusedStatus);
            EXPECT_EQ(now, input().bytes()) << o.err;
        }
        EXPECT_EQ(directoryEntries(dir.file("upper")), Names{"rec.wav"});
    }
    setPermissions(dir.file("upper"), 0755);
}

// A block device as the output is refused with the output's open text before
// anything is written when it holds the input: a loop device over the input file
// (which only Linux's loop status tells), or, below, the device of the file system
// the input is on (busy while mounted).
TEST(BlockDevice, OneThatHoldsTheInputIsRefusedBeforeAnythingIsWritten)
{
    SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kLoopDevices);
    if (!runningAsRoot() || !toolAvailable("losetup")) {
        GTEST_SKIP() << "loop devices need root and losetup";
    }
    TempDir dir;
    const std::string in = dir.put("in.wav", input().bytes());
    const Transcript reports = Transcript().report(in, input()).report(in, input());
    const LoopDevice loop(in);
    if (loop.path.empty()) {
        GTEST_SKIP() << "no loop device could be set up here";
    }
    const RunOutcome o = runProgram({in, loop.path});
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.err, Transcript(reports).writeOpenFailed(loop.path).cause(OwnCause::IsInput).err());
    EXPECT_EQ(readFile(in), input().bytes());
}

TEST(BlockDevice, TheInputsFileSystemIsRefusedBeforeAnythingIsWritten)
{
    if (!runningAsRoot() || !toolAvailable("losetup")) {
        GTEST_SKIP() << "loop devices need root and losetup";
    }
    TempDir dir;
    if (!toolAvailable("mkfs.ext4")) {
        GTEST_SKIP() << "mkfs.ext4 is missing: the file system case is not run";
    }
    const std::string image = dir.file("fs.img");
    writeSparseFile(image, {}, uint64_t{8} << 20);
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1").c_str()), 0);
    const LoopDevice loop(image);
    if (loop.path.empty()) {
        GTEST_SKIP() << "no loop device could be set up here";
    }
    makeFolder(dir.file("mnt"));
    if (mount(loop.path.c_str(), dir.file("mnt").c_str(), "ext4", 0, nullptr) != 0) {
        GTEST_SKIP() << "the image cannot be mounted here: " << std::strerror(errno);
    }
    {
        const Mounted mounted(dir.file("mnt"));
        const std::string inside = dir.put("mnt/in.wav", input().bytes());
        const Transcript insideReports =
            Transcript().report(inside, input()).report(inside, input());
        const RunOutcome o = runProgram({inside, loop.path});
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.err, Transcript(insideReports).writeOpenFailed(loop.path).cause(EBUSY).err());
        EXPECT_EQ(readFile(inside), input().bytes());
    }
    EXPECT_EQ(std::system(("e2fsck -fn '" + loop.path + "' >/dev/null 2>&1").c_str()), 0)
        << "the file system is damaged";
}

// Root in a user namespace (as a container runs it) replaces an output of a user
// the namespace does not map, which it may write: the system cannot give the new
// file that owner (EINVAL), which is no failure, as for cp.
TEST(UserNamespace, AnUnmappedOwnerIsNoReasonToRefuse)
{
    if (!runningAsRoot() || !toolAvailable("unshare")) {
        GTEST_SKIP() << "needs root and unshare";
    }
    TempDir dir;
    setPermissions(dir.path, 0777);
    const std::string in = dir.put("in.wav", input().bytes());
    setPermissions(in, 0644);
    const std::string out = dir.put("out.wav", noise(500, 92));
    setOwnership(out, {1234, 1234});
    setPermissions(out, 0666);
    if (std::system("unshare --user --map-root-user true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no user namespace can be made here";
    }
    LaunchOptions options;
    options.program = commandOutput("command -v unshare");
    const RunOutcome o = runProgram({"--user", "--map-root-user", SONARI3_BIN, in, out}, options);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(readFile(out), expectedOutput(input()));
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
}

}  // namespace
