// The built program's promises about its output, whatever ends a run: its own
// console is never an output (character devices aside), a console number closed at
// the start is never taken by a file, an empty output path is refused before any
// file exists, a console stream whose reader has gone loses text but never the
// conversion, the longest names a folder allows convert, and no hidden temporary
// file is ever left behind. The runs here are started by the suite itself, with
// pipes, FIFOs and devices as the console streams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/cases.h"
#include "support/expected_text.h"
#include "support/files.h"
#include "support/launch.h"
#include "support/wav_builder.h"

extern char** environ;

namespace {

// ---------------------------------------------------------------------------
// Runs with console streams of the test's choosing

// One console stream of a run: the descriptor the program is given (-1: the
// program starts with that number closed), and the end the test reads (-1 where
// there is nothing to read).
struct Stream {
    int give = -1;
    int read = -1;
};

// A number the program starts without, as a shell's >&- or <&- leaves it.
Stream closedNumber()
{
    return {};
}

Stream pipeStream()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    return {fds[1], fds[0]};
}

// A pipe whose reader has gone before the program starts.
Stream closedPipe()
{
    Stream s = pipeStream();
    close(s.read);
    s.read = -1;
    return s;
}

Stream device(const char* path)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot open ") + path);
    }
    return {fd, -1};
}

// A FIFO made at path, with the test as its reader.
Stream fifoStream(const std::string& path)
{
    makeFifo(path);
    // The reader first, without waiting for a writer; the writer then opens at once.
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int writer = reader < 0 ? -1 : open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0) {
        throw std::runtime_error("cannot open the FIFO " + path);
    }
    return {writer, reader};
}

struct Spawn {
    std::vector<std::string> args;
    Stream out;
    Stream err;               // the same descriptor as out: both streams into one, read as merged
    std::string folder = "";  // the working folder; empty for the test's own
    std::optional<rlim_t> fileSizeLimit = std::nullopt;
    std::optional<Stream> in = std::nullopt;  // standard input; /dev/null when not given
};

// Reads every end until each has seen its end of file, each as it has something.
void drain(std::vector<std::pair<int, std::string*>> ends)
{
    char buffer[4096];
    for (;;) {
        std::vector<pollfd> polled;
        std::vector<size_t> which;
        for (size_t i = 0; i < ends.size(); ++i) {
            if (ends[i].first >= 0) {
                polled.push_back({ends[i].first, POLLIN, 0});
                which.push_back(i);
            }
        }
        if (polled.empty()) {
            return;
        }
        if (poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("poll failed");
        }
        for (size_t p = 0; p < polled.size(); ++p) {
            if (polled[p].revents == 0) {
                continue;
            }
            auto& [fd, text] = ends[which[p]];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fd);
                fd = -1;
            }
        }
    }
}

// Starts the built program with the streams given (which it takes over and closes),
// in the "C" locale, and waits for its end.
RunOutcome spawnRun(const Spawn& s)
{
    std::vector<std::string> argStore{SONARI3_BIN};
    argStore.insert(argStore.end(), s.args.begin(), s.args.end());
    std::vector<std::string> envStore{"LC_ALL=C"};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LC_ALL=", 7) != 0) {
            envStore.emplace_back(*e);
        }
    }
    std::vector<char*> argv;
    for (std::string& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const bool merged = s.out.give >= 0 && s.err.give == s.out.give;
    const Stream in = s.in.value_or(Stream{open("/dev/null", O_RDONLY | O_CLOEXEC), -1});
    if (!s.in && in.give < 0) {
        throw std::runtime_error("cannot open /dev/null");
    }

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const rlim_t size = s.fileSizeLimit.value_or(RLIM_INFINITY);
        const rlimit fileSize{size, size};
        // Each number takes its stream, or is closed where the stream is none.
        const int gives[] = {in.give, s.out.give, s.err.give};
        for (int fd = 0; fd < 3; ++fd) {
            if (gives[fd] >= 0 && dup2(gives[fd], fd) < 0) {
                _exit(127);
            }
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (gives[fd] < 0) {
                close(fd);
            }
        }
        if ((!s.folder.empty() && chdir(s.folder.c_str()) != 0) ||
            (s.fileSizeLimit && setrlimit(RLIMIT_FSIZE, &fileSize) != 0)) {
            _exit(127);
        }
        // The program must protect itself: it starts with the default actions.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    for (const int give : {in.give, s.out.give, merged ? -1 : s.err.give}) {
        if (give >= 0) {
            close(give);
        }
    }
    RunOutcome o;
    if (merged) {
        drain({{s.out.read, &o.merged}});
    } else {
        drain({{s.out.read, &o.out}, {s.err.read, &o.err}});
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    return o;
}

