// What a replaced output keeps of the file it replaces (owner and group, the access
// ACL, user. attributes, the permission bits with setuid and setgid) and what a new
// output gets (the mode touch would give it), through the unnamed temporary file
// and through the named one used where the file system has no unnamed files. A keep
// that fails is a write failure; one the file system cannot do is none. A hidden
// name that is taken is passed over for another. The folders live in the build
// tree, on the project's disk: the system's temporary folder may be a tmpfs, where
// user. attributes need a recent kernel.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "support/cases.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/linux_extras.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

// ---------------------------------------------------------------------------
// Folders on the project's disk

// A fresh folder under base, removed with its contents when the object goes.
struct DiskDir {
    explicit DiskDir(const std::string& base = SONARI3_BUILD_DIR)
    {
        std::string pattern = base + "/output-keeps-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed under " + base);
        }
        path = pattern;
    }
    ~DiskDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    DiskDir(const DiskDir&) = delete;
    DiskDir& operator=(const DiskDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

// True when every folder from the root down to path lets others through: a process
// that has dropped root's rights can reach path by its name.
bool reachableByOthers(const std::filesystem::path& path)
{
    for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            return false;
        }
        if (p == p.root_path()) {
            break;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Extended attributes and ACLs

constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr char kDefaultAcl[] = "system.posix_acl_default";
constexpr char kTakeAttribute[] = "user.sonari3.take";

// A user id no test runs as: an ACL entry needs no account behind it.
constexpr uint32_t kAclUser = 1234;

// The tags of an ACL entry in the kernel's format of the ACL attributes.
enum AclTag : uint16_t {
    kUserObj = 0x01,
    kUser = 0x02,
    kGroupObj = 0x04,
    kMask = 0x10,
    kOther = 0x20,
};

struct AclEntry {
    uint16_t tag;
    uint16_t permissions;  // rwx as 4, 2, 1
    uint32_t id;
};

// An ACL attribute's value: version 2, then each entry in the order of its tag.
Bytes aclValue(const std::vector<AclEntry>& entries)
{
    Bytes b;
    appendU32le(b, 2);
    for (const AclEntry& e : entries) {
        appendU16le(b, e.tag);
        appendU16le(b, e.permissions);
        appendU32le(b, e.id);
    }
    return b;
}

constexpr uint32_t kNoId = 0xFFFFFFFF;

// The bits of a mode, with kAclUser allowed to read and write besides.
Bytes accessAclFor(mode_t mode)
{
    const auto bits = [mode](int shift) { return static_cast<uint16_t>((mode >> shift) & 7); };
    return aclValue({{kUserObj, bits(6), kNoId},
                     {kUser, 6, kAclUser},
                     {kGroupObj, bits(3), kNoId},
                     {kMask, 7, kNoId},
                     {kOther, bits(0), kNoId}});
}

// setfacl -d -m u::rw,u:1234:rw,g::rw,m::rw,o::r
Bytes defaultAcl()
{
    return aclValue({{kUserObj, 6, kNoId},
                     {kUser, 6, kAclUser},
                     {kGroupObj, 6, kNoId},
                     {kMask, 6, kNoId},
                     {kOther, 4, kNoId}});
}

// The value of an attribute, or nothing where the file has none.
std::optional<Bytes> attribute(const std::string& path, const char* name)
{
    const ssize_t size = getxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) {
        return std::nullopt;
    }
    Bytes value(static_cast<size_t>(size));
    const ssize_t got = getxattr(path.c_str(), name, value.data(), value.size());
    if (got < 0) {
        return std::nullopt;
    }
    value.resize(static_cast<size_t>(got));
    return value;
}

// 0, or the error setting the attribute met.
int setAttribute(const std::string& path, const char* name, const Bytes& value)
{
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

// Why a test cannot go on when setting an attribute failed with error, or "".
std::string missingSupport(int error, const std::string& what)
{
    if (error == 0) {
        return "";
    }
    if (error == ENOTSUP) {
        return "the file system under " SONARI3_BUILD_DIR " has no " + what;
    }
    throw std::runtime_error("cannot set " + what + ": " + std::strerror(error));
}

// Gives folder the default ACL above where wanted; why a test cannot go on, or "".
std::string giveDefaultAcl(const std::string& folder, bool wanted)
{
    return wanted ? missingSupport(setAttribute(folder, kDefaultAcl, defaultAcl()), "default ACLs")
                  : "";
}

// The user. attributes of a file, by name.
std::map<std::string, Bytes> userAttributes(const std::string& path)
{
    std::map<std::string, Bytes> found;
    std::string names(4096, '\0');
    const ssize_t listed = listxattr(path.c_str(), names.data(), names.size());
    for (size_t at = 0; listed > 0 && at < static_cast<size_t>(listed);
         at += std::strlen(names.c_str() + at) + 1) {
        const std::string name(names.c_str() + at);
        if (name.rfind("user.", 0) == 0) {
            found[name] = attribute(path, name.c_str()).value_or(Bytes{});
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// What a file has

struct FileState {
    ino_t node = 0;
    nlink_t links = 0;
    mode_t mode = 0;  // permission bits with setuid, setgid and sticky
    uid_t owner = 0;
    gid_t group = 0;
    std::optional<Bytes> acl;
    std::map<std::string, Bytes> attributes;
    Bytes content;
};

FileState stateOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return {st.st_ino,
            st.st_nlink,
            st.st_mode & 07777,
            st.st_uid,
            st.st_gid,
            attribute(path, kAccessAcl),
            userAttributes(path),
            readFile(path)};
}

std::string octal(mode_t mode)
{
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
    return text;
}

// Everything but the node, the link count and the bytes. A replacement keeps the
// ACL and the user. attributes only where the build has Linux's calls for them
// (kept says so): elsewhere owner, group and mode are all it keeps.
void expectSameMetadata(const FileState& now, const FileState& before, bool kept = true)
{
    EXPECT_EQ(octal(now.mode), octal(before.mode));
    EXPECT_EQ(now.owner, before.owner);
    EXPECT_EQ(now.group, before.group);
    if (kept || !leftOutWithoutLinuxExtras("the ACL and user. attributes compared",
                                           linux_extra::kAttributes)) {
        EXPECT_EQ(now.acl, before.acl);
        EXPECT_EQ(now.attributes, before.attributes);
    }
}

// Skips a case run through the unnamed temporary where the build makes none.
#define SKIP_UNNAMED_WITHOUT_LINUX_EXTRAS(temporary)               \
    do {                                                           \
        if ((temporary) == Temporary::Unnamed) {                   \
            SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kUnnamedFiles); \
        }                                                          \
    } while (false)

// ---------------------------------------------------------------------------
// Runs through the seam

// A call made to fail: the nth of its kind, with error.
struct Fault {
    PlatformCall call = PlatformCall::Allocate;
    int nth = 0;  // 0: none
    int error = 0;
};

// The hook's settings, set before each run and inherited by the child; what the
// child saw comes back through memory both share.
struct HookState {
    Temporary temporary = Temporary::Unnamed;
    Fault fault;
    bool refusedUnnamed = false;
    int seen = 0;
    bool faulted = false;
};

HookState* g_hook = nullptr;

int keepHook(PlatformCall call, size_t* /*count*/)
{
    if (const int refused = refuseFirstUnnamed(call, g_hook->temporary == Temporary::Named,
                                               g_hook->refusedUnnamed)) {
        return refused;
    }
    if (g_hook->fault.nth > 0 && call == g_hook->fault.call &&
        ++g_hook->seen == g_hook->fault.nth) {
        g_hook->faulted = true;
        return g_hook->fault.error;
    }
    return 0;
}

// Runs a conversion of in into out through the seam.
RunOutcome convert(const std::string& in, const std::string& out, Temporary temporary,
                   const Fault& fault = {})
{
    if (g_hook == nullptr) {
        void* shared = mmap(nullptr, sizeof(HookState), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        g_hook = new (shared) HookState;
    }
    *g_hook = HookState{};
    g_hook->temporary = temporary;
    g_hook->fault = fault;
    return runWithSeam({in, out}, keepHook);
}

const InputFile& sampleInput()
{
    static const InputFile input = monoInput(22050, 16, noise(2 * 3000, 71));
    return input;
}

const Bytes kOldBytes = noise(700, 72);

// The user an old output of another user belongs to, and that user's group.
constexpr uid_t kOtherUser = 1000;
constexpr gid_t kSharedGroup = 100;

// An old output as a case describes it.
struct OldOutput {
    bool otherOwner;  // belongs to kOtherUser:kSharedGroup (only root can make that)
    mode_t mode;
    bool acl;        // an ACL entry for kAclUser
    bool attribute;  // a user. attribute
};

// Makes the old output at path; returns why the machine cannot, or "".
std::string makeOldOutput(const std::string& path, const OldOutput& old)
{
    writeFile(path, kOldBytes);
    if (old.otherOwner) {
        setOwnership(path, {kOtherUser, kSharedGroup});
    }
    // After the owner: a change of owner clears setuid and setgid.
    setPermissions(path, old.mode);
    // Where a folder's default ACL gave the file an access ACL, the case wants none.
    if (!old.acl && removexattr(path.c_str(), kAccessAcl) != 0 && errno != ENODATA &&
        errno != ENOTSUP) {
        throw std::runtime_error("cannot remove the ACL of " + path);
    }
    std::string missing;
    if (old.acl) {
        missing =
            missingSupport(setAttribute(path, kAccessAcl, accessAclFor(old.mode)), "POSIX ACLs");
    }
    if (missing.empty() && old.attribute) {
        missing = missingSupport(setAttribute(path, kTakeAttribute, bytesOf("take 3, left mic")),
                                 "user. extended attributes");
    }
    return missing;
}

// The folder of a run: the input, and the old output where there is one.
struct RunFolder {
    RunFolder() { writeFile(in(), sampleInput().bytes()); }
    std::string in() const { return dir.file("in.wav"); }
    std::string out() const { return dir.file("out.wav"); }

    DiskDir dir;
};

Transcript converted(const RunFolder& f)
{
    return Transcript().conversion(f.in(), f.out(), sampleInput());
}

// ---------------------------------------------------------------------------
// A replaced output keeps what the old file had

struct KeptCase {
    const char* name;
    OldOutput old;
    bool folderDefaultAcl;  // the folder gives new files an ACL of its own
};

const KeptCase kKeptCases[] = {
    // The ACL rewrites the group bits to its mask: the file shows 02770.
    {"OtherUsersSetgidFileWithAclAndAttribute", {true, 02750, true, true}, false},
    {"OtherUsersSetuidSetgidFile", {true, 06750, false, true}, false},
    {"OtherUsersPlainFile", {true, 0604, false, false}, false},
    {"OwnFileWithAclAndAttribute", {false, 0640, true, true}, false},
    {"OwnSetgidFile", {false, 02755, false, false}, false},
    // The new file must not keep the ACL the folder would give a new file: the old
    // one had none, and user 1234 could not read it.
    {"NoAclWhereTheFolderGivesOne", {false, 0640, false, true}, true},
    {"OtherAclWhereTheFolderGivesOne", {false, 0750, true, false}, true},
};

class Kept : public ::testing::TestWithParam<std::tuple<KeptCase, Temporary>> {};

// The new file has the old one's owner, group, ACL, user. attributes and mode, the
// setuid and setgid bits included; it is a new file (a new node), whole.
TEST_P(Kept, ReplacedOutputHasWhatTheOldOneHad)
{
    noCoreDumps();
    const auto& [c, temporary] = GetParam();
    SKIP_UNNAMED_WITHOUT_LINUX_EXTRAS(temporary);
    if (c.folderDefaultAcl) {
        // The ACL a replacement takes from its folder is taken off again.
        SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kAttributes);
    }
    if (c.old.otherOwner && !runningAsRoot()) {
        GTEST_SKIP() << "only root can give the old output to another user";
    }
    const RunFolder f;
    const std::string noAcl = giveDefaultAcl(f.dir.path, c.folderDefaultAcl);
    if (!noAcl.empty()) {
        GTEST_SKIP() << noAcl;
    }
    const std::string missing = makeOldOutput(f.out(), c.old);
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const FileState before = stateOf(f.out());

    const RunOutcome o = convert(f.in(), f.out(), temporary);

    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, converted(f).out());
    EXPECT_EQ(o.err, converted(f).err());
    const FileState after = stateOf(f.out());
    EXPECT_EQ(after.content, expectedOutput(sampleInput()));
    EXPECT_NE(after.node, before.node) << "written in place, not replaced";
    expectSameMetadata(after, before, kLinuxExtras || (!c.old.acl && !c.old.attribute));
    EXPECT_EQ(directoryEntries(f.dir.path), (Names{"in.wav", "out.wav"}));
}

INSTANTIATE_TEST_SUITE_P(OldOutputs, Kept,
                         ::testing::Combine(::testing::ValuesIn(kKeptCases),
                                            ::testing::ValuesIn(kTemporaries)),
                         CaseAndTemporaryName());

// Other names of the replaced file go on showing the old contents: a hard link made
// before the run still has the old bytes and metadata, and a symbolic link still
// leads to the output, which is the new file.
TEST(KeptNames, OtherNamesOfTheReplacedFile)
{
    noCoreDumps();
    for (const Temporary temporary : kTemporaries) {
        SCOPED_TRACE(nameOf(temporary));
        const RunFolder f;
        const std::string real = f.dir.file("take.wav");
        const std::string missing = makeOldOutput(real, {false, 0640, false, false});
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        std::filesystem::create_hard_link(real, f.dir.file("backup.wav"));
        std::filesystem::create_symlink("take.wav", f.out());
        const FileState before = stateOf(real);

        const RunOutcome o = convert(f.in(), f.out(), temporary);

        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, converted(f).out());
        const FileState backup = stateOf(f.dir.file("backup.wav"));
        EXPECT_EQ(backup.content, kOldBytes);
        EXPECT_EQ(backup.node, before.node);
        EXPECT_EQ(backup.links, 1u);
        EXPECT_TRUE(std::filesystem::is_symlink(f.out()));
        const FileState now = stateOf(real);
        EXPECT_EQ(now.content, expectedOutput(sampleInput()));
        EXPECT_NE(now.node, before.node);
        EXPECT_EQ(now.links, 1u);
        expectSameMetadata(now, before);
        EXPECT_EQ(directoryEntries(f.dir.path),
                  (Names{"backup.wav", "in.wav", "out.wav", "take.wav"}));
    }
}

// ---------------------------------------------------------------------------
// A new output gets what touch would give it

struct NewCase {
    const char* name;
    mode_t umask;
    bool folderDefaultAcl;
};

const NewCase kNewCases[] = {
    {"PlainFolderUmask027", 027, false},
    {"PlainFolderUmask002", 002, false},
    // The default ACL, not the umask, decides: 0664 with the ACL's entries working.
    {"DefaultAclFolderUmask077", 077, true},
};

class NewOutput : public ::testing::TestWithParam<std::tuple<NewCase, Temporary>> {};

// The output's mode and ACL are those of a file made beside it by
// open(O_CREAT, 0666) under the same umask, as touch makes one.
TEST_P(NewOutput, GetsTheModeTouchWouldGive)
{
    noCoreDumps();
    const auto& [c, temporary] = GetParam();
    SKIP_UNNAMED_WITHOUT_LINUX_EXTRAS(temporary);
    if (c.folderDefaultAcl) {
        // The mode of a named file comes from the folder's default ACL, read as an
        // attribute.
        SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kAttributes);
    }
    const RunFolder f;
    const std::string noAcl = giveDefaultAcl(f.dir.path, c.folderDefaultAcl);
    if (!noAcl.empty()) {
        GTEST_SKIP() << noAcl;
    }
    const UmaskScope mask(c.umask);
    const std::string sibling = f.dir.file("touched");
    const int fd = open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    close(fd);

    const RunOutcome o = convert(f.in(), f.out(), temporary);

    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, converted(f).out());
    const FileState touched = stateOf(sibling);
    const FileState made = stateOf(f.out());
    EXPECT_EQ(made.content, expectedOutput(sampleInput()));
    expectSameMetadata(made, touched);
    if (c.folderDefaultAcl) {
        EXPECT_TRUE(made.acl.has_value());
    } else {
        EXPECT_EQ(octal(made.mode), octal(0666 & ~c.umask));
    }
    EXPECT_EQ(directoryEntries(f.dir.path), (Names{"in.wav", "out.wav", "touched"}));
}

