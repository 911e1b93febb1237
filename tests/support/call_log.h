// The one record of a run's platform calls that every seam suite reads: each call
// the layer asked the seam about, whether it ran, and what it did to which file (by
// device and node, never by descriptor number): a write's offset, length and bytes,
// a cut, a reservation, a sync, a name operation, a change of metadata. The run is
// a forked child; the record lives in memory the test shares with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"

// A file by what names it whatever path or descriptor led to it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t node = 0;
    bool known() const { return device != 0 || node != 0; }
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b)
{
    return a.device == b.device && a.node == b.node;
}

inline bool operator!=(const FileIdentity& a, const FileIdentity& b)
{
    return !(a == b);
}

inline bool operator<(const FileIdentity& a, const FileIdentity& b)
{
    return a.device != b.device ? a.device < b.device : a.node < b.node;
}

inline constexpr size_t kLoggedNameRoom = 64;
inline constexpr uint64_t kNoBytes = UINT64_MAX;

// One call as the log keeps it.
struct LoggedCall {
    PlatformCall call = PlatformCall::Allocate;
    bool ran = false;             // false: the seam failed it with injected, and it never ran
    int injected = 0;             // the error the seam gave it
    int64_t result = 0;           // what it returned, where it ran
    size_t count = 0;             // the bytes asked for, for Read and Write
    FileIdentity file;            // the file it wrote, cut, reserved in, synced, gave metadata,
                                  // created or opened, or (a link, a rename) now at other
    FileIdentity second;          // an exchange: the file now at name
    FileIdentity folder;          // the folder its names are in
    uint64_t offset = 0;          // a write's or a reservation's start
    uint64_t length = 0;          // bytes written, a cut's length, a reservation's length, a mode
    uint64_t hash = 0;            // FNV-1a of the bytes written
    uint64_t bytesAt = kNoBytes;  // where those bytes are kept in the log's store
    bool cut = false;             // a Write that set the file's length
    char name[kLoggedNameRoom] = {};   // last component of each name ("." for an
    char other[kLoggedNameRoom] = {};  // unnamed creation)
};

// What a suite's hook may do once a call it was asked about has run (in the child).
using AfterCall = void (*)(const LoggedCall& call);

// The calls of the last run, copied out of the shared record, with the bytes of
// its writes.
struct CallTrace {
    std::vector<LoggedCall> calls;
    std::vector<uint8_t> bytes;
    bool overflow = false;  // the run made more calls, or wrote more, than the record holds
};

// Empties the shared record (made on first use) before a run; the run's hook is
// suiteHook. Called in the test before the fork.
void callLogReset(PlatformFaultHook suiteHook, AfterCall after = nullptr);

// Installs the log's hook (which asks suiteHook) and recorder in this process: the
// first thing a forked run does.
void callLogInstall();

// Adds a call another program made (a test stepping in from its hook), in the
// order it happened: the crash model follows it as any other.
void callLogNote(const LoggedCall& call);

// The record as it stands.
CallTrace callLogTrace();

// FNV-1a, 64 bits.
uint64_t fnv1a(const uint8_t* bytes, size_t count);

// ---------------------------------------------------------------------------
// Queries

// The indices of the calls of a kind (ran or not), in order.
std::vector<size_t> callsOf(const CallTrace& trace, PlatformCall call);

// The kinds of the calls asked, in order.
std::vector<PlatformCall> kindsAsked(const CallTrace& trace);

// The 1-based place, among the calls of its kind, of the first call of that kind
// that failed (ran and returned -1, or was failed by the seam); 0 for none.
int firstFailedOf(const CallTrace& trace, PlatformCall call);

// A write's bytes as the record kept them.
Bytes writtenBytes(const CallTrace& trace, const LoggedCall& write);

// The writes to file, in order.
std::vector<size_t> writesTo(const CallTrace& trace, const FileIdentity& file);

// The index of the last sync of file before call `before`, or -1.
long lastSyncBefore(const CallTrace& trace, const FileIdentity& file, size_t before);

// True for the calls that change what a power loss could leave: writes, cuts,
// reservations, syncs, metadata, creations and name operations that ran.
bool changesFiles(const LoggedCall& call);

// True for a name operation: a named creation, a link, a rename, an exchange, a removal.
bool isNameOperation(const LoggedCall& call);

// The short name of a kind of call, as describe() writes it.
const char* kindName(PlatformCall call);

// A line for a failure message: the call's kind, names, file and bytes.
std::string describe(const LoggedCall& call);