// ---------------------------------------------------------------------------
// Inputs and expected texts

const InputFile& smallInput()
{
    static const InputFile input = monoInput(22050, 16, noise(2 * 1500, 81));
    return input;
}

// 80 KB of output: more than the 16 KiB file-size limit of the runs that must fail
// while writing.
const InputFile& largerInput()
{
    static const InputFile input = monoInput(44100, 16, noise(40000, 82));
    return input;
}

constexpr rlim_t kSmallFileLimit = 16384;

const Bytes kOldBytes = noise(300, 83);

// Both reports, as every run that reaches the output writes them.
Transcript reports(const std::string& in, const InputFile& input)
{
    return Transcript().report(in, input).report(in, input);
}

// A write that fails under the file-size limit: while the data is written, or only
// once the file is closed.
bool writeFailedText(const std::string& err, const std::string& in, const InputFile& input)
{
    return err ==
               Transcript(reports(in, input)).writeFailed().dataWriteError().cause(EFBIG).err() ||
           err == Transcript(reports(in, input)).writeFailed().cause(EFBIG).err();
}

// ---------------------------------------------------------------------------
// The program's own console is not an output

// How the console streams are set up.
enum class Console {
    Pipes,       // each into a pipe of its own
    OnePipe,     // both into one pipe
    StdoutFifo,  // standard output into a FIFO of the run's folder, standard error a pipe
    StdoutNull,  // standard output into /dev/null, standard error a pipe
};

struct ConsoleCase {
    const char* name;
    Console console;
    const char* output;  // "@" stands for the FIFO that is standard output
    bool refused;
};

const ConsoleCase kConsoleCases[] = {
    {"StdoutPipe", Console::Pipes, "/dev/stdout", true},
    {"StderrPipe", Console::Pipes, "/dev/stderr", true},
    {"BothStreamsInOnePipe", Console::OnePipe, "/dev/stderr", true},
    {"StdoutFifoByItsName", Console::StdoutFifo, "@", true},
    {"StdoutFifoThroughDevStdout", Console::StdoutFifo, "/dev/stdout", true},
    // Character devices take the audio and the text alike without harm.
    {"NullDevice", Console::Pipes, "/dev/null", false},
    {"NullDeviceThatIsStdout", Console::StdoutNull, "/dev/null", false},
    {"StdoutThatIsTheNullDevice", Console::StdoutNull, "/dev/stdout", false},
};

class ConsoleAsOutput : public ::testing::TestWithParam<ConsoleCase> {};