INSTANTIATE_TEST_SUITE_P(Folders, NewOutput,
                         ::testing::Combine(::testing::ValuesIn(kNewCases),
                                            ::testing::ValuesIn(kTemporaries)),
                         CaseAndTemporaryName());

// ---------------------------------------------------------------------------
// A keep that fails is a write failure; one the file system cannot do is none

struct KeepFaultCase {
    const char* name;
    Fault fault;
    bool refused;
    bool otherOwner;         // the old output is another user's (root only)
    mode_t modeBitsDropped;  // what a run that goes on leaves off the old mode
    bool acl = true;         // the old output has an ACL
};

// The old output has one user. attribute, and an ACL unless the case says not. The
// ACL's calls are their own kind: reading (twice) and writing it, or where the old
// file had none, removing the one the new file may have taken from the folder. The
// attribute calls are listing (twice), reading (twice) and writing.
const KeepFaultCase kKeepFaultCases[] = {
    {"OwnerFails", {PlatformCall::Owner, 1, EIO}, true, true, 0},
    {"AttributeListingFails", {PlatformCall::Attributes, 1, EIO}, true, false, 0},
    {"AttributeReadingFails", {PlatformCall::Attributes, 4, EIO}, true, false, 0},
    {"AttributeWritingFails", {PlatformCall::Attributes, 5, EIO}, true, false, 0},
    {"AclReadingFails", {PlatformCall::Acl, 1, EIO}, true, false, 0},
    {"AclWritingFails", {PlatformCall::Acl, 3, EIO}, true, false, 0},
    {"AclRemovalFails", {PlatformCall::Acl, 1, EIO}, true, false, 0, false},
    {"PermissionsFail", {PlatformCall::Permissions, 1, EIO}, true, false, 0},
    // A user who may not give the file away keeps neither owner nor, not being in
    // the group, the group: setuid and setgid go with them.
    {"OwnerRefused", {PlatformCall::Owner, 1, EPERM}, false, true, S_ISUID | S_ISGID},
    // Root in a user namespace that maps neither the old owner nor the old group: the
    // system answers EINVAL, as cp finds; the group alone is kept where it can be.
    {"OwnerUnmappedInANamespace", {PlatformCall::Owner, 1, EINVAL}, false, true, S_ISUID},
    // File systems without extended attributes, or without ACLs.
    {"NoExtendedAttributes", {PlatformCall::Attributes, 1, ENOTSUP}, false, false, 0},
    {"NoUserAttributes", {PlatformCall::Attributes, 5, ENOTSUP}, false, false, 0},
    {"NoAcls", {PlatformCall::Acl, 3, EOPNOTSUPP}, false, false, 0},
    {"NoAclsToRemove", {PlatformCall::Acl, 1, EOPNOTSUPP}, false, false, 0, false},
};

