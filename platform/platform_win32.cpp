// The Windows side of the platform layer: handles and wide-character paths in the
// long \\?\ form; the output written to a hidden file that is deleted with its
// handle until the commit puts it in place (ReplaceFileW over an old file, MoveFileExW
// where there is none); the input held against writers from its first reading to the
// commit; and a console control handler that ends a run at once before the commit
// and lets it finish after.
#include <windows.h>
// shellapi.h and ntsecapi.h need the types windows.h defines.
#include <ntsecapi.h>
#include <shellapi.h>

#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "platform/platform.h"
#include "platform/platform_seam.h"

namespace {

// Runs a system call, unless the test seam fails it first: then the call fails as
// the system's own failure would.
template <class Result, class Call>
Result sysCall(PlatformCall call, Result failure, Call run, size_t* count = nullptr)
{
    if (platformInjected(call, count) != 0) {
        SetLastError(ERROR_WRITE_FAULT);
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

struct WideFree {
    void operator()(wchar_t* text) const { platformFree(text); }
};
using WideText = std::unique_ptr<wchar_t[], WideFree>;

// text converted to UTF-16, or null when it is not UTF-8 or memory is short.
WideText toWide(const char* text)
{
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 0) {
        return nullptr;
    }
    WideText wide(
        static_cast<wchar_t*>(platformAllocate(static_cast<size_t>(length) * sizeof(wchar_t))));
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
// -1 when they do not fit.
int joinWide(wchar_t* out, std::initializer_list<std::wstring_view> pieces)
{
    size_t used = 0;
    for (const std::wstring_view piece : pieces) {
        if (piece.size() >= kPlatformPathCapacity - used) {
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
    if (length == 0 || length >= kPlatformPathCapacity) {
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

constexpr size_t kRandomLength = 12;

// A new hidden name in the folder of beside: the prefix and random letters and
// digits, in lower case, since Windows names ignore case.
int hiddenName(const wchar_t* beside, wchar_t* name)
{
    unsigned char random[kRandomLength];
    if (RtlGenRandom(random, sizeof random) == FALSE) {
        return -1;
    }
    constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    wchar_t tail[sizeof kPlatformHiddenPrefix + kRandomLength];
    size_t n = 0;
    for (const char c : std::string_view(kPlatformHiddenPrefix)) {
        tail[n++] = static_cast<wchar_t>(c);
    }
    for (const unsigned char r : random) {
        tail[n++] = static_cast<wchar_t>(kAlphabet[r % kAlphabet.size()]);
    }
    return joinWide(name,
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

// One of the output's UTF-8 fields back in UTF-16.
int wideField(const char* field, wchar_t* out)
{
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, field, -1, out, kPlatformPathCapacity);
    return length > 0 ? 0 : -1;
}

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
// The output file

uint64_t indexOf(const BY_HANDLE_FILE_INFORMATION& data)
{
    return (uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow;
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& data, const PlatformFileInfo& input)
{
    return input.regular && data.dwVolumeSerialNumber == input.device &&
           indexOf(data) == input.node;
}

// True when data describes the file on disk that standard output or standard error
// writes to.
bool isConsoleStream(const BY_HANDLE_FILE_INFORMATION& data)
{
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE stream = GetStdHandle(which);
        BY_HANDLE_FILE_INFORMATION info{};
        if (stream != nullptr && stream != INVALID_HANDLE_VALUE &&
            GetFileType(stream) == FILE_TYPE_DISK &&
            GetFileInformationByHandle(stream, &info) != 0 &&
            info.dwVolumeSerialNumber == data.dwVolumeSerialNumber &&
            indexOf(info) == indexOf(data)) {
            return true;
        }
    }
    return false;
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

// The path itself, opened for writing where it is: a device, or a file in a folder
// that allows no new ones. A device (NUL, the console) is written whatever it is; a
// file on disk is emptied only once it is known to be neither the input nor where
// the program's own console text goes.
int openDirect(const wchar_t* path, const PlatformFileInfo& input, PlatformOutput& output)
{
    const HANDLE handle = openExistingForWriting(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    setHandle(output.file, handle);
    output.direct = true;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION data{};
    LARGE_INTEGER start{};
    if (sysCall(PlatformCall::Stat, FALSE,
                [&] { return GetFileInformationByHandle(handle, &data); }) == 0 ||
        sameFile(data, input) || isConsoleStream(data) ||
        sysCall(PlatformCall::Seek, FALSE,
                [&] { return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN); }) == 0 ||
        sysCall(PlatformCall::Write, FALSE, [&] { return SetEndOfFile(handle); }) == 0) {
        platformClose(output.file);
        return -1;
    }
    return 0;
}

BOOL setDeleteOnClose(HANDLE handle, bool remove, PlatformCall call)
{
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove ? TRUE : FALSE)};
    return sysCall(call, FALSE, [&] {
        return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                          sizeof disposition);
    });
}

// Creates the temporary output under a new hidden name in target's folder and marks
// it for deletion when its handle closes, so that however the process ends before
// the commit (TerminateProcess included) the file goes with it. Others may only
// delete or rename it meanwhile. On failure GetLastError() tells why.
HANDLE createTemporary(const wchar_t* target, wchar_t* temporary)
{
    DWORD error = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        if (hiddenName(target, temporary) != 0) {
            return INVALID_HANDLE_VALUE;
        }
        AcquireSRWLockExclusive(&g_commitLock);
        HANDLE handle = sysCall(PlatformCall::Create, INVALID_HANDLE_VALUE, [&] {
            return CreateFileW(temporary, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        });
        error = GetLastError();
        if (handle != INVALID_HANDLE_VALUE &&
            setDeleteOnClose(handle, true, PlatformCall::Create) == 0) {
            CloseHandle(handle);
            DeleteFileW(temporary);
            handle = INVALID_HANDLE_VALUE;
            // Neither another name nor a direct write would help.
            error = ERROR_WRITE_FAULT;
        }
        ReleaseSRWLockExclusive(&g_commitLock);
        if (handle != INVALID_HANDLE_VALUE) {
            return handle;
        }
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

// The attributes a replacement takes from the file it replaces: those that say how
// the file is to be shown or indexed. Read-only never comes (such a file is refused
// at the open); the archive bit is always set, since the contents are new.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives the temporary file the attributes and creation time of the file it is to
// replace, as it is now. ReplaceFileW merges them on Windows, but not everywhere
// (Wine merges nothing). An old file that has gone leaves nothing to keep.
int keepAttributes(const PlatformOutput& output)
{
    wchar_t target[kPlatformPathCapacity];
    if (wideField(output.target, target) != 0) {
        return -1;
    }
    const HANDLE old = sysCall(PlatformCall::Stat, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(target, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    });
    if (old == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : -1;
    }
    FILE_BASIC_INFO basic{};
    const BOOL known = sysCall(PlatformCall::Stat, FALSE, [&] {
        return GetFileInformationByHandleEx(old, FileBasicInfo, &basic, sizeof basic);
    });
    CloseHandle(old);
    if (known == 0) {
        return -1;
    }
    FILE_BASIC_INFO kept{};  // times left at zero stay as they are
    kept.CreationTime = basic.CreationTime;
    kept.FileAttributes = (basic.FileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE;
    return sysCall(PlatformCall::Attributes, FALSE,
                   [&] {
                       return SetFileInformationByHandle(handleOf(output.file), FileBasicInfo,
                                                         &kept, sizeof kept);
                   }) != 0
               ? 0
               : -1;
}

bool exists(const wchar_t* path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ||
           GetLastError() != ERROR_FILE_NOT_FOUND;
}

int removeFile(const wchar_t* path)
{
    return sysCall(PlatformCall::Remove, FALSE, [&] { return DeleteFileW(path); }) != 0 ? 0 : -1;
}

// Puts the complete temporary file, closed, where there is no old file. A file that
// appeared at the target meanwhile is replaced, and nothing of it kept. On failure
// the temporary file is removed.
int moveInPlace(const wchar_t* temporary, const wchar_t* target)
{
    BOOL moved = sysCall(PlatformCall::Rename, FALSE,
                         [&] { return MoveFileExW(temporary, target, MOVEFILE_WRITE_THROUGH); });
    if (moved == 0 &&
        (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS)) {
        moved = sysCall(PlatformCall::Rename, FALSE, [&] {
            return MoveFileExW(temporary, target,
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        });
    }
    if (moved == 0) {
        removeFile(temporary);
        return -1;
    }
    return 0;
}

// Puts the complete temporary file, closed, in place of the old file at target, which
// goes to a hidden backup name in the same folder first, so that it can be had back
// whatever goes wrong, and is deleted once the new file is in place.
int replaceInPlace(const wchar_t* temporary, const wchar_t* target)
{
    wchar_t backup[kPlatformPathCapacity];
    unsigned attempt = 0;
    do {
        if (++attempt > 100 || hiddenName(target, backup) != 0) {
            removeFile(temporary);
            return -1;
        }
    } while (exists(backup));
    if (sysCall(PlatformCall::Rename, FALSE, [&] {
            return ReplaceFileW(target, temporary, backup, 0, nullptr, nullptr);
        }) != 0) {
        // The old contents are no longer wanted; a backup that stays is no failure.
        removeFile(backup);
        return 0;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The old file may have gone to the backup name: it comes back (never over
        // anything at the target), and the new one, complete and synced, is left
        // where it is rather than risk losing both.
        if (exists(backup)) {
            sysCall(PlatformCall::Rename, FALSE,
                    [&] { return MoveFileExW(backup, target, MOVEFILE_WRITE_THROUGH); });
        }
        return -1;
    }
    if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) && !exists(target)) {
        // The old file went away meanwhile: there is nothing to replace.
        return moveInPlace(temporary, target);
    }
    // ERROR_UNABLE_TO_REMOVE_REPLACED and every other failure leave both files under
    // their own names: the old output is untouched.
    removeFile(temporary);
    return -1;
}

// A file time (100 ns steps since 1601) in nanoseconds since 1970, held in range.
int64_t nanosecondsSince1970(const FILETIME& time)
{
    constexpr int64_t kStepsTo1970 = 116444736000000000;
    const int64_t steps =
        static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime) -
        kStepsTo1970;
    if (steps > INT64_MAX / 100) {
        return INT64_MAX;
    }
    if (steps < INT64_MIN / 100) {
        return INT64_MIN;
    }
    return steps * 100;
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
    // Others may read, rename or delete the file meanwhile, as on POSIX systems, but
    // not write it: a writer that has it open already makes this open fail, and the
    // watch keeps later ones out until the commit. A folder opens too, as it does
    // there, and then fails at the first read.
    const HANDLE handle = sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(full, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    });
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    setHandle(file, handle);
    return 0;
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
    info.modified = nanosecondsSince1970(data.ftLastWriteTime);
    return 0;
}

int platformRead(const PlatformFile& file, void* buffer, size_t count, size_t* got)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        size_t want = count - done < kMaxTransfer ? count - done : kMaxTransfer;
        DWORD n = 0;
        const BOOL ok = sysCall(
            PlatformCall::Read, FALSE,
            [&] {
                return ReadFile(handleOf(file), bytes + done, static_cast<DWORD>(want), &n,
                                nullptr);
            },
            &want);
        if (ok == 0) {
            const DWORD error = GetLastError();
            // The writer of a pipe closed it: its end.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
                break;
            }
            *got = done;
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    *got = done;
    return 0;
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

int platformWrite(const PlatformFile& file, const void* data, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < count) {
        size_t want = count - done < kMaxTransfer ? count - done : kMaxTransfer;
        DWORD n = 0;
        const BOOL ok = sysCall(
            PlatformCall::Write, FALSE,
            [&] {
                return WriteFile(handleOf(file), bytes + done, static_cast<DWORD>(want), &n,
                                 nullptr);
            },
            &want);
        if (ok == 0 || n == 0) {
            return -1;
        }
        done += n;
    }
    return 0;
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
// The output file

int platformOutputOpen(const char* path, const PlatformFileInfo& input, PlatformOutput& output)
{
    output = PlatformOutput{};
    // An empty path names no file: refused before anything is made.
    wchar_t full[kPlatformPathCapacity];
    if (path[0] == '\0' || longPath(path, full) != 0) {
        return -1;
    }
    // What is there now, opened to look at only: such an open conflicts with no
    // one's sharing, not even the hold on the input. A folder does not open.
    const HANDLE existing = sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(full, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    });
    wchar_t target[kPlatformPathCapacity];
    if (existing != INVALID_HANDLE_VALUE) {
        // Devices and pipes (NUL, CON, \\.\pipe\...) are written where they are.
        if (GetFileType(existing) != FILE_TYPE_DISK) {
            CloseHandle(existing);
            return openDirect(full, input, output);
        }
        BY_HANDLE_FILE_INFORMATION data{};
        const BOOL known = sysCall(PlatformCall::Stat, FALSE,
                                   [&] { return GetFileInformationByHandle(existing, &data); });
        // The file a link leads to is the one replaced.
        const DWORD length = sysCall(PlatformCall::Stat, DWORD{0}, [&] {
            return GetFinalPathNameByHandleW(existing, target, kPlatformPathCapacity, 0);
        });
        CloseHandle(existing);
        if (known == 0 ||
            (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
            return -1;
        }
        if (length == 0 || length >= kPlatformPathCapacity) {
            // Some systems (Wine) cannot name a file whose path passes 260 characters;
            // the path itself serves, where it leads to no link.
            const DWORD attributes = GetFileAttributesW(full);
            if (attributes == INVALID_FILE_ATTRIBUTES ||
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || joinWide(target, {full}) != 0) {
                return -1;
            }
        }
        // The user must be allowed to write the file, as opening it would require.
        // The input itself (a conversion in place) is held against writers, so that
        // such a probe would fail on it: it is known by its identity instead.
        if (!sameFile(data, input)) {
            const HANDLE probe = openExistingForWriting(full);
            if (probe == INVALID_HANDLE_VALUE) {
                return -1;
            }
            CloseHandle(probe);
        }
        output.replacing = true;
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND || joinWide(target, {full}) != 0) {
        return -1;
    }

    wchar_t temporary[kPlatformPathCapacity];
    const HANDLE handle = createTemporary(target, temporary);
    if (handle != INVALID_HANDLE_VALUE) {
        setHandle(output.file, handle);
        output.direct = false;
        if (keepUtf8(temporary, output.temporary) != 0 || keepUtf8(target, output.target) != 0) {
            platformOutputDiscard(output);
            return -1;
        }
        return 0;
    }
    // A file the user may write, in a folder where they may not create one, can only
    // be written in place, as opening it would.
    if (output.replacing && GetLastError() == ERROR_ACCESS_DENIED) {
        output.replacing = false;
        return openDirect(full, input, output);
    }
    return -1;
}

void platformOutputWriteback(PlatformOutput& /*output*/, uint64_t /*written*/) {}

int platformOutputSeal(PlatformOutput& output)
{
    // A new file keeps what it was made with and is not synced, as a copy would not
    // be; before an existing file is replaced, the new one takes its attributes and
    // must be on disk.
    if (output.direct || !output.replacing) {
        return 0;
    }
    if (keepAttributes(output) != 0) {
        return -1;
    }
    return sysCall(PlatformCall::Sync, FALSE,
                   [&] { return FlushFileBuffers(handleOf(output.file)); }) != 0
               ? 0
               : -1;
}

int platformOutputCommit(PlatformOutput& output)
{
    beginCommit();
    if (output.direct) {
        return platformClose(output.file);
    }
    wchar_t temporary[kPlatformPathCapacity];
    wchar_t target[kPlatformPathCapacity];
    if (wideField(output.temporary, temporary) != 0 || wideField(output.target, target) != 0 ||
        setDeleteOnClose(handleOf(output.file), false, PlatformCall::Link) == 0) {
        platformOutputDiscard(output);
        return -1;
    }
    // From here the file outlives its handle, and every way out below either puts it
    // in place or says what became of it. ReplaceFileW needs it closed.
    output.temporary[0] = '\0';
    if (platformClose(output.file) != 0) {
        removeFile(temporary);
        return -1;
    }
    return output.replacing ? replaceInPlace(temporary, target) : moveInPlace(temporary, target);
}

void platformOutputDiscard(PlatformOutput& output)
{
    // A temporary file goes with its handle.
    platformClose(output.file);
    output.temporary[0] = '\0';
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
    watch.changed = watch.changed || current.size != watch.seen.size ||
                    current.modified != watch.seen.modified ||
                    current.device != watch.seen.device || current.node != watch.seen.node;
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

int platformScratchOpen(PlatformFile& file)
{
    wchar_t folder[kPlatformPathCapacity];
    wchar_t beside[kPlatformPathCapacity];
    const DWORD length = GetTempPathW(kPlatformPathCapacity, folder);
    if (length == 0 || length >= kPlatformPathCapacity || longPath(folder, beside) != 0) {
        return -1;
    }
    DWORD error = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        wchar_t name[kPlatformPathCapacity];
        if (hiddenName(beside, name) != 0) {
            return -1;
        }
        // Deleted when its handle closes, however the process ends; marked temporary,
        // so that the system keeps it in memory where it can.
        const HANDLE handle = sysCall(PlatformCall::Create, INVALID_HANDLE_VALUE, [&] {
            return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        });
        if (handle != INVALID_HANDLE_VALUE) {
            setHandle(file, handle);
            return 0;
        }
        error = GetLastError();
    }
    return -1;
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

void platformConsoleTextFree(PlatformConsoleText& room)
{
    platformFree(room.bytes);
    room.bytes = nullptr;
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

void platformSetUp()
{
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}
