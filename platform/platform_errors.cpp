// The system's errors by name and class, for the line that tells the user why a
// step failed: errno on POSIX systems, the Win32 codes on Windows, and the codes the
// layer keeps where it refuses by itself.
#include <cerrno>

#include "platform/platform.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// One row of the table: a system error code, its name as spelled in the row, and the class that
// decides what the user is told.
struct NamedError {
    int code;
    const char* name;
    PlatformErrorClass what;
};

// The # operator turns the argument into text before any macro expansion, so SONARI3_ERROR(ENOENT,
// NotFound) gives the row {ENOENT's value, "ENOENT", PlatformErrorClass::NotFound}.
#define SONARI3_ERROR(code, what)                               \
    {                                                           \
        static_cast<int>(code), #code, PlatformErrorClass::what \
    }

// One row a code; a system without one of these names leaves it out.
constexpr NamedError kErrors[] = {
#if defined(_WIN32)
    SONARI3_ERROR(ERROR_FILE_NOT_FOUND, NotFound),
    SONARI3_ERROR(ERROR_PATH_NOT_FOUND, NotFound),
    SONARI3_ERROR(ERROR_BAD_NETPATH, NotFound),
    SONARI3_ERROR(ERROR_ACCESS_DENIED, Denied),
    SONARI3_ERROR(ERROR_PRIVILEGE_NOT_HELD, Denied),
    SONARI3_ERROR(ERROR_DISK_FULL, NoSpace),
    SONARI3_ERROR(ERROR_HANDLE_DISK_FULL, NoSpace),
    SONARI3_ERROR(ERROR_NOT_ENOUGH_QUOTA, Quota),
    SONARI3_ERROR(ERROR_WRITE_PROTECT, ReadOnly),
    SONARI3_ERROR(ERROR_FILENAME_EXCED_RANGE, NameTooLong),
    SONARI3_ERROR(ERROR_DIRECTORY, NotFolder),
    SONARI3_ERROR(ERROR_CANT_RESOLVE_FILENAME, Links),
    SONARI3_ERROR(ERROR_WRITE_FAULT, InputOutput),
    SONARI3_ERROR(ERROR_READ_FAULT, InputOutput),
    SONARI3_ERROR(ERROR_CRC, InputOutput),
    SONARI3_ERROR(ERROR_IO_DEVICE, InputOutput),
    SONARI3_ERROR(ERROR_TOO_MANY_OPEN_FILES, TooManyFiles),
    SONARI3_ERROR(ERROR_NOT_ENOUGH_MEMORY, NoMemory),
    SONARI3_ERROR(ERROR_OUTOFMEMORY, NoMemory),
    SONARI3_ERROR(ERROR_FILE_EXISTS, Exists),
    SONARI3_ERROR(ERROR_ALREADY_EXISTS, Exists),
    SONARI3_ERROR(ERROR_FILE_TOO_LARGE, TooBig),
    SONARI3_ERROR(ERROR_SHARING_VIOLATION, Busy),
    SONARI3_ERROR(ERROR_LOCK_VIOLATION, Busy),
    SONARI3_ERROR(ERROR_NOT_READY, NoDevice),
    SONARI3_ERROR(ERROR_NOT_SUPPORTED, Unsupported),
    SONARI3_ERROR(ERROR_INVALID_FUNCTION, Unsupported),
    SONARI3_ERROR(ERROR_INVALID_NAME, InvalidName),
    SONARI3_ERROR(ERROR_BROKEN_PIPE, BrokenPipe),
    SONARI3_ERROR(ERROR_NO_DATA, BrokenPipe),
    SONARI3_ERROR(ERROR_UNABLE_TO_MOVE_REPLACEMENT, Busy),
    SONARI3_ERROR(ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, Busy),
    SONARI3_ERROR(ERROR_UNABLE_TO_REMOVE_REPLACED, Busy),
#else
    SONARI3_ERROR(ENOENT, NotFound),
    SONARI3_ERROR(EACCES, Denied),
    SONARI3_ERROR(EPERM, Denied),
    SONARI3_ERROR(ENOSPC, NoSpace),
    SONARI3_ERROR(EDQUOT, Quota),
    SONARI3_ERROR(EROFS, ReadOnly),
    SONARI3_ERROR(ENAMETOOLONG, NameTooLong),
    SONARI3_ERROR(EISDIR, IsFolder),
    SONARI3_ERROR(ENOTDIR, NotFolder),
    SONARI3_ERROR(ELOOP, Links),
    SONARI3_ERROR(EIO, InputOutput),
    SONARI3_ERROR(EMFILE, TooManyFiles),
    SONARI3_ERROR(ENFILE, TooManyFiles),
    SONARI3_ERROR(ENOMEM, NoMemory),
    SONARI3_ERROR(EEXIST, Exists),
    SONARI3_ERROR(EFBIG, TooBig),
    SONARI3_ERROR(EBUSY, Busy),
    SONARI3_ERROR(ETXTBSY, Busy),
    SONARI3_ERROR(EWOULDBLOCK, Busy),
    SONARI3_ERROR(ENXIO, NoDevice),
    SONARI3_ERROR(ENODEV, NoDevice),
    SONARI3_ERROR(EOPNOTSUPP, Unsupported),
    SONARI3_ERROR(EXDEV, Unsupported),
    SONARI3_ERROR(EINVAL, Unsupported),
    SONARI3_ERROR(EILSEQ, InvalidName),
    SONARI3_ERROR(ESTALE, Stale),
    SONARI3_ERROR(EPIPE, BrokenPipe),
#endif
};

