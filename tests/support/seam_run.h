// Whole runs of the program in a child process of the test, with the platform
// layer's fault seam in place: a test makes chosen calls fail, come up short, or
// do something else first (raise a signal, change the input) at a chosen moment.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

struct SeamOutcome {
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status as the shell shows it (0..255), or -1 after a signal
    int signal = 0;   // the signal that ended the run, if one did
};

// Runs the program with args (not including its name) as main runs it, with the
// character type of the "C" locale (so the texts come in Shift_JIS), and with hook
// asked before each call of the platform layer. The hook runs in the child: what it
// keeps in globals is the child's, and is gone with it.
SeamOutcome runWithSeam(const std::vector<std::string>& args, PlatformFaultHook hook);
