// Runs of the program in a forked child with the fault seam's hook installed.
#include "support/seam_run.h"

RunOutcome runWithSeam(const std::vector<std::string>& args, PlatformFaultHook hook,
                       const LaunchOptions& options)
{
    const auto run = [&args, hook] {
        platformSetFaultHook(hook);
        platformSetUp();
        return callMain(args);
    };
    return Launch(run, options).wait();
}
