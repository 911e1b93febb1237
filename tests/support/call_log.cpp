// The shared record of a run's platform calls: the seam's hook notes each call
// asked, its recorder fills in what the call did once it ran.
#include "support/call_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Entries beyond this count are not kept; the hook and callLogNote set overflow instead, so a
// suite can tell a cut-short record from a short run.
constexpr size_t kMaxLogged = 16384;
// 64 MiB (64 << 20 = 67,108,864 bytes) for the bytes of all writes in one run, packed end to end.
constexpr size_t kStoreRoom = size_t{64} << 20;

// In memory the test shares with its forked run. Pages are only taken as they are
// written, so the room costs nothing until a run needs it.
struct SharedLog {
    // The number of entries of seen in use; each new entry goes at seen[calls], and the recorder
    // completes seen[calls - 1].
    size_t calls = 0;
    // The bytes of store in use; a write's bytes go at store[stored], and its entry's bytesAt
    // remembers that place.
    size_t stored = 0;
    bool overflow = false;
    LoggedCall seen[kMaxLogged];
    uint8_t store[kStoreRoom];
};

SharedLog* g_log = nullptr;
PlatformFaultHook g_suiteHook = nullptr;
AfterCall g_after = nullptr;
bool g_asked = false;  // the last call asked has an entry the recorder may complete