// Refused with "%s をオープンできません." after both reports, status 255: the stream
// holds the report text and nothing of the audio. A character device is written.
TEST_P(ConsoleAsOutput, RefusedUnlessACharacterDevice)
{
    noCoreDumps();
    const ConsoleCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.put("in.wav", smallInput().bytes());
    const std::string fifo = dir.file("console.fifo");
    const std::string out = c.output[0] == '@' ? fifo : c.output;
    Spawn s{{in, out}, {}, {}, dir.path};
    switch (c.console) {
    case Console::Pipes:
        s.out = pipeStream();
        s.err = pipeStream();
        break;
    case Console::OnePipe:
        s.out = s.err = pipeStream();
        break;
    case Console::StdoutFifo:
        s.out = fifoStream(fifo);
        s.err = pipeStream();
        break;
    case Console::StdoutNull:
        s.out = device("/dev/null");
        s.err = pipeStream();
        break;
    }

    const RunOutcome o = spawnRun(s);

    EXPECT_EQ(o.signal, 0);
    const Transcript t =
        c.refused ? reports(in, smallInput()).writeOpenFailed(out).cause(OwnCause::IsConsole)
                  : Transcript().conversion(in, out, smallInput());
    EXPECT_EQ(o.status, c.refused ? kRefusedStatus : 0) << o.err;
    if (c.console == Console::OnePipe) {
        EXPECT_EQ(o.merged, t.merged());
    } else {
        EXPECT_EQ(o.err, t.err());
    }
    if (c.console == Console::Pipes || c.console == Console::StdoutFifo) {
        EXPECT_EQ(o.out, t.out());
    }
    const Names names =
        c.console == Console::StdoutFifo ? Names{"console.fifo", "in.wav"} : Names{"in.wav"};
    EXPECT_EQ(directoryEntries(dir.path), names);
}

INSTANTIATE_TEST_SUITE_P(Streams, ConsoleAsOutput, ::testing::ValuesIn(kConsoleCases), CaseName());

// An empty output path gets the same refusal (the path shows as nothing), before
// any file exists: nothing appears in the working folder or the input's.
TEST(EmptyOutputPath, RefusedBeforeAnyFileExists)
{
    noCoreDumps();
    TempDir inputs;
    TempDir work;
    const std::string in = inputs.put("in.wav", smallInput().bytes());

    const RunOutcome o = spawnRun({{in, ""}, pipeStream(), pipeStream(), work.path});

    const Transcript t = reports(in, smallInput()).writeOpenFailed("").cause(OwnCause::EmptyPath);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, kRefusedStatus);
    EXPECT_EQ(o.out, t.out());
    EXPECT_EQ(o.err, t.err());
    EXPECT_EQ(directoryEntries(work.path), Names{});
    EXPECT_EQ(directoryEntries(inputs.path), Names{"in.wav"});
}

// ---------------------------------------------------------------------------
// A console stream whose reader has gone

struct ClosedCase {
    const char* name;
    bool stdoutClosed;
    bool stderrClosed;
    bool oldOutput;
    bool writeFails;  // under a file-size limit the output cannot reach
};

const ClosedCase kClosedCases[] = {
    {"StdoutNewOutput", true, false, false, false},
    {"StdoutReplacing", true, false, true, false},
    {"Stderr", false, true, true, false},
    {"Both", true, true, false, false},
    // The refusal's text is lost too, and the run still cleans up after itself.
    {"StdoutWhileAWriteFailsReplacing", true, false, true, true},
    {"StdoutWhileAWriteFailsNewOutput", true, false, false, true},
    {"StderrWhileAWriteFails", false, true, true, true},
};

class ClosedConsole : public ::testing::TestWithParam<ClosedCase> {};

// Text is lost, never the run: status 0 (not 141, no signal) and the whole output,
// or the refusal's 255 with the old output as it was and nothing left behind.
TEST_P(ClosedConsole, LosesTextNeverTheConversion)
{
    noCoreDumps();
    const ClosedCase& c = GetParam();
    TempDir dir;
    const std::string in = dir.put("in.wav", largerInput().bytes());
    const std::string out = dir.file("out.wav");
    if (c.oldOutput) {
        writeFile(out, kOldBytes);
    }
    Spawn s{{in, out},
            c.stdoutClosed ? closedPipe() : pipeStream(),
            c.stderrClosed ? closedPipe() : pipeStream(),
            dir.path};
    if (c.writeFails) {
        s.fileSizeLimit = kSmallFileLimit;
    }

    const RunOutcome o = spawnRun(s);

    EXPECT_EQ(o.signal, 0);
    const Transcript done = Transcript().conversion(in, out, largerInput());
    if (c.writeFails) {
        EXPECT_EQ(o.status, kRefusedStatus);
        if (!c.stderrClosed) {
            EXPECT_TRUE(writeFailedText(o.err, in, largerInput())) << o.err;
        }
    } else {
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(readFile(out), expectedOutput(largerInput()));
        if (!c.stderrClosed) {
            EXPECT_EQ(o.err, done.err());
        }
    }
    if (!c.stdoutClosed) {
        EXPECT_EQ(o.out, c.writeFails ? reports(in, largerInput()).out() : done.out());
    }
    if (c.writeFails && c.oldOutput) {
        EXPECT_EQ(readFile(out), kOldBytes);
    }
    const Names names = c.oldOutput || !c.writeFails ? Names{"in.wav", "out.wav"} : Names{"in.wav"};
    EXPECT_EQ(directoryEntries(dir.path), names);
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedConsole, ::testing::ValuesIn(kClosedCases), CaseName());