class KeepFault : public ::testing::TestWithParam<std::tuple<KeepFaultCase, Temporary>> {};

// Refused: "書き込みにに失敗しました." after both reports with the failed call's error
// on the cause line, the old output as it was (the same file, bytes and metadata)
// and no temporary file left. Otherwise the output is replaced.
TEST_P(KeepFault, IsAWriteFailureUnlessTheFileSystemCannotKeep)
{
    noCoreDumps();
    const auto& [c, temporary] = GetParam();
    SKIP_UNNAMED_WITHOUT_LINUX_EXTRAS(temporary);
    if (c.fault.call == PlatformCall::Attributes || c.fault.call == PlatformCall::Acl) {
        SKIP_WITHOUT_LINUX_EXTRAS(linux_extra::kAttributes);
    }
    if (c.otherOwner && !runningAsRoot()) {
        GTEST_SKIP() << "only root can give the old output to another user, which is when "
                        "the owner is copied";
    }
    const RunFolder f;
    const std::string missing = makeOldOutput(f.out(), {c.otherOwner, 06750, c.acl, true});
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const FileState before = stateOf(f.out());

    const RunOutcome o = convert(f.in(), f.out(), temporary, c.fault);

    EXPECT_TRUE(g_hook->faulted) << "the run never made the call the case fails";
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(directoryEntries(f.dir.path), (Names{"in.wav", "out.wav"}));
    const FileState now = stateOf(f.out());
    if (c.refused) {
        const Transcript t = Transcript()
                                 .report(f.in(), sampleInput())
                                 .report(f.in(), sampleInput())
                                 .writeFailed()
                                 .cause(c.fault.error);
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(o.out, t.out());
        EXPECT_EQ(o.err, t.err());
        EXPECT_EQ(now.node, before.node);
        EXPECT_EQ(now.content, before.content);
        expectSameMetadata(now, before);
    } else {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, converted(f).out());
        EXPECT_EQ(now.content, expectedOutput(sampleInput()));
        EXPECT_EQ(octal(now.mode), octal(before.mode & ~c.modeBitsDropped));
    }
}

