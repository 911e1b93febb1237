// The crash model: every state a power loss can leave, built from a run's call log,
// and the mutants of a log that a wrong writer would have left.
#include "support/crash_model.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

namespace {

// Lies outside 07777, so it cannot equal a real mode after masking.
constexpr uint32_t kUnknownMode = 0xFFFFFFFFu;
// Caps only the stored messages; bad() still counts every failure.
constexpr size_t kMaxFindings = 8;

bool isHidden(const std::string& name)
{
    // rfind with position 0 tests whether name starts with the prefix.
    return name.rfind(kPlatformHiddenPrefix, 0) == 0;
}

// A change of bytes since the last sync: a write, or a cut to length.
struct DataOp {
    size_t call = 0;
    // With cut set, length is the new size and offset plays no part.
    bool cut = false;
    uint64_t offset = 0;
    uint64_t length = 0;
    // Points into the trace's byte store; it stays null when the log kept no bytes, and such a
    // write then changes neither the bytes nor the size.
    const uint8_t* bytes = nullptr;
};

// A change of metadata since the last sync; a mode change carries the mode.
struct MetaOp {
    size_t call = 0;
    // Owner, ACL and attribute changes keep kUnknownMode: they count as metadata changes but leave
    // the mode as it was.
    uint32_t mode = kUnknownMode;
};

struct FileModel {
    // Set only for files present in the folder before the run.
    bool seeded = false;
    std::string createdAs;  // the name a named temporary was created under
    Bytes durable;          // on disk as of the last sync
    Bytes current;          // as the run sees it
    std::vector<DataOp> pending;
    uint32_t durableMode = kUnknownMode;
    size_t durableMeta = 0;  // metadata changes on disk
    std::vector<MetaOp> pendingMeta;
    size_t syncs = 0;
};

void applyData(Bytes& b, const DataOp& op)
{
    // resize truncates, or grows with zero bytes.
    if (op.cut) {
        b.resize(op.length);
        return;
    }
    if (op.bytes == nullptr || op.length == 0) {
        return;
    }
    // Writing 4 bytes at offset 10 into a 6-byte file gives 14 bytes, with bytes 6 to 9 zero.
    if (b.size() < op.offset + op.length) {
        b.resize(op.offset + op.length);
    }
    std::memcpy(b.data() + op.offset, op.bytes, op.length);
}

struct NameOp {
    size_t call = 0;
    PlatformCall kind = PlatformCall::Create;
    std::string name;
    std::string other;
    FileIdentity file;
    // The identity logged for other; only an exchange reads it.
    FileIdentity second;
};

using NameMap = std::map<std::string, FileIdentity>;

void applyName(NameMap& names, const NameOp& op)
{
    switch (op.kind) {
    case PlatformCall::Create:
        // Binds the name, replacing whatever it named.
        names[op.name] = op.file;
        break;
    case PlatformCall::Link:
        // The link takes the logged file when known or when name is unmapped; otherwise it takes
        // what name maps to now.
        names[op.other] = op.file.known() || names.count(op.name) == 0 ? op.file : names[op.name];
        break;
    case PlatformCall::Rename: {
        const auto from = names.find(op.name);
        // A rename of an unmapped name falls back to the logged file; whatever other named is
        // replaced.
        const FileIdentity moved = from != names.end() ? from->second : op.file;
        if (from != names.end()) {
            names.erase(from);
        }
        names[op.other] = moved;
        break;
    }
    case PlatformCall::Exchange: {
        const auto a = names.find(op.name);
        const auto b = names.find(op.other);
        // A side missing from the map takes its logged identity, and the two are swapped.
        const FileIdentity fa = a != names.end() ? a->second : op.file;
        const FileIdentity fb = b != names.end() ? b->second : op.second;
        names[op.name] = fb;
        names[op.other] = fa;
        break;
    }
    case PlatformCall::Remove:
        names.erase(op.name);
        break;
    default:
        break;
    }
}

// The world the log builds, call by call.
struct World {
    std::map<FileIdentity, FileModel> files;
    // Name operations are kept apart from file contents and in log order, so any prefix of them
    // can be replayed over seedNames.
    std::vector<NameOp> nameOps;
    NameMap seedNames;
};

World startWorld(const FolderSeed& seed)
{
    World w;
    for (const auto& [name, file] : seed) {
        // Seed files start fully synced: durable equals current and nothing is pending.
        FileModel& f = w.files[file.id];
        f.seeded = true;
        f.durable = file.bytes;
        f.current = file.bytes;
        f.durableMode = file.mode;
        w.seedNames[name] = file.id;
    }
    return w;
}

bool metaChange(PlatformCall call)
{
    // These four count as metadata changes; only Permissions carries a mode.
    return call == PlatformCall::Permissions || call == PlatformCall::Owner ||
           call == PlatformCall::Acl || call == PlatformCall::Attributes;
}

// Takes one call into the world.
void step(World& w, const CallTrace& trace, size_t i, const FileIdentity& folder)
{
    const LoggedCall& c = trace.calls[i];
    if (!changesFiles(c)) {
        return;
    }
    // A Create with a known identity replaces any earlier model under that identity with an empty
    // file. createdAs is recorded only for names made in the watched folder.
    if (c.call == PlatformCall::Create && c.file.known()) {
        FileModel fresh;
        if (isNameOperation(c) && c.folder == folder) {
            fresh.createdAs = c.name;
        }
        w.files[c.file] = fresh;
    }
    if (isNameOperation(c)) {
        // Name operations in other folders are dropped; those with an unknown folder are kept.
        if (c.folder == folder || !c.folder.known()) {
            w.nameOps.push_back({i, c.call, c.name, c.other, c.file, c.second});
        }
        return;
    }
    if (!c.file.known()) {
        return;
    }
    FileModel& f = w.files[c.file];
    if (c.call == PlatformCall::Write) {
        DataOp op;
        op.call = i;
        op.cut = c.cut;
        op.offset = c.offset;
        op.length = c.length;
        // Bytes are attached only when the log kept them and the offset is known; otherwise the
        // write changes no bytes in the model.
        if (!c.cut && c.bytesAt != kNoBytes && c.offset != kNoBytes) {
            op.bytes = trace.bytes.data() + c.bytesAt;
        }
        // current takes the write at once; pending keeps it so each crash choice can keep or drop
        // it.
        applyData(f.current, op);
        f.pending.push_back(op);
    } else if (c.call == PlatformCall::Sync) {
        // A sync makes current durable, moves every pending metadata change to disk and keeps the
        // last known mode among them.
        f.durable = f.current;
        f.pending.clear();
        f.durableMeta += f.pendingMeta.size();
        for (const MetaOp& m : f.pendingMeta) {
            f.durableMode = m.mode != kUnknownMode ? m.mode : f.durableMode;
        }
        f.pendingMeta.clear();
        ++f.syncs;
    } else if (metaChange(c.call)) {
        MetaOp m;
        m.call = i;
        if (c.call == PlatformCall::Permissions) {
            // The new mode travels in the length field.
            m.mode = static_cast<uint32_t>(c.length) & 07777u;
        }
        f.pendingMeta.push_back(m);
    }
    // A reservation (room kept, size unchanged) leaves bytes and size as they were.
}

// One choice of which unsynced changes of a file reached the disk.
struct Choice {
    std::vector<bool> keep;  // per pending data change
    std::string label;
};

// Up to kAllSubsetsUpTo pending writes, every subset is made, with label digits in write order.
// For n = 2, masks 0 to 3 give "00", "10", "01", "11"; n = 0 gives the single choice "no unsynced
// writes".
std::vector<Choice> choicesFor(size_t n, bool* sampled)
{
    std::vector<Choice> out;
    *sampled = n > kAllSubsetsUpTo;
    if (!*sampled) {
        for (uint64_t mask = 0; mask < (uint64_t{1} << n); ++mask) {
            Choice c;
            c.keep = std::vector<bool>(n);
            std::string kept;
            for (size_t i = 0; i < n; ++i) {
                c.keep[i] = ((mask >> i) & 1u) != 0;
                kept += c.keep[i] ? '1' : '0';
            }
            c.label = n == 0 ? "no unsynced writes" : "unsynced writes kept " + kept;
            out.push_back(c);
        }
        return out;
    }
    // Above the limit there are 2 + 2n fixed choices (all, none, each write lost alone, each kept
    // alone) plus kSampledSubsets random ones.
    out.push_back(
        {std::vector<bool>(n, true), "all " + std::to_string(n) + " unsynced writes kept"});
    out.push_back(
        {std::vector<bool>(n, false), "all " + std::to_string(n) + " unsynced writes lost"});
    for (size_t i = 0; i < n; ++i) {
        Choice lost{std::vector<bool>(n, true), "unsynced write " + std::to_string(i + 1) + " of " +
                                                    std::to_string(n) + " lost, the rest kept"};
        lost.keep[i] = false;
        out.push_back(lost);
        Choice kept{std::vector<bool>(n, false), "unsynced write " + std::to_string(i + 1) +
                                                     " of " + std::to_string(n) +
                                                     " kept, the rest lost"};
        kept.keep[i] = true;
        out.push_back(kept);
    }
    // Seeding with kSampleSeed + n makes the sample the same on every run for a given count.
    std::mt19937_64 random(kSampleSeed + n);
    for (size_t s = 0; s < kSampledSubsets; ++s) {
        Choice c{std::vector<bool>(n), "sampled subset " + std::to_string(s + 1)};
        for (size_t i = 0; i < n; ++i) {
            c.keep[i] = (random() & 1u) != 0;
        }
        out.push_back(c);
    }
    return out;
}

// The states one file can be in after the cut, made on demand.
struct Variants {
    std::vector<Choice> choices;
    // Two slots per choice, at ci * 2 + sizeKept, filled on first use.
    std::vector<std::optional<Bytes>> made;
    // Any prefix of the pending metadata changes may be on disk, so there are pending + 1
    // prefixes.
    size_t metaPrefixes = 1;
};

Bytes materialise(const FileModel& f, const Choice& c, bool sizeKept)
{
    // Starts from the synced bytes and applies the kept writes in their order. sizeKept covers the
    // size reaching disk without the bytes: durable 10 bytes, current 20 and no write kept give 20
    // bytes ending in 10 zeros.
    Bytes b = f.durable;
    for (size_t i = 0; i < f.pending.size(); ++i) {
        if (c.keep[i]) {
            applyData(b, f.pending[i]);
        }
    }
    if (sizeKept && b.size() < f.current.size()) {
        b.resize(f.current.size());
    }
    return b;
}

// The mode of a file whose first metaKept unsynced metadata changes are on disk.
uint32_t modeWith(const FileModel& f, size_t metaKept)
{
    // Changes without a mode are passed over, so the last mode-carrying change in the prefix wins.
    uint32_t mode = f.durableMode;
    for (size_t i = 0; i < metaKept; ++i) {
        mode = f.pendingMeta[i].mode != kUnknownMode ? f.pendingMeta[i].mode : mode;
    }
    return mode;
}

// What a byte at p may be in the file a byte-by-byte promise covers.
enum class ByteRule { OfNewOutput, OldOrNew };

bool bytesFollow(ByteRule rule, const uint8_t* b, uint64_t offset, uint64_t n,
                 const CrashExpectation& e)
{
    // An empty range fits any promise.
    if (n == 0) {
        return true;
    }
    const Bytes& whole = e.whole;
    // Fast paths for a range matching the output, or the old file, at the same offsets.
    if (offset + n <= whole.size() && std::memcmp(b, whole.data() + offset, n) == 0) {
        return true;
    }
    if (rule == ByteRule::OldOrNew && offset + n <= e.old.size() &&
        std::memcmp(b, e.old.data() + offset, n) == 0) {
        return true;
    }
    // Checked byte by byte, so a mix passes: with old "AB" and output "CD", bytes "AD" pass
    // OldOrNew. A zero passes anywhere under OfNewOutput, but only past the old file's end under
    // OldOrNew.
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t p = offset + i;
        const bool asNew = p < whole.size() && b[i] == whole[p];
        const bool asOld = rule == ByteRule::OldOrNew && p < e.old.size() && b[i] == e.old[p];
        const bool hole = b[i] == 0 && (rule == ByteRule::OfNewOutput || p >= e.old.size());
        if (!asNew && !asOld && !hole) {
            return false;
        }
    }
    return true;
}