// ---------------------------------------------------------------------------
// Console numbers closed at the start

// What standard input is at the start.
enum class Stdin {
    Null,    // /dev/null
    Closed,  // no descriptor 0
    Wave,    // a pipe holding the whole input, its writer gone
};

struct ClosedNumberCase {
    const char* name;
    Stdin in;
    bool stdoutClosed;
    bool stderrClosed;
    const char* input;   // "@" stands for in.wav in the run's folder
    const char* output;  // "@" stands for out.wav in the run's folder
};

const ClosedNumberCase kClosedNumberCases[] = {
    // A console path whose number is closed names /dev/null: written as a device,
    // never as the first file the program opened, which would be the input.
    {"DevStdoutWithStdoutClosed", Stdin::Null, true, false, "@", "/dev/stdout"},
    {"DevFd1WithStdoutClosed", Stdin::Null, true, false, "@", "/dev/fd/1"},
    {"DevStderrWithStderrClosed", Stdin::Null, false, true, "@", "/dev/stderr"},
    {"DevFd2WithStderrClosed", Stdin::Null, false, true, "@", "/dev/fd/2"},
    {"DevStdoutWithEveryNumberClosed", Stdin::Closed, true, true, "@", "/dev/stdout"},
    // A pipe read through its console name, with no console to write to: the
    // copy of the input and the output keep off the closed numbers.
    {"PipeThroughDevStdinConsoleClosed", Stdin::Wave, true, true, "/dev/stdin", "@"},
    {"PipeThroughDevFd0ConsoleClosed", Stdin::Wave, true, true, "/dev/fd/0", "@"},
    // Standard input closed is /dev/null: an empty input, refused as one.
    {"DevStdinWithStdinClosed", Stdin::Closed, false, false, "/dev/stdin", "@"},
};

class ClosedNumber : public ::testing::TestWithParam<ClosedNumberCase> {};

// Status 0 with the whole output, or (an empty standard input) the file-name line,
// " 0 で読み込み失敗." and 255; the input file byte for byte as it was, and no
// other name in the folder.
TEST_P(ClosedNumber, TakesNoFileForTheConsole)
{
    noCoreDumps();
    const ClosedNumberCase& c = GetParam();
    TempDir dir;
    const std::string fileIn = dir.put("in.wav", smallInput().bytes());
    const std::string in = c.input[0] == '@' ? fileIn : c.input;
    const std::string out = c.output[0] == '@' ? dir.file("out.wav") : c.output;
    Spawn s{{in, out},
            c.stdoutClosed ? closedNumber() : pipeStream(),
            c.stderrClosed ? closedNumber() : pipeStream(),
            dir.path};
    if (c.in == Stdin::Closed) {
        s.in = closedNumber();
    } else if (c.in == Stdin::Wave) {
        Stream wave = pipeStream();
        ASSERT_TRUE(writeAll(wave.give, smallInput().bytes()));
        close(wave.give);
        s.in = Stream{wave.read, -1};
    }

    const RunOutcome o = spawnRun(s);

    EXPECT_EQ(o.signal, 0);
    const bool empty = c.in == Stdin::Closed && c.input[0] != '@';
    const Transcript t = empty
                             ? Transcript().fileName(in).readFailedAt(0).cause(OwnCause::EndsEarly)
                             : Transcript().conversion(in, out, smallInput());
    EXPECT_EQ(o.status, empty ? kRefusedStatus : 0) << o.err;
    if (!c.stdoutClosed) {
        EXPECT_EQ(o.out, t.out());
    }
    if (!c.stderrClosed) {
        EXPECT_EQ(o.err, t.err());
    }
    EXPECT_EQ(readFile(fileIn), smallInput().bytes());
    const bool written = !empty && c.output[0] == '@';
    if (written) {
        EXPECT_EQ(readFile(out), expectedOutput(smallInput()));
    }
    EXPECT_EQ(directoryEntries(dir.path), written ? (Names{"in.wav", "out.wav"}) : Names{"in.wav"});
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedNumber, ::testing::ValuesIn(kClosedNumberCases),
                         CaseName());

