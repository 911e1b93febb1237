// The Windows side of the platform layer: handles and wide-character paths in the
// long \\?\ form; the output written to a hidden file that is deleted with its
// handle until the commit puts it in place (ReplaceFileW over the file found at the
// open, and only that file; MoveFileExW, which replaces nothing, where there was none);
// the input held against writers, renames and deletion from its first reading to the
// commit; and a console control handler that ends a run at once before the commit
// and lets it finish after.
#include <windows.h>
// shellapi.h and ntsecapi.h need the types windows.h defines.
#include <ntsecapi.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <string_view>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/platform_seam.h"

namespace {

// Runs a system call, unless the test seam fails it first: then the call fails as
// the system's own failure would, with the error the seam asked for.
template <class Result, class Call>
Result sysCall(PlatformCall call, Result failure, Call run, size_t* count = nullptr)
{
    if (const int error = platformInjected(call, count)) {
        SetLastError(static_cast<DWORD>(error));
        return failure;
    }
    return run();
}

HANDLE handleOf(const PlatformFile& file)
{
    return reinterpret_cast<HANDLE>(file.handle);
}

void setHandle(PlatformFile& file, HANDLE handle)
{
    file.handle = reinterpret_cast<intptr_t>(handle);
}

// One transfer stays well below what a single ReadFile or WriteFile may move.
constexpr DWORD kMaxTransfer = DWORD{1} << 30;

// The status Windows gives a console program that Ctrl-C or Ctrl-Break ended.
constexpr UINT kControlCExit = 0xC000013A;

// ---------------------------------------------------------------------------
// Text: the program keeps paths in UTF-8; the system takes them in UTF-16.

using WideText = PlatformHeapBuffer<wchar_t>;

// text converted to UTF-16, or null when it is not UTF-8 or memory is short.
WideText toWide(const char* text)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 0) {
        return nullptr;
    }
    WideText wide = platformHeapBuffer<wchar_t>(static_cast<size_t>(length));
    if (wide == nullptr || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.get(),
                                               length) != length) {
        return nullptr;
    }
    return wide;
}

