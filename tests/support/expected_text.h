// The console text a run of sonari3 is expected to write, built up in the order of
// writing: what goes to standard output, to standard error, and to both merged.
// This is the tests' one home for expected texts. The program's fixed texts are
// spelt out here, in UTF-8, independently of its catalogue, and turned into the
// console's encoding by the system's iconv; paths and chunk identifiers are spliced
// in as raw bytes, never converted.
#pragma once

#include <cstdint>
#include <string>

#include "support/wav_builder.h"

enum class ConsoleEncoding { ShiftJis, Utf8 };

// The reasons of the program's own that a cause line gives, where no system call
// failed.
enum class OwnCause {
    IsInput,
    IsConsole,
    EmptyPath,
    PathTooLong,
    LinkChanged,
    EndsEarly,
    DataBeyondEnd,
    EmptyData,
    LockBusy,
    Replaced,
    Changed,
    AppendOnlyTemp,
};

// The encoding the program uses under a value of LC_ALL.
ConsoleEncoding encodingFor(const std::string& locale);

// Text as Shift_JIS bytes, converted by the system's iconv (the tests' own reference).
std::string sjis(const std::string& utf8);

// The usage text in UTF-8, as the catalogue must hold it.
extern const char* const kUsageUtf8;

// The cause line a case expects: a system error, a reason of the program's own, or
// none.
struct ExpectedCause {
    int error = 0;
    bool own = false;
    OwnCause reason = OwnCause::IsInput;
};

inline ExpectedCause systemError(int error)
{
    return ExpectedCause{error, false, OwnCause::IsInput};
}

inline ExpectedCause ownReason(OwnCause reason)
{
    return ExpectedCause{0, true, reason};
}

class Transcript {
   public:
    explicit Transcript(ConsoleEncoding encoding = ConsoleEncoding::ShiftJis);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    const std::string& merged() const { return merged_; }

    // Entry.
    Transcript& usage();
    Transcript& badDelay();
    Transcript& badGain();
    Transcript& notMono();

    // Reader.
    Transcript& cannotOpen(const std::string& path);
    Transcript& fileName(const std::string& path);
    Transcript& readFailedAt(long bytesRead);
    Transcript& noWave();
    Transcript& notRiff();
    Transcript& fmtLength(long length);
    // The six lines describing a format record.
    Transcript& format(const FmtChunk& record);
    // The two lines refusing a format tag; hex is the tag as the program shows it.
    Transcript& pcmOnly(const std::string& hex);
    Transcript& bitsOnly(int bits);
    Transcript& dataLength(long length);
    Transcript& noMemory();
    Transcript& dataReadFailed();
    // Any other chunk: its four identifier bytes exactly as in the file.
    Transcript& chunkLength(const std::string& id, long length);
    // shown is the duration with three decimals, e.g. "1.000".
    Transcript& time(const std::string& shown);
    Transcript& timeUnknown();
    // The duration line for a data length at a byte rate: "%.3f" seconds, or unknown
    // for a byte rate of 0.
    Transcript& duration(uint32_t dataLength, uint32_t byteRate);

    // A whole accepted "fmt " chunk of 16 bytes: length line and the six lines.
    Transcript& pcmFormat(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample);
    // One reading's whole report of input, at path as the command line gives it.
    Transcript& report(const std::string& path, const InputFile& input);

    // Conversion stage and writer.
    Transcript& converted(const std::string& in, const std::string& out);
    Transcript& inputTooLarge();
    Transcript& inputChanged();
    Transcript& writeOpenFailed(const std::string& path);
    Transcript& writeFailed();
    Transcript& dataWriteError();
    // A name the run made and could not remove, as the program shows it.
    Transcript& leftOver(const std::string& path);
    // After a replacement that found another file and could not give it its name back:
    // the output's path, and where that file is now.
    Transcript& movedAside(const std::string& out, const std::string& aside);
    // After a copy over the output in place whose old contents could not be written
    // back: the output's path, and the file that holds its old contents.
    Transcript& oldKept(const std::string& out, const std::string& kept);

    // The line after a failure's text that says why: the system's error (errno) by
    // its sentence and name, a code the catalogue does not name by its number, or a
    // reason of the program's own.
    Transcript& cause(int error);
    Transcript& cause(OwnCause own);
    Transcript& cause(const ExpectedCause& expected);
    // --version's line.
    Transcript& version(const std::string& version);
    // A successful run: both readings' reports and the confirmation.
    Transcript& conversion(const std::string& in, const std::string& out, const InputFile& input);

   private:
    Transcript& rawOut(const std::string& bytes);
    Transcript& rawErr(const std::string& bytes);
    Transcript& fixedOut(const std::string& utf8);
    Transcript& fixedErr(const std::string& utf8);
    std::string fixed(const std::string& utf8) const;

    ConsoleEncoding encoding_;
    std::string out_;
    std::string err_;
    std::string merged_;
};