// ---------------------------------------------------------------------------
// Standard descriptors that are not open

enum class Input { File, Fifo, Missing };

struct NotOpenCase {
    const char* name;
    Input input;
    bool oldOutput;
};

const NotOpenCase kNotOpenCases[] = {
    {"NewOutput", Input::File, false},
    {"Replacing", Input::File, true},
    // Read once, into a copy the program writes: the copy must not take a console number.
    {"FifoInput", Input::Fifo, false},
    {"RefusedInput", Input::Missing, true},
};

class NotOpenConsole : public ::testing::TestWithParam<NotOpenCase> {};

// Started with 0, 1 and 2 closed (by a service manager, or a shell's <&- >&- 2>&-),
// the program must not give those numbers to the files it opens, or its console
// text would be written into them: the output holds the audio alone, the input is
// untouched, and a refusal leaves the old output as it was.
TEST_P(NotOpenConsole, GivesNoFileTheConsoleNumbers)
{
    noCoreDumps();
    const NotOpenCase& c = GetParam();
    // Longer than one read, so that the first reading's report comes while the copy
    // of a FIFO is still being written.
    static const InputFile input = monoInput(44100, 16, noise(2 * 100000, 84));
    TempDir dir;
    const std::string in = dir.file("in.wav");
    const std::string out = dir.file("out.wav");
    std::thread feeder;
    if (c.input == Input::File) {
        writeFile(in, input.bytes());
    } else if (c.input == Input::Fifo) {
        makeFifo(in);
        feeder = std::thread([&in] {
            const int fd = open(in.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                writeAll(fd, input.bytes());
                close(fd);
            }
        });
    }
    if (c.oldOutput) {
        writeFile(out, kOldBytes);
    }
    Spawn s{{in, out}, closedNumber(), closedNumber(), dir.path};
    s.in = closedNumber();

    const RunOutcome o = spawnRun(s);
    if (feeder.joinable()) {
        feeder.join();
    }

    EXPECT_EQ(o.signal, 0);
    if (c.input == Input::Missing) {
        EXPECT_EQ(o.status, kRefusedStatus);
        EXPECT_EQ(readFile(out), kOldBytes);
        EXPECT_EQ(directoryEntries(dir.path), Names{"out.wav"});
        return;
    }
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(readFile(out), expectedOutput(input));
    if (c.input == Input::File) {
        EXPECT_EQ(readFile(in), input.bytes());
    }
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", "out.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Streams, NotOpenConsole, ::testing::ValuesIn(kNotOpenCases), CaseName());

// ---------------------------------------------------------------------------
// The longest names

struct LongNameCase {
    const char* name;
    size_t length;  // bytes of the output's name
    bool oldOutput;
};

const LongNameCase kLongNameCases[] = {
    {"Name255New", 255, false},
    {"Name255Replacing", 255, true},
    {"Name248New", 248, false},
    {"Name248Replacing", 248, true},
};

class LongName : public ::testing::TestWithParam<LongNameCase> {};

