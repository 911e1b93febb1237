// Power loss at every point of a conversion: the platform layer's calls of a run
// are recorded through the seam with the file or name each one touched, and every
// state a power loss could leave is built from them. A file's bytes are on disk
// only up to its last sync; a name operation (the creation of a named file, a link,
// a rename, an exchange, a removal) is atomic, and since the folder is never synced
// a power loss keeps any prefix of the name operations made before it. The
// output's path must then hold the old file or the whole new output, no other file
// may change, and at most one hidden file may be left, holding one of them.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/seam_run.h"
#include "support/wav_builder.h"

namespace {

constexpr int kMaxEvents = 4096;
constexpr size_t kNameRoom = 64;

// What one call did, as the recorder saw it.
struct Event {
    PlatformCall kind;
    int64_t file;    // the descriptor it wrote or synced, or linked in
    int64_t result;  // for a creation, the new file's descriptor
    size_t count;    // bytes asked for, for a write
    char name[kNameRoom];
    char other[kNameRoom];
};

// What the test did to the output's folder in the middle of a run.
enum class Meddling {
    None,
    // Just before the exchange, another file is renamed over the output's name:
    // the run must swap it back and leave it with its bytes.
    OtherFileAtTheExchange,
};

// Shared with the forked run, so that what it did comes back to the test.
struct Record {
    int events = 0;
    bool overflow = false;
    Event seen[kMaxEvents] = {};
    Meddling meddling = Meddling::None;
    bool forceNamed = false;  // the first creation fails as on a file system without unnamed files
    bool refusedCreate = false;
    bool meddled = false;
    char folder[512] = {};
};

Record* g_record = nullptr;

constexpr char kOtherStaging[] = "other.staging";

void copyName(char* to, const char* from)
{
    if (from == nullptr) {
        to[0] = '\0';
        return;
    }
    // Paths are kept by their last name: every name the model follows is in the folder.
    const char* slash = std::strrchr(from, '/');
    std::snprintf(to, kNameRoom, "%s", slash != nullptr ? slash + 1 : from);
}

void append(PlatformCall kind, int64_t file, int64_t result, size_t count, const char* name,
            const char* other)
{
    if (g_record->events >= kMaxEvents) {
        g_record->overflow = true;
        return;
    }
    Event& e = g_record->seen[g_record->events++];
    e.kind = kind;
    e.file = file;
    e.result = result;
    e.count = count;
    copyName(e.name, name);
    copyName(e.other, other);
}

bool modelled(PlatformCall kind)
{
    switch (kind) {
    case PlatformCall::Create:
    case PlatformCall::Write:
    case PlatformCall::Sync:
    case PlatformCall::Link:
    case PlatformCall::Rename:
    case PlatformCall::Exchange:
    case PlatformCall::Remove:
        return true;
    default:
        return false;
    }
}

void recorder(PlatformCall call, const PlatformCallSubject& subject, int64_t result, size_t count)
{
    if (result == -1 || !modelled(call)) {
        return;
    }
    append(call, subject.file, result, count, subject.name, subject.other);
}

int hook(PlatformCall call, size_t* /*count*/)
{
    if (call == PlatformCall::Create && g_record->forceNamed && !g_record->refusedCreate) {
        g_record->refusedCreate = true;
        return EOPNOTSUPP;
    }
    if (call == PlatformCall::Exchange && !g_record->meddled &&
        g_record->meddling == Meddling::OtherFileAtTheExchange) {
        g_record->meddled = true;
        const std::string folder = g_record->folder;
        if (std::rename((folder + "/" + kOtherStaging).c_str(), (folder + "/out.wav").c_str()) ==
            0) {
            append(PlatformCall::Rename, -1, 0, 0, kOtherStaging, "out.wav");
        }
    }
    return 0;
}

// The files the model tells apart.
enum FileId { kInput, kOld, kNew, kOther };

struct Contents {
    Bytes input;
    Bytes old;    // the old output (the input itself for a conversion in place)
    Bytes whole;  // the whole new output
    Bytes other;
};

// The folder after a power loss: each name with what its file holds on disk.
using Folder = std::map<std::string, Bytes>;

// The state a power loss leaves when it comes after the first `calls` events, of
// whose name operations only the first `kept` reached the disk. Without the power
// loss (lost false), every byte written is there.
Folder afterPowerLoss(const std::vector<Event>& events, size_t calls, size_t kept,
                      const std::map<std::string, FileId>& start, const Contents& c,
                      bool lost = true)
{
    std::map<std::string, FileId> names = start;
    std::map<int64_t, FileId> descriptors;
    size_t written = 0;
    size_t durable = 0;
    size_t nameOps = 0;
    for (size_t i = 0; i < calls; ++i) {
        const Event& e = events[i];
        const bool nameOp = e.kind == PlatformCall::Link || e.kind == PlatformCall::Rename ||
                            e.kind == PlatformCall::Exchange || e.kind == PlatformCall::Remove ||
                            (e.kind == PlatformCall::Create && std::strcmp(e.name, ".") != 0);
        const bool applies = !nameOp || nameOps++ < kept;
        switch (e.kind) {
        case PlatformCall::Create:
            descriptors[e.result] = kNew;
            if (nameOp && applies) {
                names[e.name] = kNew;
            }
            break;
        case PlatformCall::Write:
            written += descriptors.count(e.file) != 0 ? e.count : 0;
            break;
        case PlatformCall::Sync:
            durable = descriptors.count(e.file) != 0 ? written : durable;
            break;
        case PlatformCall::Link:
            if (applies) {
                names[e.other] = e.name[0] == '\0' ? descriptors.at(e.file) : names.at(e.name);
            }
            break;
        case PlatformCall::Rename:
            if (applies) {
                names[e.other] = names.at(e.name);
                names.erase(e.name);
            }
            break;
        case PlatformCall::Exchange:
            if (applies) {
                std::swap(names.at(e.name), names.at(e.other));
            }
            break;
        case PlatformCall::Remove:
            if (applies) {
                names.erase(e.name);
            }
            break;
        default:
            break;
        }
    }
    const size_t there = lost ? durable : written;
    Folder folder;
    for (const auto& [name, id] : names) {
        switch (id) {
        case kInput:
            folder[name] = c.input;
            break;
        case kOld:
            folder[name] = c.old;
            break;
        case kOther:
            folder[name] = c.other;
            break;
        case kNew:
            folder[name] = Bytes(
                c.whole.begin(),
                c.whole.begin() + static_cast<std::ptrdiff_t>(std::min(there, c.whole.size())));
            break;
        }
    }
    return folder;
}

size_t nameOperations(const std::vector<Event>& events, size_t calls)
{
    size_t n = 0;
    for (size_t i = 0; i < calls; ++i) {
        const Event& e = events[i];
        n += e.kind == PlatformCall::Link || e.kind == PlatformCall::Rename ||
                     e.kind == PlatformCall::Exchange || e.kind == PlatformCall::Remove ||
                     (e.kind == PlatformCall::Create && std::strcmp(e.name, ".") != 0)
                 ? 1
                 : 0;
    }
    return n;
}

bool isHidden(const std::string& name)
{
    return name.rfind(".sonari3-", 0) == 0;
}

bool isPrefixOf(const Bytes& part, const Bytes& whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

enum class Output { New, Existing, InPlace };

struct Case {
    const char* name;
    Output output;
    bool named;  // through a named temporary, as where the file system has no unnamed files
    Meddling meddling;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

const Case kCases[] = {
    {"ReplacingAnOutput", Output::Existing, false, Meddling::None},
    {"InPlace", Output::InPlace, false, Meddling::None},
    {"NewOutput", Output::New, false, Meddling::None},
    {"ReplacingThroughANamedTemporary", Output::Existing, true, Meddling::None},
    {"InPlaceThroughANamedTemporary", Output::InPlace, true, Meddling::None},
    {"NewOutputThroughANamedTemporary", Output::New, true, Meddling::None},
    {"SwapBackOfAnotherFile", Output::Existing, false, Meddling::OtherFileAtTheExchange},
    {"SwapBackThroughANamedTemporary", Output::Existing, true, Meddling::OtherFileAtTheExchange},
};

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
        platformSetCallRecorder(nullptr);
        munmap(g_record, sizeof(Record));
        g_record = nullptr;
    }
};

}  // namespace

