// The Windows side of the platform layer: handles and wide-character paths, the
// output put in place by MoveFileExW, and a console control handler that removes
// the temporary output.
#include <windows.h>
// shellapi.h needs the types windows.h defines.
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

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
// Interrupts: the temporary output, where the console control handler can reach it.

CRITICAL_SECTION g_cleanupLock;
HANDLE g_cleanupHandle = INVALID_HANDLE_VALUE;  // the temporary file while it is open
wchar_t g_cleanupPath[kPlatformPathCapacity];
bool g_cleanupArmed = false;

// Runs on a thread of its own. The temporary file is closed before it is deleted
// (Windows deletes no open file), and the program ends as an interrupted console
// program does. The lock is never given back: the program is ending.
BOOL WINAPI onConsoleControl(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    EnterCriticalSection(&g_cleanupLock);
    if (g_cleanupArmed) {
        if (g_cleanupHandle != INVALID_HANDLE_VALUE) {
            CloseHandle(g_cleanupHandle);
        }
        DeleteFileW(g_cleanupPath);
    }
    ExitProcess(kControlCExit);
}

// ---------------------------------------------------------------------------
// The output file

bool sameFile(HANDLE handle, const PlatformFileInfo& input)
{
    BY_HANDLE_FILE_INFORMATION info{};
    return input.regular && GetFileInformationByHandle(handle, &info) != 0 &&
           info.dwVolumeSerialNumber == input.device &&
           ((uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow) == input.node;
}

// The path itself, opened for writing where it is. Only a file on disk is emptied,
// and only once it is known not to be the input.
int openDirect(const wchar_t* path, const PlatformFileInfo& input, PlatformOutput& output)
{
    const HANDLE handle = sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(path, GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    });
    if (handle == INVALID_HANDLE_VALUE) {
        return -1;
    }
    setHandle(output.file, handle);
    output.direct = true;
    const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
    LARGE_INTEGER start{};
    if (sameFile(handle, input) ||
        (disk &&
         (sysCall(PlatformCall::Seek, FALSE,
                  [&] { return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN); }) == 0 ||
          sysCall(PlatformCall::Write, FALSE, [&] { return SetEndOfFile(handle); }) == 0))) {
        platformClose(output.file);
        return -1;
    }
    return 0;
}

// A name for the temporary file beside target: its folder, "." and its name, and
// six characters that differ from try to try.
int temporaryName(const wchar_t* target, unsigned attempt, wchar_t* name)
{
    const wchar_t* slash = wcsrchr(target, L'\\');
    const wchar_t* other = wcsrchr(target, L'/');
    if (other != nullptr && (slash == nullptr || other > slash)) {
        slash = other;
    }
    const size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
    const unsigned long long salt =
        GetTickCount64() * 2654435761ULL + GetCurrentProcessId() * 40503ULL + attempt * 7919ULL;
    const int n = _snwprintf(name, kPlatformPathCapacity, L"%.*ls.%ls.%06llx",
                             static_cast<int>(folder), target, target + folder, salt & 0xFFFFFFULL);
    return n < 0 || static_cast<size_t>(n) >= kPlatformPathCapacity ? -1 : 0;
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

void forgetTemporary(PlatformOutput& output)
{
    EnterCriticalSection(&g_cleanupLock);
    g_cleanupArmed = false;
    g_cleanupHandle = INVALID_HANDLE_VALUE;
    output.temporary[0] = '\0';
    LeaveCriticalSection(&g_cleanupLock);
}

void removeTemporary(PlatformOutput& output)
{
    if (output.direct || output.temporary[0] == '\0') {
        return;
    }
    EnterCriticalSection(&g_cleanupLock);
    platformClose(output.file);
    g_cleanupHandle = INVALID_HANDLE_VALUE;
    sysCall(PlatformCall::Remove, FALSE, [&] { return DeleteFileW(g_cleanupPath); });
    LeaveCriticalSection(&g_cleanupLock);
    forgetTemporary(output);
}

}  // namespace

// ---------------------------------------------------------------------------
// Files