// A byte-by-byte promise holds for every subset of the unsynced writes exactly when
// it holds for the synced bytes and for each write alone: every state is made of
// them (and of zeros where a size grew without its bytes).
std::string componentsBreak(ByteRule rule, const FileModel& f, const CrashExpectation& e,
                            const CallTrace& trace)
{
    // most is the longest size allowed; least is the shorter of old and output under OldOrNew and
    // 0 otherwise.
    const uint64_t most = std::max(e.whole.size(), rule == ByteRule::OldOrNew ? e.old.size() : 0);
    const uint64_t least = rule == ByteRule::OldOrNew ? std::min(e.whole.size(), e.old.size()) : 0;
    if (!bytesFollow(rule, f.durable.data(), 0, f.durable.size(), e)) {
        return "its synced bytes are another file's";
    }
    if (f.durable.size() > most || f.current.size() > most) {
        return "it is longer than the old file and the output";
    }
    for (const DataOp& op : f.pending) {
        // A cut must land between least and most, and a write with bytes must end within most and
        // follow the rule. Writes with no logged bytes are not checked; the first failing write is
        // named.
        if (op.cut
                ? op.length < least || op.length > most
                : op.bytes != nullptr && (op.offset + op.length > most ||
                                          !bytesFollow(rule, op.bytes, op.offset, op.length, e))) {
            return "with only its unsynced " + describe(trace.calls[op.call]) + " kept";
        }
    }
    if (rule == ByteRule::OldOrNew && f.durable.size() < least) {
        return "it is shorter than both the old file and the output";
    }
    // Empty means no break was found.
    return "";
}