TEST_P(PowerLoss, LeavesTheOldOrTheWholeOutputAndChangesNoOtherFile)
{
    const Case c = GetParam();
    // Several blocks, so that the output is written in several steps.
    const InputFile input = monoInput(44100, 16, noise(1200 * 1000, 71));
    const TempDir dir;
    std::snprintf(g_record->folder, sizeof g_record->folder, "%s", dir.path.c_str());
    g_record->forceNamed = c.named;
    g_record->meddling = c.meddling;
    const std::string in = dir.file("in.wav");
    const std::string out = c.output == Output::InPlace ? in : dir.file("out.wav");
    const std::string target = c.output == Output::InPlace ? "in.wav" : "out.wav";
    Contents contents;
    contents.input = input.bytes();
    contents.whole = expectedOutput(input);
    contents.old = c.output == Output::InPlace ? contents.input : noise(4000, 72);
    contents.other = noise(3000, 73);
    writeFile(in, contents.input);
    std::map<std::string, FileId> start{{"in.wav", c.output == Output::InPlace ? kOld : kInput}};
    if (c.output == Output::Existing) {
        writeFile(out, contents.old);
        start["out.wav"] = kOld;
    }
    if (c.meddling != Meddling::None) {
        writeFile(dir.file(kOtherStaging), contents.other);
        start[kOtherStaging] = kOther;
    }
    const bool swapBack = c.meddling == Meddling::OtherFileAtTheExchange;

    platformSetCallRecorder(recorder);
    const RunOutcome o = runWithSeam({in, out}, hook);

    ASSERT_FALSE(g_record->overflow);
    ASSERT_EQ(g_record->refusedCreate, c.named) << "the run never tried an unnamed file";
    ASSERT_EQ(g_record->meddled, swapBack) << "the run never exchanged the files";
    const std::vector<Event> events(g_record->seen, g_record->seen + g_record->events);
    // The model's end must be the real folder, or it proves nothing.
    Folder real;
    for (const std::string& name : directoryEntries(dir.path)) {
        real[name] = readFile(dir.file(name));
    }
    ASSERT_EQ(afterPowerLoss(events, events.size(), nameOperations(events, events.size()), start,
                             contents, false),
              real);
    if (swapBack) {
        ASSERT_EQ(o.status, kRefusedStatus);
        ASSERT_EQ(readFile(out), contents.other);
    } else {
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_EQ(readFile(out), contents.whole);
    }

    for (size_t calls = 0; calls <= events.size(); ++calls) {
        for (size_t kept = 0; kept <= nameOperations(events, calls); ++kept) {
            const Folder state = afterPowerLoss(events, calls, kept, start, contents);
            SCOPED_TRACE("power lost after call " + std::to_string(calls) + " of " +
                         std::to_string(events.size()) + ", with " + std::to_string(kept) +
                         " name operations on disk");
            size_t hidden = 0;
            bool otherKept = !swapBack;
            for (const auto& [name, bytes] : state) {
                otherKept = otherKept || bytes == contents.other;
                if (isHidden(name)) {
                    ++hidden;
                    // A named temporary holds whatever was written so far until the
                    // commit; a hidden name of the commit holds a whole file.
                    const bool partial = c.named && isPrefixOf(bytes, contents.whole);
                    EXPECT_TRUE(bytes == contents.old || bytes == contents.whole ||
                                (swapBack && bytes == contents.other) || partial)
                        << name << " holds " << bytes.size() << " bytes";
                    continue;
                }
                if (name == target) {
                    if (c.output == Output::New) {
                        // A new output is not synced (as with cp): it may be short.
                        EXPECT_TRUE(isPrefixOf(bytes, contents.whole));
                    } else {
                        EXPECT_TRUE(bytes == contents.old || bytes == contents.whole ||
                                    (swapBack && bytes == contents.other))
                            << "the output's path holds " << bytes.size() << " bytes";
                    }
                    continue;
                }
                EXPECT_EQ(start.count(name), 1u) << name << " appeared";
            }
            EXPECT_LE(hidden, 1u);
            EXPECT_TRUE(otherKept) << "the other file is lost";
            EXPECT_EQ(state.count("in.wav"), 1u);
            if (c.output != Output::InPlace) {
                EXPECT_EQ(state.at("in.wav"), contents.input);
            }
            if (c.output != Output::New && !swapBack) {
                EXPECT_EQ(state.count(target), 1u) << "the output's path is empty";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(crash_simulation, PowerLoss, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });
