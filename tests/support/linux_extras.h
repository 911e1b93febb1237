// What a test needs of Linux's own calls (platform/platform_linux.h). The portable
// POSIX build (SONARI3_LINUX_EXTRAS off, kLinuxExtras false) has none of them: a
// test, or a case of a table, that checks what only one of them gives is skipped
// there, and says which call it needs. The rest of such a test still runs.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "platform/platform_linux.h"

// The extras the tests need, each named by its call and what it gives, so that
// every test that needs one says so in the same words.
namespace linux_extra {
inline constexpr char kUnnamedFiles[] =
    "O_TMPFILE (files with no name: every output is written under a hidden name)";
inline constexpr char kUnnamedLink[] =
    "O_TMPFILE and linkat through /proc (an unnamed scratch file given a name)";
inline constexpr char kExchange[] =
    "renameat2(RENAME_EXCHANGE) (a replacement is a check, then a rename over the name)";
inline constexpr char kReserve[] = "fallocate (no room is reserved before a copy in place)";
inline constexpr char kWriteback[] =
    "sync_file_range (no writeback is started before a replacement's sync)";
inline constexpr char kAttributes[] =
    "fgetxattr and fsetxattr (no ACL or user. attribute is kept, no default ACL read)";
inline constexpr char kForceSync[] =
    "statx(AT_STATX_FORCE_SYNC) (a file's times come from a FUSE or network cache)";
inline constexpr char kAppendOnly[] =
    "FS_IOC_GETFLAGS (an append-only folder is known only by its failures)";
inline constexpr char kLoopDevices[] =
    "LOOP_GET_STATUS64 (a loop device over the input is not known as such)";
inline constexpr char kLibrarySignals[] =
    "rt_sigprocmask as a system call (the C library's own signals 32 and 33 are not held)";
inline constexpr char kFilterCheck[] =
    "check for a filter of system calls (the C library's faccessat makes faccessat2 itself)";
}  // namespace linux_extra

// Why a test that needs extra (a call, or what it gives) does not run in this build;
// empty where it runs.
inline std::string linuxExtraMissing(const std::string& extra)
{
    if (kLinuxExtras) {
        return {};
    }
    return "the portable POSIX build (SONARI3_LINUX_EXTRAS off) has no " + extra;
}

// Skips the running test in the portable POSIX build: what it checks needs extra
// (one of linux_extra's names).
// Used as the first statement of a test, or of the part of one that needs extra.
#define SKIP_WITHOUT_LINUX_EXTRAS(extra)              \
    do {                                              \
        if (!kLinuxExtras) {                          \
            GTEST_SKIP() << linuxExtraMissing(extra); \
        }                                             \
    } while (false)

// For a case inside a test's loop, which cannot be skipped by itself: true in the
// portable POSIX build, after the test's output says which case is left out and why.
inline bool leftOutWithoutLinuxExtras(const std::string& what, const std::string& extra)
{
    if (kLinuxExtras) {
        return false;
    }
    std::cout << "[ LEFT OUT ] " << what << ": " << linuxExtraMissing(extra) << std::endl;
    return true;
}
