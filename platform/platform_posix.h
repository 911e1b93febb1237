// What the POSIX side of the platform layer and Linux's extras beside it share: the
// seam every system call passes, descriptors kept off the console's numbers, paths
// split and joined, and what an answer to a request to make a file means.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/platform_seam.h"

// Runs a system call, unless the test seam fails it first: then errno is set and
// the call's failure value returned, as the system would. A call that ran is told
// to the seam's recorder with what it worked on.
template <class Result, class Call>
inline Result sysCall(PlatformCall call, Result failure, Call run, size_t* count = nullptr,
                      const PlatformCallSubject& subject = {})
{
    if (const int error = platformInjected(call, count)) {
        errno = error;
        return failure;
    }
    const Result result = run();
#if defined(SONARI3_FAULT_SEAM)
    const int error = errno;
    platformRecorded(call, subject, static_cast<int64_t>(result), count != nullptr ? *count : 0);
    errno = error;
#else
    (void)subject;
#endif
    return result;
}

inline int descriptor(const PlatformFile& file)
{
    return static_cast<int>(file.handle);
}

inline PlatformCallSubject onFile(int fd)
{
    PlatformCallSubject subject;
    subject.file = fd;
    return subject;
}

// A write of bytes, or (bytes null) a cut to length, or a reservation of length
// bytes from offset: what the seam's recorder needs to follow a file's bytes.
inline PlatformCallSubject onBytes(int fd, const void* bytes, uint64_t offset = 0,
                                   uint64_t length = 0, bool cut = false)
{
    PlatformCallSubject subject = onFile(fd);
    subject.bytes = bytes;
    subject.offset = offset;
    subject.length = length;
    subject.cut = cut;
    return subject;
}

inline PlatformCallSubject onNames(int folder, const char* name, const char* other = nullptr)
{
    PlatformCallSubject subject;
    subject.folder = folder;
    subject.name = name;
    subject.other = other;
    return subject;
}

// Moves a descriptor the program opened off 0, 1 and 2, which a console stream
// would write into: that only happens where one of them was closed at the start
// and /dev/null could not take its place. Returns the descriptor, or -1 with errno.
inline int offConsole(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// open and openat with the seam and the console's numbers kept free.
inline int openFile(PlatformCall call, int folder, const char* path, int flags, mode_t mode = 0)
{
    return offConsole(sysCall(
        call, -1, [&] { return openat(folder, path, flags | O_CLOEXEC, mode); }, nullptr,
        onNames(folder, path)));
}

// Closes a descriptor the layer holds, if it holds one.
inline void closeHeld(intptr_t& fd)
{
    if (fd >= 0) {
        close(static_cast<int>(fd));
    }
    fd = -1;
}

// What a refused unnamed or named file says: that the system makes none here (old
// kernels and file systems without them: EISDIR, EOPNOTSUPP, EINVAL, ENOSYS), that
// this user may not (a folder they may not write; seccomp filters and security
// modules: EPERM, EACCES), or that something failed.
inline PlatformAnswer answerOf(int error)
{
    if (error == EPERM || error == EACCES) {
        return PlatformAnswer::Refused;
    }
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS) {
        return PlatformAnswer::Missing;
    }
    return PlatformAnswer::Failed;
}

// Copies the pieces into out, NUL-terminated; -1 when they do not fit: a path
// longer than the layer holds, which the program refuses by itself.
inline int joinPath(char* out, const char* a, const char* b = "", const char* c = "")
{
    const int n = std::snprintf(out, kPlatformPathCapacity, "%s%s%s", a, b, c);
    if (n < 0 || static_cast<size_t>(n) >= kPlatformPathCapacity) {
        errno = kPlatformFoundPathTooLong;
        return -1;
    }
    return 0;
}

// The system's temporary folder: TMPDIR, else the C library's default; and that
// folder held.
const char* scratchFolderPath();
int openScratchFolder();

// Makes a name in the temporary folder for the file make gives it, and writes the
// whole path to path. 0, or -1 with errno.
template <class Make>
int nameInScratchFolder(char (&path)[kPlatformPathCapacity], Make make)
{
    const int folder = openScratchFolder();
    if (folder < 0) {
        return -1;
    }
    char name[kPlatformHiddenLength + 1] = {};
    const int status = make(folder, name);
    const int error = errno;
    close(folder);
    if (status != 0 || joinPath(path, scratchFolderPath(), "/", name) != 0) {
        path[0] = '\0';
        errno = status != 0 ? error : kPlatformFoundPathTooLong;
        return -1;
    }
    return 0;
}