INSTANTIATE_TEST_SUITE_P(Keeps, KeepFault,
                         ::testing::Combine(::testing::ValuesIn(kKeepFaultCases),
                                            ::testing::ValuesIn(kTemporaries)),
                         CaseAndTemporaryName());

// ---------------------------------------------------------------------------
// Hidden names are random, and one that is taken (by another run in the same
// folder, say) is passed over for a fresh one: for the named temporary file and for
// the hidden link of an unnamed output that replaces a file.

struct TakenNameCase {
    const char* name;
    Temporary temporary;
    bool existing;  // an old output is there to replace
    Fault fault;
};

const TakenNameCase kTakenNameCases[] = {
    {"NamedTemporary", Temporary::Named, false, {PlatformCall::Create, 1, EEXIST}},
    {"LinkOfAReplacement", Temporary::Unnamed, true, {PlatformCall::Link, 1, EEXIST}},
};

class TakenName : public ::testing::TestWithParam<TakenNameCase> {};

TEST_P(TakenName, IsPassedOverAndTheRunConverts)
{
    noCoreDumps();
    const TakenNameCase& c = GetParam();
    SKIP_UNNAMED_WITHOUT_LINUX_EXTRAS(c.temporary);
    const RunFolder f;
    if (c.existing) {
        writeFile(f.out(), kOldBytes);
    }

    const RunOutcome o = convert(f.in(), f.out(), c.temporary, c.fault);

    EXPECT_TRUE(g_hook->faulted) << "the run never made the call the case fails";
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, converted(f).out());
    EXPECT_EQ(readFile(f.out()), expectedOutput(sampleInput()));
    EXPECT_EQ(directoryEntries(f.dir.path), (Names{"in.wav", "out.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Names, TakenName, ::testing::ValuesIn(kTakenNameCases), CaseName());

// ---------------------------------------------------------------------------
// An ordinary user in a shared group

constexpr uid_t kMember = 1001;

struct MemberCase {
    const char* name;
    mode_t folderMode;  // the folder is kOtherUser:kSharedGroup
    mode_t oldMode;     // the old output is kOtherUser:kSharedGroup
    gid_t primaryGroup;
    bool inSharedGroup;  // kSharedGroup among the user's groups
    gid_t group;         // the new file's group
    mode_t mode;         // and mode; its owner is the user, who cannot give it away
};

const MemberCase kMemberCases[] = {
    // The folder's setgid gives the new file its group.
    {"SetgidFolderPrimaryGroup", 02775, 0660, kSharedGroup, true, kSharedGroup, 0660},
    // The new file is made in the user's own group, then given the shared one.
    {"PlainFolderOtherPrimaryGroup", 0775, 0660, kMember, true, kSharedGroup, 0660},
    {"SetgidKeptWithTheGroup", 0775, 02770, kMember, true, kSharedGroup, 02770},
    {"SetuidDroppedWithTheOwner", 0775, 06770, kMember, true, kSharedGroup, 02770},
    // Not in the group: the file stays in the user's own, and loses setgid.
    {"NotAMemberLosesTheGroup", 0777, 02776, kMember, false, kMember, 0776},
};

class SharedGroup : public ::testing::TestWithParam<MemberCase> {};

// A folder a user who has dropped root's rights can reach by its name: the build
// tree's where it lets others through, else the system's temporary folder; empty
// when neither does.
std::string folderForOthers()
{
    if (reachableByOthers(SONARI3_BUILD_DIR)) {
        return SONARI3_BUILD_DIR;
    }
    const std::filesystem::path temporary = std::filesystem::temp_directory_path();
    return reachableByOthers(temporary) ? temporary.string() : std::string();
}

// The program's main in a forked child that has become kMember with the case's
// groups (a forked copy: where only root can reach the build tree, the built
// program could not be started as another user).
RunOutcome convertAsMember(const std::vector<std::string>& args, gid_t primary, bool inShared,
                           const std::string& folder = "")
{
    const auto body = [&] {
        const gid_t groups[] = {kSharedGroup};
        if ((!folder.empty() && chdir(folder.c_str()) != 0) ||
            setgroups(inShared ? 1 : 0, groups) != 0 || setgid(primary) != 0 ||
            setuid(kMember) != 0) {
            return 126;
        }
        platformSetUp();
        return callMain(args);
    };
    return Launch(body, LaunchOptions{}).wait();
}

// Replacing another member's file: the group stays where the user belongs to it,
// the owner becomes the user, the mode is kept (setgid only with the group, setuid
// never).
TEST_P(SharedGroup, MemberKeepsTheGroupWhereTheyBelongToIt)
{
    noCoreDumps();
    const MemberCase& c = GetParam();
    if (!runningAsRoot()) {
        GTEST_SKIP() << "only root can make the shared folder and become another user";
    }
    const std::string base = folderForOthers();
    if (base.empty()) {
        GTEST_SKIP() << "neither the build tree nor the temporary folder lets other users through";
    }
    const DiskDir dir(base);
    setPermissions(dir.path, 0755);
    const std::string folder = dir.file("shared");
    makeFolder(folder, 0755);
    setOwnership(folder, {kOtherUser, kSharedGroup});
    setPermissions(folder, c.folderMode);
    const std::string in = folder + "/in.wav";
    const std::string out = folder + "/out.wav";
    writeFile(in, sampleInput().bytes());
    setPermissions(in, 0644);
    writeFile(out, kOldBytes);
    setOwnership(out, {kOtherUser, kSharedGroup});
    setPermissions(out, c.oldMode);

    const RunOutcome o = convertAsMember({in, out}, c.primaryGroup, c.inSharedGroup);

    EXPECT_EQ(o.signal, 0);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, Transcript().conversion(in, out, sampleInput()).out());
    const FileState now = stateOf(out);
    EXPECT_EQ(now.content, expectedOutput(sampleInput()));
    EXPECT_EQ(now.owner, kMember);
    EXPECT_EQ(now.group, c.group);
    EXPECT_EQ(octal(now.mode), octal(c.mode));
    EXPECT_EQ(directoryEntries(folder), (Names{"in.wav", "out.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Members, SharedGroup, ::testing::ValuesIn(kMemberCases), CaseName());

// The same replacement by relative names, from a working folder inside one the
// user cannot pass through (as a user's shell can be, after a change of rights):
// the output's links are followed from the working folder, never looked up from
// the root, so nothing above it needs searching.
TEST(SharedGroupPaths, RelativeNamesBelowAFolderTheUserCannotEnter)
{
    noCoreDumps();
    if (!runningAsRoot()) {
        GTEST_SKIP() << "only root can make the shared folder and become another user";
    }
    const DiskDir dir;
    setPermissions(dir.path, 0700);
    const std::string folder = dir.file("shared");
    makeFolder(folder, 0755);
    setOwnership(folder, {kOtherUser, kSharedGroup});
    setPermissions(folder, 02775);
    writeFile(folder + "/in.wav", sampleInput().bytes());
    setPermissions(folder + "/in.wav", 0644);
    writeFile(folder + "/out.wav", kOldBytes);
    setOwnership(folder + "/out.wav", {kOtherUser, kSharedGroup});
    setPermissions(folder + "/out.wav", 0660);

    const RunOutcome o = convertAsMember({"in.wav", "out.wav"}, kSharedGroup, true, folder);

    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 0) << o.err;
    const FileState now = stateOf(folder + "/out.wav");
    EXPECT_EQ(now.content, expectedOutput(sampleInput()));
    EXPECT_EQ(now.group, kSharedGroup);
    EXPECT_EQ(directoryEntries(folder), (Names{"in.wav", "out.wav"}));
}

}  // namespace
