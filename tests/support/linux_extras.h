// What a test needs of Linux's own calls (platform/platform_linux.h). The portable
// POSIX build (SONARI3_LINUX_EXTRAS off, kLinuxExtras false) has none of them: a
// test, or a case of a table, that checks what only one of them gives is skipped
// there, and says which call it needs. The rest of such a test still runs.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "platform/platform_linux.h"

// Why a test that needs extra (a call, or what it gives) does not run in this build;
// empty where it runs.
inline std::string linuxExtraMissing(const std::string& extra)
{
    if (kLinuxExtras) {
        return {};
    }
    return "the portable POSIX build (SONARI3_LINUX_EXTRAS off) has no " + extra;
}

// Skips the running test in the portable POSIX build: what it checks needs extra.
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