struct Checker {
    const CallTrace& trace;
    const FolderSeed& seed;
    const CrashExpectation& e;
    CrashReport report;
    std::map<FileIdentity, size_t> metaTotals;  // per file: its metadata changes in the run
    long stagingDone = -1;                      // the direct way: the last write of the staging
    bool atRunEnd = false;  // the cut after the run's last change: the states it leaves at its end

    // Every call counts; the message, prefixed with the state it was found in, is kept only while
    // fewer than kMaxFindings are stored.
    void bad(const std::string& where, const std::string& why)
    {
        ++report.bad;
        if (report.findings.size() < kMaxFindings) {
            report.findings.push_back(where + ": " + why);
        }
    }
};

}  // namespace

FolderSeed seedFolder(const std::string& dir)
{
    FolderSeed seed;
    for (const std::string& name : directoryEntries(dir)) {
        struct stat st {};
        const std::string path = dir + "/" + name;
        // lstat does not follow links, so only regular files, and not links to them, enter the
        // seed.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        SeedFile f;
        f.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        f.bytes = readFile(path);
        f.mode = static_cast<uint32_t>(st.st_mode) & 07777u;
        seed[name] = f;
    }
    return seed;
}

FileIdentity folderIdentity(const std::string& dir)
{
    struct stat st {};
    // A failed stat gives an empty identity.
    if (stat(dir.c_str(), &st) != 0) {
        return {};
    }
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

ModelFolder modelEnd(const CallTrace& trace, const FolderSeed& seed, const FileIdentity& folder)
{
    // Replays the whole log with every write and name operation taking effect, giving the folder
    // as the run leaves it with no crash.
    World w = startWorld(seed);
    std::map<FileIdentity, uint32_t> modes;
    for (const auto& [name, file] : seed) {
        modes[file.id] = file.mode;
    }
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        step(w, trace, i, folder);
        const LoggedCall& c = trace.calls[i];
        // Modes are followed only through calls that ran; a name whose file never had a mode
        // recorded gets bytes but no mode entry.
        if (c.ran && c.call == PlatformCall::Permissions && c.file.known()) {
            modes[c.file] = static_cast<uint32_t>(c.length) & 07777u;
        }
    }
    NameMap names = w.seedNames;
    for (const NameOp& op : w.nameOps) {
        applyName(names, op);
    }
    ModelFolder out;
    for (const auto& [name, id] : names) {
        out.bytes[name] = w.files[id].current;
        if (const auto m = modes.find(id); m != modes.end()) {
            out.modes[name] = m->second;
        }
    }
    return out;
}