// The hidden names the program uses never grow with the output's: a name of 255
// bytes, the most ext4 and most file systems allow, converts as a short one does.
TEST_P(LongName, Converts)
{
    noCoreDumps();
    const LongNameCase& c = GetParam();
    TempDir dir;
    const long longest = pathconf(dir.path.c_str(), _PC_NAME_MAX);
    if (longest >= 0 && static_cast<size_t>(longest) < c.length) {
        GTEST_SKIP() << "the temporary folder's file system allows names of at most " << longest
                     << " bytes";
    }
    const std::string name = std::string(c.length - 4, 'n') + ".wav";
    const std::string in = dir.put("in.wav", smallInput().bytes());
    const std::string out = dir.file(name);
    if (c.oldOutput) {
        writeFile(out, kOldBytes);
    }

    const RunOutcome o = runProgram({in, out});

    const Transcript t = Transcript().conversion(in, out, smallInput());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, t.out());
    EXPECT_EQ(o.err, t.err());
    EXPECT_EQ(readFile(out), expectedOutput(smallInput()));
    EXPECT_EQ(directoryEntries(dir.path), (Names{"in.wav", name}));
}

INSTANTIATE_TEST_SUITE_P(Names, LongName, ::testing::ValuesIn(kLongNameCases), CaseName());

// ---------------------------------------------------------------------------
// Nothing left behind

enum class Ending {
    Converted,
    WriteFails,     // under the file-size limit
    ConsoleOutput,  // the output is standard output
    EmptyPath,
    FolderAsOutput,  // the output path names a folder
    NotAWave,        // the input is refused before the output is opened
};

struct LeftCase {
    const char* name;
    Ending ending;
    bool oldOutput;
};

const LeftCase kLeftCases[] = {
    {"ReplacedOutput", Ending::Converted, true},
    {"NewOutput", Ending::Converted, false},
    {"WriteFailsReplacing", Ending::WriteFails, true},
    {"WriteFailsNewOutput", Ending::WriteFails, false},
    {"ConsoleAsOutput", Ending::ConsoleOutput, false},
    {"EmptyPath", Ending::EmptyPath, false},
    {"FolderAsOutput", Ending::FolderAsOutput, true},
    {"NotAWave", Ending::NotAWave, true},
};

class NothingLeft : public ::testing::TestWithParam<LeftCase> {};

// After a conversion and after each kind of refusal, run from the output's folder,
// the folder holds what it held (and the output, once converted): no hidden
// temporary file, whatever the program names it.
TEST_P(NothingLeft, NoHiddenFileAfterAnyEnding)
{
    noCoreDumps();
    const LeftCase& c = GetParam();
    TempDir dir;
    const bool wave = c.ending != Ending::NotAWave;
    const std::string in =
        dir.put("in.wav", wave ? largerInput().bytes() : bytesOf("RIFF, but not a WAVE file"));
    std::string out = dir.file("out.wav");
    Names names{"in.wav"};
    if (c.oldOutput) {
        writeFile(out, kOldBytes);
        names.push_back("out.wav");
    }
    Spawn s{{in, out}, pipeStream(), pipeStream(), dir.path};
    switch (c.ending) {
    case Ending::Converted:
        names = {"in.wav", "out.wav"};
        break;
    case Ending::WriteFails:
        s.fileSizeLimit = kSmallFileLimit;
        break;
    case Ending::ConsoleOutput:
        s.args[1] = "/dev/stdout";
        break;
    case Ending::EmptyPath:
        s.args[1] = "";
        break;
    case Ending::FolderAsOutput:
        makeFolder(dir.file("sub"));
        s.args[1] = dir.file("sub");
        names.push_back("sub");
        break;
    case Ending::NotAWave:
        break;
    }

    const RunOutcome o = spawnRun(s);

    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, c.ending == Ending::Converted ? 0 : kRefusedStatus) << o.err;
    const Names now = directoryEntries(dir.path);
    for (const std::string& name : now) {
        EXPECT_NE(name.rfind(kPlatformHiddenPrefix, 0), 0u) << name << " was left behind";
    }
    EXPECT_EQ(now, names);
    if (c.oldOutput && c.ending != Ending::Converted) {
        EXPECT_EQ(readFile(out), kOldBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, NothingLeft, ::testing::ValuesIn(kLeftCases), CaseName());

}  // namespace