// UTF-16 text converted to the code page, into a new buffer; null on failure.
char* fromWide(const wchar_t* wide, UINT codePage)
{
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const char* unknown = codePage == CP_UTF8 ? nullptr : "?";
    const int length = WideCharToMultiByte(codePage, flags, wide, -1, nullptr, 0, unknown, nullptr);
    if (length <= 0) {
        return nullptr;
    }
    auto* text = static_cast<char*>(platformAllocate(static_cast<size_t>(length)));
    if (text == nullptr ||
        WideCharToMultiByte(codePage, flags, wide, -1, text, length, unknown, nullptr) != length) {
        platformFree(text);
        return nullptr;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Paths

// Copies the pieces into out (kPlatformPathCapacity characters), NUL-terminated;
// -1 when they do not fit, a path longer than the layer holds.
int joinWide(wchar_t* out, std::initializer_list<std::wstring_view> pieces)
{
    size_t used = 0;
    for (const std::wstring_view piece : pieces) {
        if (piece.size() >= kPlatformPathCapacity - used) {
            SetLastError(static_cast<DWORD>(kPlatformFoundPathTooLong));
            return -1;
        }
        piece.copy(out + used, piece.size());
        used += piece.size();
    }
    out[used] = L'\0';
    return 0;
}

// path as the system takes it whatever its length: absolute, in the \\?\ (or
// \\?\UNC\) form, which the 260-character limit does not apply to. Device paths
// (\\.\NUL, \\.\pipe\...) stay as GetFullPathNameW gives them, and the console's
// own names as they are, since the system knows those only by their plain names.
int longPath(const wchar_t* path, wchar_t* out)
{
    if (_wcsicmp(path, L"CONIN$") == 0 || _wcsicmp(path, L"CONOUT$") == 0) {
        return joinWide(out, {path});
    }
    wchar_t full[kPlatformPathCapacity];
    const DWORD length = sysCall(PlatformCall::Stat, DWORD{0}, [&] {
        return GetFullPathNameW(path, kPlatformPathCapacity, full, nullptr);
    });
    if (length == 0) {
        return -1;
    }
    if (length >= kPlatformPathCapacity) {
        SetLastError(static_cast<DWORD>(kPlatformFoundPathTooLong));
        return -1;
    }
    const std::wstring_view whole(full, length);
    if (whole.starts_with(L"\\\\?\\") || whole.starts_with(L"\\\\.\\")) {
        return joinWide(out, {whole});
    }
    if (whole.starts_with(L"\\\\")) {
        return joinWide(out, {L"\\\\?\\UNC\\", whole.substr(2)});
    }
    return joinWide(out, {L"\\\\?\\", whole});
}

int longPath(const char* path, wchar_t* out)
{
    const WideText wide = toWide(path);
    return wide == nullptr ? -1 : longPath(wide.get(), out);
}

// The length of path's folder, its last separator included (long paths use only
// backslashes).
size_t folderLength(const wchar_t* path)
{
    const wchar_t* slash = std::wcsrchr(path, L'\\');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// name, a hidden name, joined to the folder of beside.
int besideName(const wchar_t* beside, const char* name, wchar_t* out)
{
    wchar_t tail[kPlatformHiddenLength + 1];
    size_t n = 0;
    for (; name[n] != '\0' && n < kPlatformHiddenLength; ++n) {
        tail[n] = static_cast<wchar_t>(name[n]);
    }
    return joinWide(out,
                    {std::wstring_view(beside, folderLength(beside)), std::wstring_view(tail, n)});
}

// Keeps a wide path as UTF-8 in one of the output's fields.
int keepUtf8(const wchar_t* wide, char* field)
{
    char* text = fromWide(wide, CP_UTF8);
    const bool fits = text != nullptr && std::strlen(text) < kPlatformPathCapacity;
    if (fits) {
        std::memcpy(field, text, std::strlen(text) + 1);
    }
    platformFree(text);
    return fits ? 0 : -1;
}

// Records a file left where the user did not ask for it, for the console: its path
// as the user writes it, without the long form's prefix.
void notePath(const wchar_t* path, char (&note)[kPlatformPathCapacity])
{
    std::wstring_view shown(path);
    wchar_t unc[kPlatformPathCapacity];
    if (shown.starts_with(L"\\\\?\\UNC\\") && joinWide(unc, {L"\\\\", shown.substr(8)}) == 0) {
        shown = unc;
    } else if (shown.starts_with(L"\\\\?\\")) {
        shown.remove_prefix(4);
    }
    if (keepUtf8(shown.data(), note) != 0) {
        note[0] = '\0';
    }
}

// One of the output's UTF-8 fields back in UTF-16.

// ---------------------------------------------------------------------------
// Interrupts

// Until the commit begins, a console event ends the program at once: the temporary
// output is marked for deletion and goes with its handle, and nothing else has
// changed. From then on the run finishes. The handler runs on a thread of its own;
// the lock keeps it out while the temporary file is made and marked, and makes the
// start of the commit one step.
SRWLOCK g_commitLock = SRWLOCK_INIT;
bool g_committing = false;

BOOL WINAPI onConsoleControl(DWORD type)
{
    AcquireSRWLockExclusive(&g_commitLock);
    if (!g_committing) {
        // Not ExitProcess: the main thread may hold the C runtime's locks, and
        // nothing needs to run on the way out.
        TerminateProcess(GetCurrentProcess(), kControlCExit);
    }
    ReleaseSRWLockExclusive(&g_commitLock);
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        return TRUE;
    }
    // The console closing, a logoff or a shutdown ends the process as soon as the
    // handler returns: it waits instead, until the main thread's exit ends it.
    Sleep(INFINITE);
    return TRUE;
}

void beginCommit()
{
    AcquireSRWLockExclusive(&g_commitLock);
    g_committing = true;
    ReleaseSRWLockExclusive(&g_commitLock);
}

// ---------------------------------------------------------------------------
// The standard streams

// True when handle is a number this process has no handle under: GetFileType fails
// on it for that reason alone.
bool isDeadHandle(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE;
}

// The console text goes through the C runtime's numbers 0, 1 and 2, each bound at
// start to a handle it was given; the program's own files are handles alone, never
// numbers. A stream with no handle (NULL or INVALID_HANDLE_VALUE) gets none there, and
// its writes fail. But a parent may pass a number under which this process has no
// handle, through the runtime's own inheritance (which takes a pipe's number without
// looking at it) or as a standard handle: the next file the program opened would get
// that number, and the console text would go into it. Such a stream is pointed at NUL
// first, so that its text is lost as a closed stream's is.
void settleStandardStreams()
{
    constexpr DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int number = 0; number < 3; ++number) {
        if (isDeadHandle(GetStdHandle(kStandard[number]))) {
            SetStdHandle(kStandard[number], nullptr);
        }
        if (!isDeadHandle(reinterpret_cast<HANDLE>(_get_osfhandle(number)))) {
            continue;
        }
        const HANDLE nul =
            CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        const int spare = nul == INVALID_HANDLE_VALUE
                              ? -1
                              : _open_osfhandle(reinterpret_cast<intptr_t>(nul), _O_BINARY);
        if (spare == -1) {
            // Without NUL, the number is taken from the runtime: its writes fail.
            if (nul != INVALID_HANDLE_VALUE) {
                CloseHandle(nul);
            }
            _close(number);
            continue;
        }
        _dup2(spare, number);
        _close(spare);
    }
}

// ---------------------------------------------------------------------------
// The output file

uint64_t indexOf(const BY_HANDLE_FILE_INFORMATION& data)
{
    return (uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow;
}

// True when data describes the regular file info describes.
bool sameFile(const BY_HANDLE_FILE_INFORMATION& data, const PlatformFileInfo& info)
{
    return info.regular && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           data.dwVolumeSerialNumber == info.device && indexOf(data) == info.node;
}

// A file's identity as FILE_ID_INFO gives it: on ReFS only its 128 bits tell files
// apart. Systems before Windows 8 know no such query; there the 64-bit index serves.
int identityOf(HANDLE handle, uint64_t& volume, uint8_t (&id)[16])
{
    FILE_ID_INFO info{};
    if (sysCall(PlatformCall::Stat, FALSE, [&] {
            return GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info);
        }) != 0) {
        volume = info.VolumeSerialNumber;
        std::memcpy(id, info.FileId.Identifier, sizeof id);
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION data{};
    if (GetLastError() != ERROR_INVALID_PARAMETER ||
        GetFileInformationByHandle(handle, &data) == 0) {
        return -1;
    }
    const uint64_t index = indexOf(data);
    volume = data.dwVolumeSerialNumber;
    std::memset(id, 0, sizeof id);
    std::memcpy(id, &index, sizeof index);
    return 0;
}

// The mutex that keeps the commits of other runs apart: named by the volume and file
// ID of the target's folder, or of the file a copy writes (a lock on the folder itself
// would keep ReplaceFileW out). It is never let go: the system releases it when the
// process ends. Null where it cannot be had.
HANDLE commitMutex(HANDLE subject)
{
    uint64_t volume = 0;
    uint8_t id[16] = {};
    if (identityOf(subject, volume, id) != 0) {
        return nullptr;
    }
    wchar_t name[96];
    int n = std::swprintf(name, 96, L"Local\\sonari3-commit-%016llx-",
                          static_cast<unsigned long long>(volume));
    for (const uint8_t byte : id) {
        n += std::swprintf(name + n, static_cast<size_t>(96 - n), L"%02x", byte);
    }
    return sysCall(PlatformCall::Lock, HANDLE{nullptr},
                   [&] { return CreateMutexW(nullptr, FALSE, name); });
}

bool sameIdentity(HANDLE handle, const PlatformIdentity& identity)
{
    uint64_t volume = 0;
    uint8_t id[16] = {};
    return identityOf(handle, volume, id) == 0 && volume == identity.volume &&
           std::memcmp(id, identity.id, sizeof id) == 0;
}

// What is at path itself, a link not followed, opened to look at only: such a
// handle conflicts with no one's sharing. With DELETE, it can remove what it found.
HANDLE lookAtName(const wchar_t* path, DWORD access)
{
    return sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(path, FILE_READ_ATTRIBUTES | access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    });
}

// An existing file or device opened for writing where it is, shared with everyone,
// as any other program would open it.
HANDLE openExistingForWriting(const wchar_t* path)
{
    return sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(path, GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    });
}