// Device and node together name a file; an all-zero pair is what FileIdentity::known() reads as no
// file.
FileIdentity identityOf(const struct stat& st)
{
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A negative descriptor or a failed fstat gives the empty identity rather than an error.
FileIdentity identityOfFile(intptr_t fd)
{
    struct stat st {};
    return fd >= 0 && fstat(static_cast<int>(fd), &st) == 0 ? identityOf(st) : FileIdentity{};
}

// AT_SYMLINK_NOFOLLOW makes a symbolic link give its own identity, not its target's; a folder of
// -1 or a null name gives the empty identity.
FileIdentity identityAtName(intptr_t folder, const char* name)
{
    struct stat st {};
    if (folder == -1 || name == nullptr ||
        fstatat(static_cast<int>(folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return {};
    }
    return identityOf(st);
}

FileIdentity identityOfFolder(intptr_t folder)
{
    struct stat st {};
    // AT_FDCWD is not a descriptor fstat can take, so the working folder is found through ".".
    if (folder == AT_FDCWD) {
        return stat(".", &st) == 0 ? identityOf(st) : FileIdentity{};
    }
    return identityOfFile(folder);
}

// Keeps the part after the last slash, so "dir/out.wav" becomes "out.wav", while "dir/" keeps its
// whole text; snprintf cuts longer names to 63 characters, and a null name becomes empty.
void copyName(char* to, const char* from)
{
    const char* slash = from == nullptr ? nullptr : std::strrchr(from, '/');
    std::snprintf(to, kLoggedNameRoom, "%s",
                  from == nullptr                        ? ""
                  : slash != nullptr && slash[1] != '\0' ? slash + 1
                                                         : from);
}

// Asks the suite's hook first, so the entry holds the error it injected; the run gets that error
// whether or not there was room to log the call.
int logHook(PlatformCall call, size_t* count)
{
    const int error = g_suiteHook != nullptr ? g_suiteHook(call, count) : 0;
    // Cleared before the overflow check, so a call without an entry leaves the recorder nothing to
    // complete, not the entry of an earlier call.
    g_asked = false;
    if (g_log->calls >= kMaxLogged) {
        g_log->overflow = true;
        return error;
    }
    LoggedCall& c = g_log->seen[g_log->calls++];
    // Entries are reused from run to run, so each is reset before it is filled.
    c = LoggedCall{};
    c.call = call;
    c.injected = error;
    c.count = count != nullptr ? *count : 0;
    // Only a call the hook let through will run, so only its entry may be completed.
    g_asked = error == 0;
    return error;
}

void keepBytes(LoggedCall& c, const void* bytes, size_t count)
{
    const auto* from = static_cast<const uint8_t*>(bytes);
    // The hash covers all bytes even when the store is full, so it still compares; bytesAt then
    // stays kNoBytes.
    c.hash = fnv1a(from, count);
    if (g_log->stored + count > kStoreRoom) {
        g_log->overflow = true;
        return;
    }
    std::memcpy(g_log->store + g_log->stored, from, count);
    c.bytesAt = g_log->stored;
    g_log->stored += count;
}

void logRecorder(PlatformCall call, const PlatformCallSubject& subject, int64_t result,
                 size_t count)
{
    // Completes only the last entry, and only if that is the call just asked and of the same kind;
    // a report without a matching ask is dropped.
    if (!g_asked || g_log->seen[g_log->calls - 1].call != call) {
        return;
    }
    g_asked = false;
    LoggedCall& c = g_log->seen[g_log->calls - 1];
    c.ran = true;
    c.result = result;
    c.count = count;
    copyName(c.name, subject.name);
    copyName(c.other, subject.other);
    c.folder = subject.folder != -1 ? identityOfFolder(subject.folder) : FileIdentity{};
    // A call that ran and failed gets no file identity or bytes, but the suite's after hook still
    // sees it.
    if (result == -1) {
        if (g_after != nullptr) {
            g_after(c);
        }
        return;
    }
    switch (call) {
    case PlatformCall::Write:
        c.file = identityOfFile(subject.file);
        if (subject.cut) {
            c.cut = true;
            c.length = subject.length;
        } else if (subject.bytes != nullptr && result > 0) {
            // The offset comes from the position after the write less the bytes written: a
            // position of 4096 after 1000 bytes gives 3096. A failed lseek (-1), or a position
            // below result, gives kNoBytes.
            const off_t at = lseek(static_cast<int>(subject.file), 0, SEEK_CUR);
            c.offset = at >= result ? static_cast<uint64_t>(at - result) : kNoBytes;
            c.length = static_cast<uint64_t>(result);
            keepBytes(c, subject.bytes, static_cast<size_t>(result));
        }
        break;
    case PlatformCall::Reserve:
        c.file = identityOfFile(subject.file);
        c.offset = subject.offset;
        c.length = subject.length;
        break;
    case PlatformCall::Create:
    case PlatformCall::Open:
        // The file is found through the descriptor the call returned, and only for a named call
        // that succeeded.
        if (subject.name != nullptr && result >= 0) {
            c.file = identityOfFile(static_cast<intptr_t>(result));
        }
        break;
    case PlatformCall::Link:
    case PlatformCall::Rename:
        // Looked up by name after the call ran, so file is whatever now sits at other.
        c.file = identityAtName(subject.folder, subject.other);
        break;
    case PlatformCall::Exchange:
        c.file = identityAtName(subject.folder, subject.other);
        // After an exchange each name holds the other's former file, so both are looked up afresh.
        c.second = identityAtName(subject.folder, subject.name);
        break;
    // Other calls name their file by descriptor; length carries what the call set, such as the
    // mode of Permissions that describe() prints in octal.
    default:
        c.file = identityOfFile(subject.file);
        c.length = subject.length;
        break;
    }
    if (g_after != nullptr) {
        g_after(c);
    }
}

}  // namespace

// The record is mapped MAP_SHARED so a forked child's entries stay visible to the parent, which
// made the mapping; it is made once and kept, and a failed mapping ends the program. A reset only
// zeroes the counts; old entries are overwritten as they are reused.
void callLogReset(PlatformFaultHook suiteHook, AfterCall after)
{
    if (g_log == nullptr) {
        void* shared = mmap(nullptr, sizeof(SharedLog), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (shared == MAP_FAILED) {
            std::perror("the call log's memory");
            std::abort();
        }
        g_log = static_cast<SharedLog*>(shared);
    }
    g_log->calls = 0;
    g_log->stored = 0;
    g_log->overflow = false;
    g_suiteHook = suiteHook;
    g_after = after;
}

void callLogInstall()
{
    platformSetFaultHook(logHook);
    platformSetCallRecorder(logRecorder);
}

// Appends after every entry so far, so a noted call takes its place in time between the calls
// around it.
void callLogNote(const LoggedCall& call)
{
    if (g_log->calls >= kMaxLogged) {
        g_log->overflow = true;
        return;
    }
    g_log->seen[g_log->calls++] = call;
}

// Before any reset there is no record, and the trace is empty.
CallTrace callLogTrace()
{
    CallTrace trace;
    if (g_log == nullptr) {
        return trace;
    }
    trace.calls.assign(g_log->seen, g_log->seen + g_log->calls);
    trace.bytes.assign(g_log->store, g_log->store + g_log->stored);
    trace.overflow = g_log->overflow;
    return trace;
}

uint64_t fnv1a(const uint8_t* bytes, size_t count)
{
    // The FNV-1a 64-bit offset basis; each byte is XORed in, then multiplied by the FNV prime.
    uint64_t h = 0xcbf29ce484222325u;
    for (size_t i = 0; i < count; ++i) {
        h = (h ^ bytes[i]) * 0x100000001b3u;
    }
    return h;
}

std::vector<size_t> callsOf(const CallTrace& trace, PlatformCall call)
{
    std::vector<size_t> found;
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        if (trace.calls[i].call == call) {
            found.push_back(i);
        }
    }
    return found;
}

std::vector<PlatformCall> kindsAsked(const CallTrace& trace)
{
    std::vector<PlatformCall> kinds;
    kinds.reserve(trace.calls.size());
    for (const LoggedCall& c : trace.calls) {
        kinds.push_back(c.call);
    }
    return kinds;
}

// Counts only calls of the given kind, from 1; a call the seam failed and a call that returned
// below zero both stop the count, so a failing second Read gives 2.
int firstFailedOf(const CallTrace& trace, PlatformCall call)
{
    int n = 0;
    for (const LoggedCall& c : trace.calls) {
        if (c.call != call) {
            continue;
        }
        ++n;
        if (!c.ran || c.result < 0) {
            return n;
        }
    }
    return 0;
}

Bytes writtenBytes(const CallTrace& trace, const LoggedCall& write)
{
    // No bytes were kept for this entry, because the write had none or the store was full; the
    // result is empty.
    if (write.bytesAt == kNoBytes) {
        return {};
    }
    const auto from = trace.bytes.begin() + static_cast<std::ptrdiff_t>(write.bytesAt);
    return Bytes(from, from + static_cast<std::ptrdiff_t>(write.length));
}

std::vector<size_t> writesTo(const CallTrace& trace, const FileIdentity& file)
{
    std::vector<size_t> found;
    for (size_t i = 0; i < trace.calls.size(); ++i) {
        const LoggedCall& c = trace.calls[i];
        // Cuts are Writes too, but carry no bytes, so they are left out, as are writes that never
        // ran.
        if (c.ran && c.call == PlatformCall::Write && !c.cut && c.file == file) {
            found.push_back(i);
        }
    }
    return found;
}

long lastSyncBefore(const CallTrace& trace, const FileIdentity& file, size_t before)
{
    long found = -1;
    // Only calls before index before are scanned, and a later match replaces an earlier one, so
    // the last sync wins.
    for (size_t i = 0; i < before && i < trace.calls.size(); ++i) {
        const LoggedCall& c = trace.calls[i];
        if (c.ran && c.call == PlatformCall::Sync && c.file == file) {
            found = static_cast<long>(i);
        }
    }
    return found;
}

bool isNameOperation(const LoggedCall& c)
{
    if (!c.ran || c.result == -1) {
        return false;
    }
    switch (c.call) {
    case PlatformCall::Create:
        // A creation named "." has no name in the folder, so it changes no names.
        return std::strcmp(c.name, ".") != 0;
    case PlatformCall::Link:
    case PlatformCall::Rename:
    case PlatformCall::Exchange:
    case PlatformCall::Remove:
        return true;
    default:
        return false;
    }
}

bool changesFiles(const LoggedCall& c)
{
    if (!c.ran || c.result == -1) {
        return false;
    }
    switch (c.call) {
    case PlatformCall::Write:
    case PlatformCall::Reserve:
    case PlatformCall::Sync:
    case PlatformCall::Permissions:
    case PlatformCall::Owner:
        // Metadata and data calls count only when their file was identified.
        return c.file.known();
    case PlatformCall::Acl:
    case PlatformCall::Attributes:
        return c.file.known();
    case PlatformCall::Create:
        // A creation counts even without a name, unlike in isNameOperation.
        return true;
    default:
        return isNameOperation(c);
    }
}

const char* kindName(PlatformCall call)
{
    switch (call) {
    case PlatformCall::Allocate:
        return "allocate";
    case PlatformCall::Open:
        return "open";
    case PlatformCall::Stat:
        return "stat";
    case PlatformCall::Read:
        return "read";
    case PlatformCall::Seek:
        return "seek";
    case PlatformCall::Write:
        return "write";
    case PlatformCall::Sync:
        return "sync";
    case PlatformCall::Writeback:
        return "writeback";
    case PlatformCall::Close:
        return "close";
    case PlatformCall::Create:
        return "create";
    case PlatformCall::Permissions:
        return "mode";
    case PlatformCall::Owner:
        return "owner";
    case PlatformCall::Attributes:
        return "xattr";
    case PlatformCall::Acl:
        return "acl";
    case PlatformCall::Link:
        return "link";
    case PlatformCall::Rename:
        return "rename";
    case PlatformCall::Exchange:
        return "exchange";
    case PlatformCall::Remove:
        return "unlink";
    case PlatformCall::Watch:
        return "watch";
    case PlatformCall::Reserve:
        return "reserve";
    case PlatformCall::Lock:
        return "lock";
    case PlatformCall::Flags:
        return "flags";
    case PlatformCall::Filter:
        return "filter";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string describe(const LoggedCall& c)
{
    // Formatted into a buffer: GCC 12 warns wrongly (-Wrestrict) on the string
    // concatenations this was written with, in optimised builds.
    char line[512];
    const auto length = static_cast<unsigned long long>(c.length);
    const auto offset = static_cast<unsigned long long>(c.offset);
    int n = 0;
    if (c.call == PlatformCall::Write && c.cut) {
        n = std::snprintf(line, sizeof line, "cut to %llu", length);
    } else if (c.call == PlatformCall::Write) {
        n = std::snprintf(line, sizeof line, "write %llu bytes at %llu", length, offset);
    } else if (c.call == PlatformCall::Reserve) {
        n = std::snprintf(line, sizeof line, "reserve %llu bytes from %llu", length, offset);
    } else if (c.call == PlatformCall::Permissions) {
        n = std::snprintf(line, sizeof line, "%s %04o", kindName(c.call),
                          static_cast<unsigned>(c.length));
    } else {
        n = std::snprintf(line, sizeof line, "%s", kindName(c.call));
    }
    // A negative return from snprintf gives an empty start, not a length cast from -1.
    std::string s(line, static_cast<size_t>(n > 0 ? n : 0));
    if (c.name[0] != '\0') {
        s.append(" ").append(c.name);
    }
    if (c.other[0] != '\0') {
        s.append(" -> ").append(c.other);
    }
    if (c.file.known()) {
        std::snprintf(line, sizeof line, " (file %llu)",
                      static_cast<unsigned long long>(c.file.node));
        s.append(line);
    }
    return s;
}
