// Whole runs of the program in a forked copy of the test, with the platform layer's
// fault seam in place: a test makes chosen calls fail, come up short, or do
// something else first (raise a signal, change the input) at a chosen moment.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/launch.h"

// Runs the program with args (not including its name) as main runs it, with hook
// asked before each call of the platform layer. Under the default options the
// character type is the "C" locale's, so the texts come in Shift_JIS. The hook runs
// in the child: what it keeps in globals is the child's, and is gone with it.
RunOutcome runWithSeam(const std::vector<std::string>& args, PlatformFaultHook hook,
                       const LaunchOptions& options = {});