BOOL setDeleteOnClose(HANDLE handle, bool remove, PlatformCall call)
{
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove ? TRUE : FALSE)};
    return sysCall(call, FALSE, [&] {
        return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                          sizeof disposition);
    });
}

// The attributes a replacement takes from the file it replaces: those that say how
// the file is to be shown or indexed. Read-only never comes (such a file is refused
// at the open); the archive bit is always set, since the contents are new.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool exists(const wchar_t* path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ||
           GetLastError() != ERROR_FILE_NOT_FOUND;
}

// Moves a closed file to a name where nothing is: a file that is there fails it.
BOOL moveToFreeName(const wchar_t* from, const wchar_t* to)
{
    return sysCall(PlatformCall::Rename, FALSE,
                   [&] { return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH); });
}

// A name in the output's folder as a whole path.
int inFolder(const PlatformFolder& folder, const wchar_t* name, wchar_t* out)
{
    if (joinWide(out, {folder.path, name}) != 0) {
        return -1;
    }
    return 0;
}

// A file time, 100 ns steps since 1601, split exactly into seconds and nanoseconds:
// no arithmetic that can overflow, and pairs compare as the raw values would.
PlatformFileTime fileTime(const FILETIME& time)
{
    const uint64_t steps = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    PlatformFileTime split;
    split.seconds = static_cast<int64_t>(steps / 10'000'000);
    split.nanoseconds = static_cast<int64_t>(steps % 10'000'000) * 100;
    return split;
}

// What path names now, a link followed as the first reading followed it, opened to
// look at only: a device or pipe put there is neither read nor written.
HANDLE lookAtPath(const char* path)
{
    wchar_t full[kPlatformPathCapacity];
    if (longPath(path, full) != 0) {
        return INVALID_HANDLE_VALUE;
    }
    return sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(full, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    });
}

// What a look at a path found, against the file first describes.
PlatformReopen compareWithFirst(HANDLE handle, const PlatformFileInfo& first)
{
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return PlatformReopen::Changed;
    }
    BY_HANDLE_FILE_INFORMATION data{};
    if (sysCall(PlatformCall::Stat, FALSE,
                [&] { return GetFileInformationByHandle(handle, &data); }) == 0) {
        return PlatformReopen::Missing;
    }
    return sameFile(data, first) ? PlatformReopen::Same : PlatformReopen::Changed;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