ModelFolder realFolder(const std::string& dir)
{
    ModelFolder out;
    // The same shape read from disk, so it can be compared with modelEnd.
    for (const auto& [name, file] : seedFolder(dir)) {
        out.bytes[name] = file.bytes;
        out.modes[name] = file.mode;
    }
    return out;
}

namespace {

// Checks one name in one state; returns the number of file states it stood for.
size_t checkName(Checker& k, World& w, std::map<FileIdentity, Variants>& cache,
                 const std::string& name, const FileIdentity& id, bool beforeStagingDone,
                 const std::string& where)
{
    FileModel& f = w.files[id];
    auto found = cache.find(id);
    // The choices are built once per file per cut, and a sampled file is counted once per cut.
    if (found == cache.end()) {
        Variants v;
        bool sampled = false;
        v.choices = choicesFor(f.pending.size(), &sampled);
        k.report.sampledFiles += sampled ? size_t{1} : size_t{0};
        v.made.resize(v.choices.size() * 2);
        v.metaPrefixes = f.pendingMeta.size() + 1;
        found = cache.emplace(id, std::move(v)).first;
    }
    Variants& v = found->second;
    // For example, 2 pending writes and 1 pending metadata change give 4 choices × 2 sizes × 2
    // prefixes = 16 states.
    const size_t states = v.choices.size() * 2 * v.metaPrefixes;
    const CrashExpectation& e = k.e;
    const bool target = name == e.target;
    const std::string at = where + ", " + name;
    if (!target && isHidden(name) && f.createdAs == name) {
        return states;  // the named temporary under its own name: any of its bytes
    }
    // A new file at the target is checked write by write rather than state by state; a seeded file
    // there is wrong at once.
    if (target && e.way == TargetWay::New) {
        if (f.seeded) {
            k.bad(at, "names a file that was there before the run");
        } else if (const std::string why = componentsBreak(ByteRule::OfNewOutput, f, e, k.trace);
                   !why.empty()) {
            k.bad(at, "holds bytes that are not the new output's: " + why);
        }
        return states;
    }
    // The direct way's writes are synced before the run says 0: from its end on, only
    // the whole output may be at the target.
    const bool wholeDue = target && e.way == TargetWay::Direct && e.saidZero && k.atRunEnd;
    // Direct way: before staging ends, the target goes on to the state loop, where only the old
    // file passes. After staging, and unless the whole output is due, a mix of old and new bytes
    // is allowed. seed.at throws if the target was not seeded.
    if (target && e.way == TargetWay::Direct && (!beforeStagingDone || wholeDue)) {
        if (id != k.seed.at(e.target).id) {
            k.bad(at, "names another file than the one written in place");
            return states;
        }
        if (!wholeDue) {
            if (const std::string why = componentsBreak(ByteRule::OldOrNew, f, e, k.trace);
                !why.empty()) {
                k.bad(at, "holds neither old nor new bytes: " + why);
            }
            return states;
        }
    }
    const auto total = k.metaTotals.find(id);
    // asWhole needs every metadata change of the run on disk, so the output counts as whole only
    // with its final mode, owner and attributes.
    const size_t metaAll = total != k.metaTotals.end() ? total->second : 0;
    const auto seeded = std::find_if(k.seed.begin(), k.seed.end(),
                                     [&id](const auto& s) { return s.second.id == id; });
    for (size_t ci = 0; ci < v.choices.size(); ++ci) {
        for (int sizeKept = 0; sizeKept < 2; ++sizeKept) {
            // Made bytes are reused by every name and name-operation prefix of this cut that
            // shares the identity.
            std::optional<Bytes>& made = v.made[ci * 2 + static_cast<size_t>(sizeKept)];
            if (!made) {
                made = materialise(f, v.choices[ci], sizeKept != 0);
            }
            const Bytes& b = *made;
            for (size_t meta = 0; meta < v.metaPrefixes; ++meta) {
                const size_t metaKept = f.durableMeta + meta;
                // The old file counts only when non-empty and, when it was seeded, with its seeded
                // mode in this prefix.
                const bool asOld =
                    f.seeded && b == e.old && !e.old.empty() &&
                    (seeded == k.seed.end() || modeWith(f, meta) == seeded->second.mode);
                const bool asWhole = b == e.whole && metaKept == metaAll;
                const bool asOther = e.otherFile && b == e.other;
                const bool asSeed = seeded != k.seed.end() && b == seeded->second.bytes;
                bool fine = false;
                // The whole output is due at run end, the direct way's target before staging ends
                // must be old, other targets and hidden names may be old, whole or the other file,
                // and all other names must be their seeded bytes.
                if (wholeDue) {
                    fine = asWhole;
                } else if (target) {
                    fine = e.way == TargetWay::Direct ? asOld : asOld || asWhole || asOther;
                } else if (isHidden(name)) {
                    fine = asOld || asWhole || asOther;
                } else {
                    fine = asSeed;
                }
                if (!fine) {
                    std::string state = v.choices[ci].label;
                    state += sizeKept != 0 ? ", size extension kept" : "";
                    if (v.metaPrefixes > 1) {
                        state += ", " + std::to_string(meta) + " of " +
                                 std::to_string(v.metaPrefixes - 1) +
                                 " unsynced metadata changes kept";
                    }
                    std::string what =
                        wholeDue ? "is not the whole output at the end of a run that said 0"
                        : target && e.way == TargetWay::Direct
                            ? "is no longer the old file before the staging is complete"
                        : target         ? "is neither the old file nor the whole new output"
                        : isHidden(name) ? "is a hidden file holding neither file"
                                         : "changed";
                    k.bad(at + " (" + state + ")",
                          what + " (" + std::to_string(b.size()) + " bytes" +
                              (b == e.whole ? ", the output's bytes" : "") + ")");
                    // The first bad state ends the scan for this name, but the full state count is
                    // still returned.
                    return states;
                }
            }
        }
    }
    return states;
}

// The first write of bytes into file, or -1.
long firstWriteInto(const CallTrace& trace, const FileIdentity& file)
{
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        const LoggedCall& c = trace.calls[i];
        // Only a write that ran, carried bytes and wrote more than zero counts.
        if (c.ran && c.call == PlatformCall::Write && !c.cut && c.result > 0 && c.file == file) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// True when b is old, where a b shorter than old reads as zeros past its end.
bool holdsWithHoles(const Bytes& b, const Bytes& old)
{
    // b must be a prefix of old with the rest of old all zero: old "AB\0\0" with b "AB" passes,
    // while "ABC" fails.
    if (b.size() > old.size() || (!b.empty() && std::memcmp(b.data(), old.data(), b.size()) != 0)) {
        return false;
    }
    return std::all_of(old.begin() + static_cast<std::ptrdiff_t>(b.size()), old.end(),
                       [](uint8_t byte) { return byte == 0; });
}

std::string callAt(const CallTrace& trace, size_t i)
{
    // Numbers calls from 1.
    return "call " + std::to_string(i + 1) + " of " + std::to_string(trace.calls.size()) + " (" +
           describe(trace.calls[i]) + ")";
}

// The direct way's promises about the order of its own calls, checked on the log:
// room for the whole output is reserved before an old byte is overwritten (holes of
// the old file included), and before that a copy of the old contents is made
// outside the output's folder, from which a failure the process survives is
// undone. Neither is a promise about power loss: the copy is never synced.
void checkDirectCalls(Checker& k, const FileIdentity& direct)
{
    const CallTrace& trace = k.trace;
    const CrashExpectation& e = k.e;
    const long first = firstWriteInto(trace, direct);
    const std::string size = std::to_string(e.whole.size());
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        const LoggedCall& c = trace.calls[i];
        // Only reservations that ran without failing on the file written in place are checked.
        if (!c.ran || c.result == -1 || c.call != PlatformCall::Reserve || c.file != direct) {
            continue;
        }
        const std::string where = callAt(trace, i) + ", a reservation on " + e.target;
        // The reservation must start at 0 and cover at least the output's size.
        if (c.offset != 0 || c.length < e.whole.size()) {
            k.bad(where, "covers [" + std::to_string(c.offset) + ", " +
                             std::to_string(c.offset + c.length) +
                             "), not the whole output's [0, " + size +
                             "): a full disk may be met only once old bytes are overwritten");
        }
        if (first >= 0 && static_cast<long>(i) > first) {
            k.bad(where, "comes after the first write into it (call " + std::to_string(first + 1) +
                             "): old bytes are overwritten before the room is known");
        }
    }
    // With no write into the file, no old byte is ever overwritten.
    if (first < 0) {
        return;
    }
    // Replays up to, but not including, the first write into the file. It collects files created
    // outside the output's folder; one holding the old contents is enough.
    World w = startWorld(k.seed);
    std::vector<FileIdentity> made;
    for (size_t i = 0; i < static_cast<size_t>(first); ++i) {
        step(w, trace, i, e.folder);
        const LoggedCall& c = trace.calls[i];
        if (c.ran && c.result != -1 && c.call == PlatformCall::Create && c.file.known() &&
            c.folder.known() && c.folder != e.folder) {
            made.push_back(c.file);
        }
    }
    for (const FileIdentity& id : made) {
        if (holdsWithHoles(w.files[id].current, e.old)) {
            return;
        }
    }
    k.bad("before " + callAt(trace, static_cast<size_t>(first)) + ", the first write into " +
              e.target,
          "no file the run made outside the output's folder holds the old output's " +
              std::to_string(e.old.size()) +
              " bytes (holes read as zeros): a failure the process survives after that write "
              "could not put the old file back (a promise about such failures, not about "
              "power loss: that copy is never synced)");
}

}  // namespace

