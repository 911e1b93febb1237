// Whole runs of the program in a forked copy of the test, with the platform layer's
// fault seam in place: a test makes chosen calls fail, come up short, or do
// something else first (raise a signal, change the input) at a chosen moment.
#pragma once

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/platform.h"
#include "support/call_log.h"
#include "support/cases.h"
#include "support/launch.h"

// Runs the program with args (not including its name) as main runs it, with hook
// asked before each call of the platform layer and every call kept in the call log
// (callLogTrace() after the run); after, if given, is told of each call that ran.
// Under the default options the character type is the "C" locale's, so the texts
// come in Shift_JIS. The hook runs in the child: what it keeps in globals is the
// child's, and is gone with it.
RunOutcome runWithSeam(const std::vector<std::string>& args, PlatformFaultHook hook,
                       const LaunchOptions& options = {}, AfterCall after = nullptr);

// The temporary file the output is written to before it takes its name: a file with
// no name, or, on a file system without those, a named one.
enum class Temporary { Unnamed, Named };

inline constexpr Temporary kTemporaries[] = {Temporary::Unnamed, Temporary::Named};

const char* nameOf(Temporary t);
void PrintTo(Temporary t, std::ostream* os);

// The name of a case run through one kind of temporary file: the case's, then the
// temporary's.
struct CaseAndTemporaryName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<std::tuple<Case, Temporary>>& info) const
    {
        return std::string(std::get<0>(info.param).name) + nameOf(std::get<1>(info.param));
    }
};

// For a hook: a file system without files that have no name answers the first
// creation (the output's unnamed file) with EOPNOTSUPP, so that the run goes
// through a named temporary. Gives that error once, where named, and marks
// refused; 0 otherwise. A build that makes no unnamed files (kPlatformUnnamedFiles
// false) goes through a named temporary anyway: nothing is refused there.
int refuseFirstUnnamed(PlatformCall call, bool named, bool& refused);

// The files a run tries to make in the output's folder before it stages a
// replacement elsewhere: the unnamed one, where the build makes them, then the
// named one. A hook that refuses this many creations sends the run to the scratch
// staging in the temporary folder.
inline constexpr int kOutputFolderCreations = kPlatformUnnamedFiles ? 2 : 1;