int platformOpenRead(const char* path, PlatformFile& file)
{
    wchar_t full[kPlatformPathCapacity];
    if (longPath(path, full) != 0) {
        return -1;
    }
    // Others may read the file meanwhile, but not write, rename or delete it: one that
    // has it open so already makes this open fail, and the watch keeps later ones
    // out until just before the commit, so that the path names this file to the end.
    // A folder opens too, as it does on POSIX systems, and then fails at the first read.
    const HANDLE handle = sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(full, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    });
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    setHandle(file, handle);
    return 0;
}

PlatformReopen platformReopenRead(const char* path, const PlatformFileInfo& first,
                                  PlatformFile& file)
{
    const HANDLE look = lookAtPath(path);
    if (look == INVALID_HANDLE_VALUE) {
        return PlatformReopen::Missing;
    }
    const PlatformReopen found = compareWithFirst(look, first);
    if (found != PlatformReopen::Same) {
        CloseHandle(look);
        return found;
    }
    // The file looked at, opened for reading through that handle rather than by its
    // path again, with the first reading's sharing.
    const HANDLE handle = sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return ReOpenFile(look, GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_BACKUP_SEMANTICS);
    });
    CloseHandle(look);
    if (handle == INVALID_HANDLE_VALUE) {
        return PlatformReopen::Missing;
    }
    setHandle(file, handle);
    return PlatformReopen::Same;
}

bool platformStillAt(const char* path, const PlatformFileInfo& first)
{
    const HANDLE look = lookAtPath(path);
    if (look == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool same = compareWithFirst(look, first) == PlatformReopen::Same;
    CloseHandle(look);
    return same;
}

int platformFileInfo(const PlatformFile& file, PlatformFileInfo& info)
{
    info = PlatformFileInfo{};
    if (GetFileType(handleOf(file)) != FILE_TYPE_DISK) {
        return 0;  // a pipe or a device: read forward only, length unknown
    }
    BY_HANDLE_FILE_INFORMATION data{};
    if (sysCall(PlatformCall::Stat, FALSE,
                [&] { return GetFileInformationByHandle(handleOf(file), &data); }) == 0) {
        return -1;
    }
    info.regular = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    info.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
    info.device = data.dwVolumeSerialNumber;
    info.node = indexOf(data);
    info.modified = fileTime(data.ftLastWriteTime);
    return 0;
}

int platformRead(const PlatformFile& file, void* buffer, size_t count, size_t* got)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    const HANDLE handle = handleOf(file);
    return platformTransfer(count, kMaxTransfer, got, [&](size_t at, size_t& want, size_t& moved) {
        DWORD n = 0;
        const BOOL ok = sysCall(
            PlatformCall::Read, FALSE,
            [&] { return ReadFile(handle, bytes + at, static_cast<DWORD>(want), &n, nullptr); },
            &want);
        if (ok == 0) {
            // The writer of a pipe closed it: its end.
            const DWORD error = GetLastError();
            return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? PlatformStep::Ended
                                                                           : PlatformStep::Failed;
        }
        moved = n;
        return n == 0 ? PlatformStep::Ended : PlatformStep::Moved;
    });
}

int platformSeek(const PlatformFile& file, uint64_t position)
{
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        return -1;
    }
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(position);
    return sysCall(PlatformCall::Seek, FALSE,
                   [&] { return SetFilePointerEx(handleOf(file), at, nullptr, FILE_BEGIN); }) != 0
               ? 0
               : -1;
}

int platformWrite(const PlatformFile& file, const void* data, size_t count, size_t* written)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    const HANDLE handle = handleOf(file);
    size_t done = 0;
    const int status =
        platformTransfer(count, kMaxTransfer, &done, [&](size_t at, size_t& want, size_t& moved) {
            DWORD n = 0;
            const BOOL ok = sysCall(
                PlatformCall::Write, FALSE,
                [&] {
                    return WriteFile(handle, bytes + at, static_cast<DWORD>(want), &n, nullptr);
                },
                &want);
            moved = n;
            return ok == 0 || n == 0 ? PlatformStep::Failed : PlatformStep::Moved;
        });
    if (written != nullptr) {
        *written = done;
    }
    return status;
}