CrashReport crashCheck(const CallTrace& trace, const FolderSeed& seed,
                       const CrashExpectation& expect)
{
    // stagingDone stays -1 unless the direct way finds a write, so every cut counts as after
    // staging.
    Checker k{trace, seed, expect, {}, {}, -1};
    for (const LoggedCall& c : trace.calls) {
        if (changesFiles(c) && metaChange(c.call)) {
            ++k.metaTotals[c.file];
        }
    }
    if (expect.way == TargetWay::Direct && seed.count(expect.target) != 0) {
        const FileIdentity direct = seed.at(expect.target).id;
        for (size_t i = 0; i < trace.calls.size(); ++i) {
            const LoggedCall& c = trace.calls[i];
            // The last write with bytes into any known file other than the one written in place
            // marks the end of staging.
            if (c.ran && c.call == PlatformCall::Write && !c.cut && c.result > 0 &&
                c.file.known() && c.file != direct) {
                k.stagingDone = static_cast<long>(i);
            }
        }
    }
    size_t endCut = 0;  // the cut after the run's last change of a file
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        endCut = changesFiles(trace.calls[i]) ? i + 1 : endCut;
    }
    World w = startWorld(seed);
    // cut k means the first k calls happened. A call that changes no file makes no new cut, since
    // its state equals the one before.
    for (size_t cut = 0; cut <= trace.calls.size(); ++cut) {
        if (cut > 0) {
            step(w, trace, cut - 1, expect.folder);
            if (!changesFiles(trace.calls[cut - 1])) {
                continue;
            }
        }
        ++k.report.cuts;
        k.atRunEnd = cut == endCut;
        const bool beforeStagingDone = static_cast<long>(cut) <= k.stagingDone;
        // The cache is per cut because pending writes change from cut to cut.
        std::map<FileIdentity, Variants> cache;
        const std::string after = cut == 0 ? std::string("power lost before the first call")
                                           : "power lost after call " + std::to_string(cut) +
                                                 " of " + std::to_string(trace.calls.size()) +
                                                 " (" + describe(trace.calls[cut - 1]) + ")";
        // Name operations reach disk in order, independently of data syncs, so every prefix of
        // them is checked against every data state.
        NameMap names = w.seedNames;
        for (size_t kept = 0; kept <= w.nameOps.size(); ++kept) {
            if (kept > 0) {
                applyName(names, w.nameOps[kept - 1]);
            }
            const std::string where = after + ", " + std::to_string(kept) + " of " +
                                      std::to_string(w.nameOps.size()) + " name operations on disk";
            size_t hidden = 0;
            bool otherSeen = !expect.otherFile;
            for (const auto& [name, id] : names) {
                hidden += isHidden(name) ? size_t{1} : size_t{0};
                // A visible name that is neither the target nor seeded is a stray file and is not
                // checked further.
                if (name != expect.target && !isHidden(name) && seed.count(name) == 0) {
                    k.bad(where, name + " appeared");
                    continue;
                }
                const FileModel& f = w.files[id];
                // The other file counts as present only when some name holds it fully synced.
                otherSeen = otherSeen || (f.pending.empty() && f.durable == expect.other);
                k.report.states +=
                    checkName(k, w, cache, name, id,
                              expect.way == TargetWay::Direct ? beforeStagingDone : false, where);
            }
            if (hidden > 1) {
                k.bad(where, std::to_string(hidden) + " hidden files are left");
            }
            if (!otherSeen) {
                k.bad(where, "the other file put at the output's name is lost");
            }
            for (const auto& [name, file] : seed) {
                // Each seeded name must survive. The exceptions are otherStaging, and the target
                // when another file is expected there.
                if (names.count(name) == 0 && name != expect.otherStaging &&
                    !(name == expect.target && expect.otherFile)) {
                    k.bad(where,
                          name == expect.target ? "the output's path is empty" : name + " is gone");
                }
            }
        }
    }
    // Call-order promises are checked once, after all cuts.
    if (expect.way == TargetWay::Direct && seed.count(expect.target) != 0) {
        checkDirectCalls(k, seed.at(expect.target).id);
    }
    return k.report;
}