int platformOpenRead(const char* path, PlatformFile& file)
{
    const WideText wide = toWide(path);
    if (wide == nullptr) {
        return -1;
    }
    // Others may read, write, rename or delete the file meanwhile, as on POSIX
    // systems: in particular the conversion may replace its own input. A folder
    // opens too, as it does there, and then fails at the first read.
    const HANDLE handle = sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(
            wide.get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
    info.node = (uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow;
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
    const WideText wide = toWide(path);
    if (wide == nullptr) {
        return -1;
    }
    // What is there now, opened for writing as a probe: the user must be allowed to
    // write it, as opening it would require.
    const HANDLE probe = sysCall(PlatformCall::Open, INVALID_HANDLE_VALUE, [&] {
        return CreateFileW(wide.get(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    });
    wchar_t target[kPlatformPathCapacity];
    if (probe != INVALID_HANDLE_VALUE) {
        // Devices and pipes (NUL, CON, \\.\pipe\...) are written where they are.
        if (GetFileType(probe) != FILE_TYPE_DISK) {
            CloseHandle(probe);
            return openDirect(wide.get(), input, output);
        }
        // The file a link leads to is the one replaced.
        const DWORD length = GetFinalPathNameByHandleW(probe, target, kPlatformPathCapacity, 0);
        CloseHandle(probe);
        if (length == 0 || length >= kPlatformPathCapacity) {
            return -1;
        }
        output.replacing = true;
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        return -1;
    } else {
        const DWORD length = GetFullPathNameW(wide.get(), kPlatformPathCapacity, target, nullptr);
        if (length == 0 || length >= kPlatformPathCapacity) {
            return -1;
        }
    }

    wchar_t temporary[kPlatformPathCapacity];
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD createError = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < 100 && createError == ERROR_FILE_EXISTS; ++attempt) {
        if (temporaryName(target, attempt, temporary) != 0) {
            return -1;
        }
        EnterCriticalSection(&g_cleanupLock);
        handle = sysCall(PlatformCall::Create, INVALID_HANDLE_VALUE, [&] {
            return CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        });
        createError = GetLastError();
        if (handle != INVALID_HANDLE_VALUE) {
            std::memcpy(g_cleanupPath, temporary, sizeof g_cleanupPath);
            g_cleanupHandle = handle;
            g_cleanupArmed = true;
        }
        LeaveCriticalSection(&g_cleanupLock);
        if (handle != INVALID_HANDLE_VALUE) {
            setHandle(output.file, handle);
            output.direct = false;
            if (keepUtf8(temporary, output.temporary) != 0 ||
                keepUtf8(target, output.target) != 0) {
                removeTemporary(output);
                return -1;
            }
            return 0;
        }
    }
    // A file the user may write, in a folder where they may not create one, can only
    // be written in place, as opening it would.
    if (output.replacing && createError == ERROR_ACCESS_DENIED) {
        output.replacing = false;
        return openDirect(wide.get(), input, output);
    }
    return -1;
}

void platformOutputWriteback(PlatformOutput& /*output*/, uint64_t /*written*/) {}

int platformOutputSeal(PlatformOutput& output)
{
    // Before an existing file is replaced, the new one must be on disk.
    if (output.direct || !output.replacing) {
        return 0;
    }
    return sysCall(PlatformCall::Sync, FALSE,
                   [&] { return FlushFileBuffers(handleOf(output.file)); }) != 0
               ? 0
               : -1;
}

int platformOutputCommit(PlatformOutput& output)
{
    if (output.direct) {
        return platformClose(output.file);
    }
    EnterCriticalSection(&g_cleanupLock);
    const bool ok = platformClose(output.file) == 0;
    g_cleanupHandle = INVALID_HANDLE_VALUE;
    LeaveCriticalSection(&g_cleanupLock);
    if (!ok) {
        removeTemporary(output);
        return -1;
    }
    const WideText target = toWide(output.target);
    if (target == nullptr) {
        removeTemporary(output);
        return -1;
    }
    EnterCriticalSection(&g_cleanupLock);
    const BOOL moved = sysCall(PlatformCall::Rename, FALSE, [&] {
        return MoveFileExW(g_cleanupPath, target.get(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    });
    if (moved != 0) {
        g_cleanupArmed = false;
    }
    LeaveCriticalSection(&g_cleanupLock);
    if (moved == 0) {
        removeTemporary(output);
        return -1;
    }
    forgetTemporary(output);
    return 0;
}

void platformOutputDiscard(PlatformOutput& output)
{
    if (output.direct) {
        platformClose(output.file);
        return;
    }
    removeTemporary(output);
}

// ---------------------------------------------------------------------------
// The input, held from its first reading to the commit

void platformWatchStart(const PlatformFile& /*file*/, const PlatformFileInfo& info,
                        PlatformWatch& watch)
{
    watch = PlatformWatch{};
    watch.seen = info;
}

bool platformWatchChanged(PlatformWatch& watch, const PlatformFileInfo& current)
{
    watch.changed = watch.changed || current.size != watch.seen.size ||
                    current.modified != watch.seen.modified ||
                    current.device != watch.seen.device || current.node != watch.seen.node;
    return watch.changed;
}

void platformWatchStop(PlatformWatch& watch)
{
    watch.handle = -1;
}

// ---------------------------------------------------------------------------
// Scratch files

int platformScratchOpen(PlatformFile& /*file*/)
{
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
    InitializeCriticalSection(&g_cleanupLock);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}