int platformClose(PlatformFile& file)
{
    if (!platformIsOpen(file)) {
        return 0;
    }
    const HANDLE handle = handleOf(file);
    file.handle = -1;
    return sysCall(PlatformCall::Close, FALSE, [&] { return CloseHandle(handle); }) != 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The output's primitives

int platformTargetFind(const char* path, const PlatformFileInfo& input, PlatformTarget& target,
                       PlatformFolder& folder, PlatformName& name, PlatformFound& found,
                       bool& appendOnly)
{
    appendOnly = false;
    // An empty path names no file: refused before anything is made.
    wchar_t full[kPlatformPathCapacity];
    if (path[0] == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return -1;
    }
    if (longPath(path, full) != 0) {
        return -1;
    }
    // What is there now, opened to look at only and held until the commit: such a
    // handle conflicts with no one's sharing, not even the hold on the input, and
    // others may still rename or delete the file. A folder does not open.
    const HANDLE existing = sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(full, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    });
    wchar_t reached[kPlatformPathCapacity];
    // The folder and the name the output's path reaches, a link followed.
    const auto split = [&] {
        const size_t length = folderLength(reached);
        if (joinWide(folder.path, {std::wstring_view(reached, length)}) != 0 ||
            joinWide(name, {std::wstring_view(reached + length)}) != 0) {
            return -1;
        }
        return 0;
    };
    if (existing == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND || joinWide(reached, {full}) != 0 ||
            split() != 0) {
            return -1;
        }
        target = PlatformTarget::Missing;
        return 0;
    }
    setHandle(found.held, existing);
    // Devices and pipes (NUL, CON, \\.\pipe\...) are written where they are.
    if (GetFileType(existing) != FILE_TYPE_DISK) {
        platformFoundRelease(found);
        target = PlatformTarget::Other;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION data{};
    const BOOL known = sysCall(PlatformCall::Stat, FALSE,
                               [&] { return GetFileInformationByHandle(existing, &data); });
    // The file a link leads to is the one replaced.
    const DWORD length = sysCall(PlatformCall::Stat, DWORD{0}, [&] {
        return GetFinalPathNameByHandleW(existing, reached, kPlatformPathCapacity, 0);
    });
    if (known == 0 ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0 ||
        identityOf(existing, found.identity.volume, found.identity.id) != 0) {
        platformFoundRelease(found);
        return -1;
    }
    if (length == 0 || length >= kPlatformPathCapacity) {
        // Some systems (Wine) cannot name a file whose path passes 260 characters;
        // the path itself serves, where it leads to no link.
        const DWORD attributes = GetFileAttributesW(full);
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || joinWide(reached, {full}) != 0) {
            platformFoundRelease(found);
            return -1;
        }
    }
    // The user must be allowed to write the file, as opening it would require.
    // The input itself (a conversion in place) is held against writers, so that
    // such a probe would fail on it: it is known by its identity instead.
    if (!sameFile(data, input)) {
        const HANDLE probe = openExistingForWriting(full);
        if (probe == INVALID_HANDLE_VALUE) {
            platformFoundRelease(found);
            return -1;
        }
        CloseHandle(probe);
    }
    if (split() != 0) {
        platformFoundRelease(found);
        return -1;
    }
    target = PlatformTarget::Regular;
    return 0;
}

int platformDeviceOpen(const char* path, const PlatformFound& /*found*/,
                       const PlatformFileInfo& /*input*/, PlatformFile& file)
{
    // A device (NUL, the console, a pipe) opened for writing where it is.
    wchar_t full[kPlatformPathCapacity];
    if (longPath(path, full) != 0) {
        return -1;
    }
    const HANDLE handle = openExistingForWriting(full);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    setHandle(file, handle);
    return 0;
}

bool platformIsConsole(const PlatformFileInfo& info)
{
    // Only a file on disk can be mixed with the console's text: devices and pipes
    // are written where they are.
    if (!info.regular) {
        return false;
    }
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE stream = GetStdHandle(which);
        BY_HANDLE_FILE_INFORMATION data{};
        if (stream != nullptr && stream != INVALID_HANDLE_VALUE &&
            GetFileType(stream) == FILE_TYPE_DISK &&
            GetFileInformationByHandle(stream, &data) != 0 &&
            data.dwVolumeSerialNumber == info.device && indexOf(data) == info.node) {
            return true;
        }
    }
    return false;
}

PlatformAnswer platformNameMake(const PlatformFolder& folder, const PlatformChar* name,
                                PlatformFile& file)
{
    // Marked for deletion when its handle closes, so that however the process ends
    // before the commit (TerminateProcess included) the file goes with it. Others
    // may only delete or rename it meanwhile. The console handler is kept out while
    // it is made and marked.
    wchar_t path[kPlatformPathCapacity];
    if (inFolder(folder, name, path) != 0) {
        return PlatformAnswer::Failed;
    }
    AcquireSRWLockExclusive(&g_commitLock);
    HANDLE handle = sysCall(PlatformCall::Create, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    });
    DWORD error = GetLastError();
    if (handle != INVALID_HANDLE_VALUE &&
        setDeleteOnClose(handle, true, PlatformCall::Create) == 0) {
        CloseHandle(handle);
        DeleteFileW(path);
        handle = INVALID_HANDLE_VALUE;
        // Neither another name nor a direct write would help.
        error = ERROR_WRITE_FAULT;
    }
    ReleaseSRWLockExclusive(&g_commitLock);
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(error);
        return error == ERROR_FILE_EXISTS     ? PlatformAnswer::Taken
               : error == ERROR_ACCESS_DENIED ? PlatformAnswer::Refused
                                              : PlatformAnswer::Failed;
    }
    setHandle(file, handle);
    return PlatformAnswer::Made;
}

int platformTemporaryKeep(const PlatformFile& file)
{
    return setDeleteOnClose(handleOf(file), false, PlatformCall::Link) != 0 ? 0 : -1;
}

int platformIdentityOf(const PlatformFile& file, PlatformIdentity& identity)
{
    identity = PlatformIdentity{};
    return identityOf(handleOf(file), identity.volume, identity.id);
}