#undef SONARI3_ERROR

// Walks the table in order and returns the first row whose code matches, or nullptr when none
// does. If a code appears in two rows, the earlier row's name and class are the ones returned.
const NamedError* find(int code)
{
    for (const NamedError& error : kErrors) {
        if (error.code == code) {
            return &error;
        }
    }
    return nullptr;
}

}  // namespace

// The layer's own codes are handled before the table, since kErrors has no rows for them. If one
// of them ever equals a system code, the switch's class wins.
PlatformErrorClass platformErrorClass(int code)
{
    switch (code) {
    case kPlatformFoundPathTooLong:
        return PlatformErrorClass::PathTooLong;
    case kPlatformFoundLinkChanged:
        return PlatformErrorClass::LinkChanged;
    case kPlatformFoundChanged:
        return PlatformErrorClass::FoundChanged;
    case kPlatformFoundHoldsInput:
        return PlatformErrorClass::HoldsInput;
    case kPlatformFoundAppendOnlyTemp:
        return PlatformErrorClass::AppendOnlyTemp;
    default:
        break;
    }
    // Any code with no row, including 0, is Unknown rather than a failure.
    const NamedError* error = find(code);
    return error != nullptr ? error->what : PlatformErrorClass::Unknown;
}

// Returns nullptr for any code without a row, the layer's own codes included, so callers must
// check the result before printing it.
const char* platformErrorName(int code)
{
    const NamedError* error = find(code);
    return error != nullptr ? error->name : nullptr;
}

// Sets the same slot the system's own calls report through (errno, or the Win32 last error). That
// lets a refusal made by the layer, such as an injected fault in platformAllocate, be read back
// like a real failure.
void platformSetLastError(int code)
{
#if defined(_WIN32)
    SetLastError(static_cast<DWORD>(code));
#else
    errno = code;
#endif
}

// platformAllocate reports a failed malloc with this code. Both values have rows classed NoMemory,
// so platformErrorClass(platformNoMemoryError()) gives NoMemory on either system.
int platformNoMemoryError()
{
#if defined(_WIN32)
    return ERROR_NOT_ENOUGH_MEMORY;
#else
    return ENOMEM;
#endif
}