// ---------------------------------------------------------------------------
// Mutants

const char* nameOf(Mutant m)
{
    switch (m) {
    case Mutant::ZeroHeaderPatchedAfterSync:
        return "ZeroHeaderPatchedAfterSync";
    case Mutant::SyncDropped:
        return "SyncDropped";
    case Mutant::CommitBeforeSync:
        return "CommitBeforeSync";
    case Mutant::OldUnlinkedFirst:
        return "OldUnlinkedFirst";
    case Mutant::DirectWriteBeforeStaged:
        return "DirectWriteBeforeStaged";
    case Mutant::ModeAfterSync:
        return "ModeAfterSync";
    case Mutant::ReserveOnlyBeyondOldEnd:
        return "ReserveOnlyBeyondOldEnd";
    case Mutant::RollbackLeftOut:
        return "RollbackLeftOut";
    case Mutant::SyncBeforeStatusZeroDropped:
        return "SyncBeforeStatusZeroDropped";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

namespace {

// The file that holds the new output: the one whose first write at offset 0 begins
// with the output's first bytes, other than the file written in place.
FileIdentity outputFile(const CallTrace& trace, const CrashExpectation& e)
{
    for (const LoggedCall& c : trace.calls) {
        // The first write that ran at offset 0, with logged bytes no longer than the output, whose
        // bytes equal the output's first length bytes.
        if (c.ran && c.call == PlatformCall::Write && !c.cut && c.offset == 0 &&
            c.bytesAt != kNoBytes && c.length > 0 && c.length <= e.whole.size() &&
            std::memcmp(trace.bytes.data() + c.bytesAt, e.whole.data(), c.length) == 0) {
            return c.file;
        }
    }
    return {};
}

long firstOf(const CallTrace& trace, PlatformCall call, const FileIdentity& file, size_t from = 0)
{
    for (size_t i = from; i < trace.calls.size(); ++i) {
        const LoggedCall& c = trace.calls[i];
        // Calls that did not run, or returned -1, are skipped.
        if (c.ran && c.result != -1 && c.call == call && c.file == file) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

void moveCall(CallTrace& trace, size_t from, size_t to)
{
    const LoggedCall moved = trace.calls[from];
    trace.calls.erase(trace.calls.begin() + static_cast<std::ptrdiff_t>(from));
    // to counts in the shortened list. Moving from 2 to 5 in [0..6] gives [0,1,3,4,5,2,6], so the
    // call lands after what was index 5.
    trace.calls.insert(trace.calls.begin() + static_cast<std::ptrdiff_t>(to), moved);
}

// The files the run made; with outside set, only those made outside that folder.
std::vector<FileIdentity> madeInRun(const CallTrace& trace, const FileIdentity* outside = nullptr)
{
    std::vector<FileIdentity> made;
    for (const LoggedCall& c : trace.calls) {
        if (c.ran && c.result != -1 && c.call == PlatformCall::Create && c.file.known() &&
            (outside == nullptr || (c.folder.known() && c.folder != *outside))) {
            made.push_back(c.file);
        }
    }
    return made;
}

// The first file the run wrote bytes into without having made it: the direct way's
// file found.
FileIdentity writtenInPlace(const CallTrace& trace)
{
    const std::vector<FileIdentity> made = madeInRun(trace);
    for (const LoggedCall& c : trace.calls) {
        if (c.ran && c.call == PlatformCall::Write && !c.cut && c.result > 0 && c.file.known() &&
            std::find(made.begin(), made.end(), c.file) == made.end()) {
            return c.file;
        }
    }
    return {};
}

long lastOf(const CallTrace& trace, PlatformCall call, const FileIdentity& file)
{
    long found = -1;
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        const LoggedCall& c = trace.calls[i];
        if (c.ran && c.result != -1 && c.call == call && c.file == file) {
            found = static_cast<long>(i);
        }
    }
    return found;
}

uint64_t keep(CallTrace& trace, const Bytes& bytes)
{
    // Appends bytes to the trace's byte store and returns their offset, for use as a bytesAt.
    const uint64_t at = trace.bytes.size();
    trace.bytes.insert(trace.bytes.end(), bytes.begin(), bytes.end());
    return at;
}

}  // namespace

bool mutate(CallTrace& trace, Mutant m, const CrashExpectation& e)
{
    const FileIdentity out = outputFile(trace, e);
    // Every mutant returns false and leaves the log as it was when the log lacks the pattern it
    // needs.
    if (!out.known()) {
        return false;
    }
    const long sync = firstOf(trace, PlatformCall::Sync, out);
    switch (m) {
    case Mutant::ZeroHeaderPatchedAfterSync: {
        const long first = firstOf(trace, PlatformCall::Write, out);
        if (first < 0 || sync < 0) {
            return false;
        }
        // Up to the first 44 bytes of the first write into the output are zeroed. A copy of that
        // write carrying only the real bytes is inserted right after the output's first sync, so
        // the header reaches the file only unsynced.
        constexpr uint64_t kHeader = 44;
        LoggedCall& w = trace.calls[static_cast<size_t>(first)];
        const uint64_t header = std::min<uint64_t>(kHeader, w.length);
        Bytes real = writtenBytes(trace, w);
        Bytes zeros = real;
        std::fill(zeros.begin(), zeros.begin() + static_cast<std::ptrdiff_t>(header), 0);
        w.bytesAt = keep(trace, zeros);
        // The hash is recomputed so the rewritten call stays consistent with its new bytes.
        w.hash = fnv1a(zeros.data(), zeros.size());
        LoggedCall patch = w;
        real.resize(header);
        patch.length = header;
        patch.count = header;
        patch.result = static_cast<int64_t>(header);
        patch.bytesAt = keep(trace, real);
        patch.hash = fnv1a(real.data(), real.size());
        trace.calls.insert(trace.calls.begin() + sync + 1, patch);
        return true;
    }
    case Mutant::SyncDropped: {
        if (sync < 0) {
            return false;
        }
        trace.calls.erase(trace.calls.begin() + sync);
        return true;
    }
    case Mutant::CommitBeforeSync: {
        if (sync < 0) {
            return false;
        }
        // The commit's name operations up to the one that gives the target the new
        // file, all moved before the sync.
        std::vector<size_t> commit;
        // Collects the name operations after the sync, up to and including the first exchange,
        // rename or link that touches the target.
        for (size_t i = static_cast<size_t>(sync) + 1; i < trace.calls.size(); ++i) {
            const LoggedCall& c = trace.calls[i];
            if (!isNameOperation(c)) {
                continue;
            }
            commit.push_back(i);
            if ((c.call == PlatformCall::Exchange || c.call == PlatformCall::Rename ||
                 c.call == PlatformCall::Link) &&
                (e.target == c.name || e.target == c.other)) {
                break;
            }
        }
        if (commit.empty()) {
            return false;
        }
        for (size_t n = 0; n < commit.size(); ++n) {
            // Placing each at sync + n keeps their order and pushes the sync after them. Every
            // later index lies past the moved call, so it stays valid.
            moveCall(trace, commit[n], static_cast<size_t>(sync) + n);
        }
        return true;
    }
    case Mutant::OldUnlinkedFirst: {
        for (size_t i = 0; i < trace.calls.size(); ++i) {
            LoggedCall& c = trace.calls[i];
            if (!isNameOperation(c) || c.call != PlatformCall::Exchange || e.target != c.other) {
                continue;
            }
            const std::string hidden = c.name;
            LoggedCall unlink = c;
            unlink.call = PlatformCall::Remove;
            // snprintf truncates a target longer than the name buffer.
            std::snprintf(unlink.name, sizeof unlink.name, "%s", e.target.c_str());
            unlink.other[0] = '\0';
            // With no identity, applyName simply drops the name.
            unlink.file = {};
            c.call = PlatformCall::Rename;
            // The old file's removal under the hidden name is no longer needed.
            for (size_t j = i + 1; j < trace.calls.size(); ++j) {
                const LoggedCall& r = trace.calls[j];
                if (isNameOperation(r) && r.call == PlatformCall::Remove && hidden == r.name) {
                    // Erasing at j > i leaves index i valid for the insertion below.
                    trace.calls.erase(trace.calls.begin() + static_cast<std::ptrdiff_t>(j));
                    break;
                }
            }
            // The removal goes just before the exchange, which is now a rename, so the target is
            // briefly empty.
            trace.calls.insert(trace.calls.begin() + static_cast<std::ptrdiff_t>(i), unlink);
            return true;
        }
        // A commit without the exchange (the portable build) renames over the old
        // output: the wrong writer unlinks it just before.
        for (size_t i = 0; i < trace.calls.size(); ++i) {
            const LoggedCall& c = trace.calls[i];
            if (!isNameOperation(c) || c.call != PlatformCall::Rename || e.target != c.other) {
                continue;
            }
            LoggedCall unlink = c;
            unlink.call = PlatformCall::Remove;
            std::snprintf(unlink.name, sizeof unlink.name, "%s", e.target.c_str());
            unlink.other[0] = '\0';
            unlink.file = {};
            trace.calls.insert(trace.calls.begin() + static_cast<std::ptrdiff_t>(i), unlink);
            return true;
        }
        return false;
    }
    case Mutant::DirectWriteBeforeStaged: {
        const long direct = firstOf(trace, PlatformCall::Write, out);
        if (direct < 0) {
            return false;
        }
        // The output file found first is the staging; the file written in place is
        // the one the copy writes after it that the run did not make (the copy of
        // the old contents is made in the run, as the staging is).
        const FileIdentity staging = out;
        std::vector<FileIdentity> made;
        long last = -1;
        long copy = -1;
        for (size_t i = 0; i < trace.calls.size(); ++i) {
            const LoggedCall& c = trace.calls[i];
            if (c.ran && c.call == PlatformCall::Create && c.file.known()) {
                made.push_back(c.file);
            }
            if (!c.ran || c.call != PlatformCall::Write || c.cut || c.result <= 0) {
                continue;
            }
            // last ends as the staging's final write. copy is the first write, after staging has
            // begun, into a known file not yet made in the run.
            if (c.file == staging) {
                last = static_cast<long>(i);
            } else if (copy < 0 && last >= 0 && c.file.known() &&
                       std::find(made.begin(), made.end(), c.file) == made.end()) {
                copy = static_cast<long>(i);
            }
        }
        if (copy < 0 || last < 0 || copy < last) {
            return false;
        }
        // copy is at least last, so the in-place write moves to just before the staging's final
        // write.
        moveCall(trace, static_cast<size_t>(copy), static_cast<size_t>(last));
        return true;
    }
    case Mutant::ModeAfterSync: {
        long mode = -1;
        // The last successful mode change on the output before its first sync.
        for (long i = 0; i < sync; ++i) {
            const LoggedCall& c = trace.calls[static_cast<size_t>(i)];
            if (c.ran && c.result != -1 && c.call == PlatformCall::Permissions && c.file == out) {
                mode = i;
            }
        }
        if (mode < 0) {
            return false;
        }
        // Erasing at mode < sync shifts the sync down one, so inserting at sync puts the change
        // right after the sync.
        moveCall(trace, static_cast<size_t>(mode), static_cast<size_t>(sync));
        return true;
    }
    case Mutant::ReserveOnlyBeyondOldEnd: {
        const FileIdentity found = writtenInPlace(trace);
        const long reserve = found.known() ? firstOf(trace, PlatformCall::Reserve, found) : -1;
        if (reserve < 0) {
            return false;
        }
        LoggedCall& r = trace.calls[static_cast<size_t>(reserve)];
        if (e.whole.size() <= e.old.size()) {
            // Nothing past the old end: the same log as where the file system has no
            // reservations, which the model cannot tell from a wrong writer.
            trace.calls.erase(trace.calls.begin() + reserve);
        } else {
            // The reservation now covers only [old size, output size).
            r.offset = e.old.size();
            r.length = e.whole.size() - e.old.size();
        }
        return true;
    }
    case Mutant::RollbackLeftOut: {
        // The copy of the old contents: a file made in the run outside the output's
        // folder, other than the staging.
        const std::vector<FileIdentity> scratch = madeInRun(trace, &e.folder);
        const size_t before = trace.calls.size();
        trace.calls.erase(std::remove_if(trace.calls.begin(), trace.calls.end(),
                                         [&](const LoggedCall& c) {
                                             return c.ran && c.call == PlatformCall::Write &&
                                                    !c.cut && c.file != out &&
                                                    std::find(scratch.begin(), scratch.end(),
                                                              c.file) != scratch.end();
                                         }),
                          trace.calls.end());
        // True only when at least one write into such a file was removed.
        return trace.calls.size() < before;
    }
    case Mutant::SyncBeforeStatusZeroDropped: {
        const FileIdentity found = writtenInPlace(trace);
        const long last = found.known() ? lastOf(trace, PlatformCall::Sync, found) : -1;
        if (last < 0) {
            return false;
        }
        // Removes the last sync on the file written in place.
        trace.calls.erase(trace.calls.begin() + last);
        return true;
    }
    }
    return false;
}
