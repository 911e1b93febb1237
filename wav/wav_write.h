// Writing a WAVE file: the output opened with its canonical 44-byte header, and the
// sample bytes handed to it in a sink that writes them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "app/wav_info.h"
#include "console/console.h"
#include "output/output_plan.h"
#include "platform/platform.h"

// The canonical header: "RIFF", "WAVE", a 16-byte PCM "fmt " chunk and the "data"
// chunk's header.
inline constexpr size_t kWavHeaderSize = 44;

// The output file as the writer sees it: bytes made in a buffer, then written out.
struct WavSink {
    OutputFile* output = nullptr;
    uint8_t* buffer = nullptr;  // sized by its user for the header and a block
    size_t used = 0;            // bytes made and not yet written
    uint64_t written = 0;       // bytes written to the file
};

// Abandons an output that was not completed, then names on the console what the
// output left where the user did not ask for it: a name that could not be removed,
// or, after a replacement that found another file and could not give it back its
// name, where that file is now. path is the output as the command line gives it.
struct WavOutputDiscard {
    const char* path = "";
    void operator()(OutputFile* output) const;
};

// Runs the discard on every way out, completed or not.
using WavOutputScope = std::unique_ptr<OutputFile, WavOutputDiscard>;

// Why the output failed, for the line after the failure's text: the system's error
// behind it, or the program's own reason.
Cause wavOutputCause(const OutputFile& output);

// Opens the output at path into *sink.output and puts the header for info in the
// sink, to go out with the first sample bytes. input is the input file, which the
// output must not overwrite in place. An existing regular file (or the file a
// symbolic link names) is replaced only at the commit. Returns 0, or -1 after its
// message with nothing left open.
int wavFileWrite(const char* path, const PlatformFileInfo& input, const WavInfo& info,
                 WavSink& sink);

// Puts the 44-byte header for info into the sink's buffer, which has room for it.
// Nothing can fail there: the header reaches the file, or fails to, with the first
// sample bytes (wavDataWrite).
void wavHeaderWrite(WavSink& sink, const WavInfo& info);

// Counts made sample bytes, put in the sink's buffer after what it held, and writes
// out everything the sink holds. Returns 0, or -1 after its messages.
int wavDataWrite(WavSink& sink, size_t made);