int platformIdentityAt(const PlatformFolder& folder, const PlatformChar* name,
                       PlatformIdentity& identity)
{
    wchar_t path[kPlatformPathCapacity];
    if (inFolder(folder, name, path) != 0) {
        return -1;
    }
    const HANDLE there = lookAtName(path, 0);
    if (there == INVALID_HANDLE_VALUE) {
        return -1;
    }
    identity = PlatformIdentity{};
    const int known = identityOf(there, identity.volume, identity.id);
    CloseHandle(there);
    return known;
}

int platformNameMove(const PlatformFolder& folder, const PlatformChar* from, const PlatformChar* to,
                     bool replace)
{
    wchar_t source[kPlatformPathCapacity];
    wchar_t destination[kPlatformPathCapacity];
    if (inFolder(folder, from, source) != 0 || inFolder(folder, to, destination) != 0) {
        return -1;
    }
    const DWORD how = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return sysCall(PlatformCall::Rename, FALSE,
                   [&] { return MoveFileExW(source, destination, how); }) != 0
               ? 0
               : -1;
}

PlatformSwap platformSwapIn(const PlatformFolder& folder, const PlatformChar* made,
                            const PlatformChar* target, PlatformName& displaced)
{
    // ReplaceFileW puts made in place of target and moves the old file to a fresh
    // hidden backup name in the same folder.
    wchar_t replacement[kPlatformPathCapacity];
    wchar_t replaced[kPlatformPathCapacity];
    wchar_t backup[kPlatformPathCapacity];
    if (inFolder(folder, made, replacement) != 0 || inFolder(folder, target, replaced) != 0) {
        return PlatformSwap::Failed;
    }
    const int named = platformWithHiddenName([&](const char* hidden) {
        PlatformName drawn = {};
        for (size_t i = 0; hidden[i] != '\0'; ++i) {
            drawn[i] = static_cast<wchar_t>(hidden[i]);
        }
        if (inFolder(folder, drawn, backup) != 0) {
            return PlatformHiddenTry::Failed;
        }
        std::memcpy(displaced, drawn, sizeof drawn);
        return exists(backup) ? PlatformHiddenTry::Taken : PlatformHiddenTry::Made;
    });
    if (named != 0) {
        displaced[0] = L'\0';
        return PlatformSwap::Failed;
    }
    if (sysCall(PlatformCall::Rename, FALSE, [&] {
            return ReplaceFileW(replaced, replacement, backup, 0, nullptr, nullptr);
        }) != 0) {
        return PlatformSwap::Done;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old file may have gone to the backup name: it comes back, never over
        // anything at the target; where it cannot, displaced says where it is.
        if (!exists(backup) || moveToFreeName(backup, replaced) != 0) {
            displaced[0] = L'\0';
        }
        SetLastError(error);
        return PlatformSwap::FailedKept;
    }
    // ERROR_UNABLE_TO_REMOVE_REPLACED and every other failure leave both files under
    // their own names.
    displaced[0] = L'\0';
    SetLastError(error);
    return PlatformSwap::Failed;
}

int platformSwapBack(const PlatformFolder& folder, const PlatformChar* made,
                     const PlatformChar* displaced, const PlatformChar* target)
{
    // The new file goes back to its hidden name, then the other file to its own;
    // where that fails, the new file takes the target's name again.
    wchar_t own[kPlatformPathCapacity];
    wchar_t other[kPlatformPathCapacity];
    wchar_t there[kPlatformPathCapacity];
    if (inFolder(folder, made, own) != 0 || inFolder(folder, displaced, other) != 0 ||
        inFolder(folder, target, there) != 0 || moveToFreeName(there, own) == 0) {
        return -1;
    }
    if (moveToFreeName(other, there) == 0) {
        const DWORD error = GetLastError();
        moveToFreeName(own, there);
        SetLastError(error);
        return -1;
    }
    return 0;
}

int platformNameRemove(const PlatformFolder& folder, const PlatformChar* name,
                       const PlatformIdentity* only)
{
    wchar_t path[kPlatformPathCapacity];
    if (inFolder(folder, name, path) != 0) {
        return -1;
    }
    if (only == nullptr) {
        return sysCall(PlatformCall::Remove, FALSE, [&] { return DeleteFileW(path); }) != 0 ? 0
                                                                                            : -1;
    }
    // Deleted through the handle that was checked, not by its name again.
    const HANDLE there = lookAtName(path, DELETE);
    if (there == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int removed = -1;
    if (!sameIdentity(there, *only)) {
        // Another file: the name is not the run's to remove, as if it were gone.
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else if (setDeleteOnClose(there, true, PlatformCall::Remove) != 0) {
        removed = 0;
    }
    const DWORD error = GetLastError();
    CloseHandle(there);
    SetLastError(error);
    return removed;
}

void platformNameShown(const PlatformFolder& folder, const PlatformChar* name,
                       char (&shown)[kPlatformPathCapacity])
{
    wchar_t path[kPlatformPathCapacity];
    if (inFolder(folder, name, path) != 0) {
        shown[0] = '\0';
        return;
    }
    notePath(path, shown);
}

int platformFoundOpen(const PlatformFolder& folder, const PlatformChar* name,
                      const PlatformFound& found, PlatformFile& file)
{
    // The file found, in a folder where the user may not create one, is written in
    // place at the commit, as opening it would, and read first, for the copy of its
    // old contents that undoes a failed commit. It must still be the file found.
    wchar_t path[kPlatformPathCapacity];
    if (inFolder(folder, name, path) != 0) {
        return -1;
    }
    const HANDLE handle = sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    });
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK || !sameIdentity(handle, found.identity)) {
        CloseHandle(handle);
        SetLastError(static_cast<DWORD>(kPlatformFoundChanged));
        return -1;
    }
    setHandle(file, handle);
    return 0;
}

