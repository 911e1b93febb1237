// Runs of the program in a forked child with the fault seam's hook installed.
#include "support/seam_run.h"

#include <cerrno>

RunOutcome runWithSeam(const std::vector<std::string>& args, PlatformFaultHook hook,
                       const LaunchOptions& options, AfterCall after)
{
    // Reset before Launch so that the forked child starts with this run's hook and an empty log;
    // the child installs the log before platform setup and main.
    callLogReset(hook, after);
    const auto run = [&args] {
        callLogInstall();
        platformSetUp();
        return callMain(args);
    };
    return Launch(run, options).wait();
}

const char* nameOf(Temporary t)
{
    return t == Temporary::Unnamed ? "Unnamed" : "NamedFallback";
}

void PrintTo(Temporary t, std::ostream* os)
{
    *os << nameOf(t);
}

int refuseFirstUnnamed(PlatformCall call, bool named, bool& refused)
{
    // Only a Create call with named set is refused, and only while refused is false: the first
    // such call gets EOPNOTSUPP, each later one 0.
    if (!kPlatformUnnamedFiles || call != PlatformCall::Create || !named || refused) {
        return 0;
    }
    refused = true;
    return EOPNOTSUPP;
}
