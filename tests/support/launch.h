// The one way the tests run the program: the built program started as a process
// (run to its end, or started and watched while it runs), the program's main run
// in a forked copy of the test (for the fault seam), or a call in the test's own
// process; each gives the same record of what was written and how the run ended.
// Everything about processes that the suites need is here, out of the suites.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"

// How a run ended and what it wrote.
struct RunOutcome {
    std::string out;     // standard output, when the streams were kept apart
    std::string err;     // standard error, likewise
    std::string merged;  // both in the order of writing, when they were merged
    int status = -1;     // exit status as the shell shows it (0..255), or -1 after a signal
    int signal = 0;      // the signal that ended the run, if one did
};

// The program's -1 as the shell sees it: every refusal.
inline constexpr int kRefusedStatus = 255;

struct LaunchOptions {
    // LC_ALL of the run; the environment's other locale settings are dropped. A run
    // in a forked copy of the test sets its character type to it instead.
    std::string locale = "C";
    // Standard error sent into standard output: RunOutcome::merged holds both.
    bool merged = false;
    // What standard input reads.
    std::string input = "/dev/null";
    // Resource limits of the run, in bytes.
    std::optional<uint64_t> fileSizeLimit = std::nullopt;
    std::optional<uint64_t> addressSpaceLimit = std::nullopt;
    // Root is not held back by permissions: when the test runs as root, the run is
    // made as nobody instead, from a copy of the program in a folder of its own (the
    // build tree may be where nobody can reach).
    bool asNobodyWhenRoot = false;
    // The program to start.
    std::string program = SONARI3_BIN;
};

// A run that the test can watch while it goes on. It is started at once; wait()
// gives its outcome. One still running when the object goes is killed.
class Launch {
   public:
    // Starts the program with args (not including its name).
    explicit Launch(const std::vector<std::string>& args, const LaunchOptions& options = {});
    // Starts a forked copy of this process that runs body and exits with what it
    // returns; options.program is not used.
    Launch(const std::function<int()>& body, const LaunchOptions& options);
    ~Launch();
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    // True until the run has ended.
    bool running() const;
    // True while the run has the file at path open.
    bool holdsOpen(const std::string& path) const;
    // Waits for the end of the run.
    RunOutcome wait();

   private:
    void start(const std::vector<std::string>& args, const std::function<int()>* body,
               const LaunchOptions& options);

    TempDir capture_;
    std::optional<TempDir> programCopy_;
    pid_t pid_ = -1;
    bool merged_ = false;
    bool reaped_ = false;
};

// The arguments of a conversion: the input and output paths, then the parameters
// (delay and gain, or whatever the test gives in their place).
std::vector<std::string> conversionArguments(const std::string& in, const std::string& out,
                                             const std::vector<std::string>& parameters);

// Runs the program with args (not including its name) to its end.
RunOutcome runProgram(const std::vector<std::string>& args, const LaunchOptions& options = {});

// Feeds bytes to one opening of a FIFO by the program, and returns once the program
// closed it again; false when the program ended first.
bool feedOneReading(const std::string& fifo, const Launch& program, const Bytes& bytes);

// The program's main run in this process with args after the program name, as the
// program's own main runs it once it is set up.
int callMain(const std::vector<std::string>& args);

// A call in this process with what it writes to the console captured. The streams
// are kept apart; status is what the call returned.
RunOutcome captureCall(const std::function<int()>& call);

// Keeps runs from leaving core files, whatever signal ends them: the limit, set in
// the test's own process, passes to every run it starts.
void noCoreDumps();

// Whether a command is on the PATH.
bool toolAvailable(const std::string& name);

// Runs a shell command and returns its standard output without the final newline.
std::string commandOutput(const std::string& command);