int platformNewFileMode(const PlatformFolder& /*folder*/, const PlatformFile& /*file*/)
{
    // A new file keeps the attributes it was made with.
    return 0;
}

int platformKeepFound(const PlatformFound& found, const PlatformFile& file)
{
    // The attributes and creation time of the file replaced, read from the handle
    // held since the open, never by its name again. ReplaceFileW merges them on
    // Windows, but not everywhere (Wine merges nothing).
    FILE_BASIC_INFO basic{};
    if (sysCall(PlatformCall::Stat, FALSE, [&] {
            return GetFileInformationByHandleEx(handleOf(found.held), FileBasicInfo, &basic,
                                                sizeof basic);
        }) == 0) {
        return -1;
    }
    FILE_BASIC_INFO kept{};  // times left at zero stay as they are
    kept.CreationTime = basic.CreationTime;
    kept.FileAttributes = (basic.FileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
    return sysCall(PlatformCall::Attributes, FALSE,
                   [&] {
                       return SetFileInformationByHandle(handleOf(file), FileBasicInfo, &kept,
                                                         sizeof kept);
                   }) != 0
               ? 0
               : -1;
}

int platformSync(const PlatformFile& file)
{
    return sysCall(PlatformCall::Sync, FALSE, [&] { return FlushFileBuffers(handleOf(file)); }) != 0
               ? 0
               : -1;
}

void platformWriteback(const PlatformFile& /*file*/, uint64_t /*offset*/, uint64_t /*length*/) {}

PlatformLock platformLockTry(PlatformFolder& folder, const PlatformFile* file)
{
    if (folder.lock == 0) {
        HANDLE subject = file != nullptr ? handleOf(*file) : INVALID_HANDLE_VALUE;
        if (file == nullptr) {
            subject = CreateFileW(folder.path, FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        }
        const HANDLE mutex = subject != INVALID_HANDLE_VALUE ? commitMutex(subject) : nullptr;
        if (file == nullptr && subject != INVALID_HANDLE_VALUE) {
            CloseHandle(subject);
        }
        if (mutex == nullptr) {
            return PlatformLock::Missing;
        }
        folder.lock = reinterpret_cast<intptr_t>(mutex);
    }
    // An abandoned mutex (its holder ended without letting go) is held all the same.
    switch (WaitForSingleObject(reinterpret_cast<HANDLE>(folder.lock), 0)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        return PlatformLock::Held;
    case WAIT_TIMEOUT:
        return PlatformLock::Busy;
    default:
        return PlatformLock::Failed;
    }
}

void platformPause(uint32_t milliseconds)
{
    Sleep(milliseconds);
}

uint64_t platformClockMs()
{
    return GetTickCount64();
}

void platformHoldSignals()
{
    beginCommit();
}

PlatformAnswer platformReserve(const PlatformFile& /*file*/, uint64_t /*offset*/,
                               uint64_t /*length*/)
{
    // Windows reserves no room ahead; the copy of the old contents puts a file back.
    SetLastError(ERROR_NOT_SUPPORTED);
    return PlatformAnswer::Missing;
}

int platformSetLength(const PlatformFile& file, uint64_t size)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    const HANDLE handle = handleOf(file);
    return sysCall(PlatformCall::Seek, FALSE,
                   [&] { return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN); }) != 0 &&
                   sysCall(PlatformCall::Write, FALSE, [&] { return SetEndOfFile(handle); }) != 0
               ? 0
               : -1;
}

void platformFolderRelease(PlatformFolder& /*folder*/)
{
    // Nothing is held of the folder but its path; the commit's mutex goes with the
    // process.
}

void platformFoundRelease(PlatformFound& found)
{
    platformClose(found.held);
}

int platformLastError()
{
    return static_cast<int>(GetLastError());
}

PlatformErrorKind platformLastErrorKind()
{
    switch (GetLastError()) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return PlatformErrorKind::NameTaken;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return PlatformErrorKind::NameMissing;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return PlatformErrorKind::Unsupported;
    default:
        return PlatformErrorKind::Other;
    }
}

// ---------------------------------------------------------------------------
// The input, held from its first reading to the commit

