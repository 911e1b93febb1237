// A power loss at the level of bytes and files, built from a run's call log: at
// each cut, each file keeps any subset of its writes (and cuts) since its last sync,
// its size extension or not, any prefix of its unsynced metadata changes, and the
// folder keeps any prefix of the name operations (it is never synced). Every such
// state is checked against what the output's plan promises. The direct way also
// makes promises about the order of its calls, checked on the log itself: where its
// room is reserved, where the old contents are kept for a rollback, and that what
// it wrote is durable once the run has said 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/call_log.h"
#include "support/files.h"

// A file in the folder before the run.
struct SeedFile {
    FileIdentity id;
    Bytes bytes;
    uint32_t mode = 0;
};

using FolderSeed = std::map<std::string, SeedFile>;

// The folder's files as they are now, and the folder's own identity.
FolderSeed seedFolder(const std::string& dir);
FileIdentity folderIdentity(const std::string& dir);

// How the output reaches its name.
enum class TargetWay {
    New,       // a new file, never synced (as cp): any of its own bytes, under its own name
    Replaced,  // an existing file replaced: the old file or the whole new output
    InPlace,   // the input replaced by its own conversion: as Replaced
    Direct,    // written over the old file (the staged way): old, new or mixed bytes,
               // and the old file exactly until the staging is complete; the whole
               // output at the end of a run that said 0. Besides: a reservation that ran
               // on the file covers [0, output size) and comes before the first
               // write into it, and before that write a file the run made outside the
               // output's folder holds the old bytes (zeros where it is shorter: its
               // blocks of zeros are holes), from which a failure the process survives
               // is undone (a promise about such failures, not about power loss: that
               // copy is never synced)
};

struct CrashExpectation {
    FileIdentity folder;  // the folder the output is in; names elsewhere are not checked
    std::string target;   // the output's name there
    TargetWay way = TargetWay::Replaced;
    Bytes old;              // what the target held before (Replaced, InPlace, Direct)
    Bytes whole;            // the whole new output
    bool saidZero = false;  // the run ended with status 0: what it wrote must be durable
    // Another file put at the target during the run (which the run must give its name
    // back): it must be somewhere, whole, in every state; its staging name may go.
    bool otherFile = false;
    Bytes other;
    std::string otherStaging;
};

// How far the enumeration goes. A file with at most kAllSubsetsUpTo unsynced writes
// gets every subset of them; one with more gets all or none, each single write lost,
// each single write kept and kSampledSubsets subsets drawn from a fixed seed.
inline constexpr size_t kAllSubsetsUpTo = 10;
inline constexpr size_t kSampledSubsets = 64;
inline constexpr uint64_t kSampleSeed = 0x5eed5017u;

struct CrashReport {
    size_t cuts = 0;          // cut points tried
    size_t states = 0;        // states checked (per cut, name prefix and file variant)
    size_t sampledFiles = 0;  // times a file had more than kAllSubsetsUpTo unsynced writes
    size_t bad = 0;           // states that break a promise
    std::vector<std::string> findings;  // the first few, each saying where and why
};

CrashReport crashCheck(const CallTrace& trace, const FolderSeed& seed,
                       const CrashExpectation& expect);

// The folder with nothing lost after the whole run: each name with its bytes, and
// the mode of those whose mode the log knows.
struct ModelFolder {
    std::map<std::string, Bytes> bytes;
    std::map<std::string, uint32_t> modes;
};

ModelFolder modelEnd(const CallTrace& trace, const FolderSeed& seed, const FileIdentity& folder);

// The real folder in the same shape (every mode).
ModelFolder realFolder(const std::string& dir);

// ---------------------------------------------------------------------------
// Mutants: a recorded log changed the way a wrong writer would have written it. Each
// returns false when the log has no place to apply it.

enum class Mutant {
    ZeroHeaderPatchedAfterSync,   // the header written as zeros, the real one after the sync
    SyncDropped,                  // no sync before the commit
    CommitBeforeSync,             // the commit's link, rename or exchange before the sync
    OldUnlinkedFirst,             // the old output unlinked, then the new one renamed in
    DirectWriteBeforeStaged,      // the direct way's first write before the staging is done
    ModeAfterSync,                // the mode set after the sync instead of before it
    ReserveOnlyBeyondOldEnd,      // the direct way reserves only past the old file's end
                                  // (nothing where the output is no longer than it)
    RollbackLeftOut,              // the direct way writes no copy of the old contents
    SyncBeforeStatusZeroDropped,  // the direct way's last sync of the file it wrote dropped
};

const char* nameOf(Mutant m);

bool mutate(CallTrace& trace, Mutant m, const CrashExpectation& expect);