void platformWatchStart(const PlatformFile& file, const PlatformFileInfo& info,
                        PlatformWatch& watch)
{
    watch = PlatformWatch{};
    watch.seen = info;
    watch.watching = true;
    if (!info.regular) {
        return;
    }
    // A handle of its own on the same open file keeps the file open with the first
    // reading's sharing, which lets no one write it, when that reading closes its
    // handle. Without one, only the comparisons below remain.
    HANDLE held = nullptr;
    if (sysCall(PlatformCall::Watch, FALSE, [&] {
            return DuplicateHandle(GetCurrentProcess(), handleOf(file), GetCurrentProcess(), &held,
                                   0, FALSE, DUPLICATE_SAME_ACCESS);
        }) != 0) {
        watch.handle = reinterpret_cast<intptr_t>(held);
    }
}

bool platformWatchChanged(PlatformWatch& watch, const PlatformFileInfo& current)
{
    if (!watch.watching) {
        return watch.changed;
    }
    watch.changed = watch.changed || !platformSameFingerprint(current, watch.seen);
    return watch.changed;
}

void platformWatchStop(PlatformWatch& watch)
{
    if (watch.handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(watch.handle));
        watch.handle = -1;
    }
    watch.watching = false;
}

// ---------------------------------------------------------------------------
// Scratch files

namespace {

// Makes a file under a fresh hidden name in the system's temporary folder, as
// CreateFileW makes it with access, attributes and flags; its whole name goes to
// made where given. The handle, or INVALID_HANDLE_VALUE.
HANDLE createScratch(DWORD access, DWORD attributes, wchar_t* made)
{
    wchar_t folder[kPlatformPathCapacity];
    wchar_t beside[kPlatformPathCapacity];
    const DWORD length = GetTempPathW(kPlatformPathCapacity, folder);
    if (length == 0 || length >= kPlatformPathCapacity || longPath(folder, beside) != 0) {
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    platformWithHiddenName([&](const char* hidden) {
        wchar_t name[kPlatformPathCapacity];
        if (besideName(beside, hidden, name) != 0) {
            return PlatformHiddenTry::Failed;
        }
        handle = sysCall(PlatformCall::Create, INVALID_HANDLE_VALUE, [&] {
            return CreateFileW(name, access, 0, nullptr, CREATE_NEW, attributes, nullptr);
        });
        if (handle != INVALID_HANDLE_VALUE) {
            if (made != nullptr) {
                std::memcpy(made, name, sizeof name);
            }
            return PlatformHiddenTry::Made;
        }
        return GetLastError() == ERROR_FILE_EXISTS ? PlatformHiddenTry::Taken
                                                   : PlatformHiddenTry::Failed;
    });
    return handle;
}

}  // namespace

int platformScratchOpen(PlatformFile& file)
{
    // Deleted when its handle closes, however the process ends; marked temporary, so
    // that the system keeps it in memory where it can.
    const HANDLE handle =
        createScratch(GENERIC_READ | GENERIC_WRITE,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    setHandle(file, handle);
    return 0;
}

int platformScratchNamed(PlatformFile& file, char (&path)[kPlatformPathCapacity])
{
    wchar_t name[kPlatformPathCapacity];
    const HANDLE handle = createScratch(GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL, name);
    if (handle == INVALID_HANDLE_VALUE) {
        path[0] = '\0';
        return -1;
    }
    setHandle(file, handle);
    if (keepUtf8(name, path) != 0) {
        path[0] = '\0';
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The console

bool platformConsoleUsesUtf8()
{
    // 0, as a process without a console gets, means Shift_JIS like any other page.
    return GetConsoleOutputCP() == CP_UTF8;
}

const char* platformConsolePath(const char* path, bool utf8, PlatformConsoleText& room)
{
    if (utf8) {
        return path;
    }
    const WideText wide = toWide(path);
    room.bytes = wide == nullptr ? nullptr : fromWide(wide.get(), 932);
    return room.bytes == nullptr ? path : room.bytes;
}

// ---------------------------------------------------------------------------
// The process

char** platformArguments(int* argc, char** /*argv*/)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return nullptr;
    }
    auto** arguments =
        static_cast<char**>(platformAllocate((static_cast<size_t>(count) + 1) * sizeof(char*)));
    for (int i = 0; arguments != nullptr && i < count; ++i) {
        arguments[i] = fromWide(wide[i], CP_UTF8);
        if (arguments[i] == nullptr) {
            arguments = nullptr;  // the few bytes taken so far go with the process
        }
    }
    LocalFree(wide);
    if (arguments == nullptr) {
        return nullptr;
    }
    arguments[count] = nullptr;
    *argc = count;
    return arguments;
}

void platformPrefault(void* /*buffer*/, size_t /*size*/)
{
    // Windows has no call that makes a heap block's pages present ahead of their
    // first touch.
}

int platformRandomBytes(uint8_t* buffer, size_t count)
{
    return count <= ULONG_MAX && RtlGenRandom(buffer, static_cast<ULONG>(count)) != FALSE ? 0 : -1;
}

void platformSetUp()
{
    settleStandardStreams();
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}
