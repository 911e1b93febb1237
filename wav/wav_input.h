// The input as one record from its first reading to the output's commit: a file
// known by its identity and watched, or a stream read once into a copy, with the
// questions a run asks of it ("still the same file?").
#pragma once

#include <memory>

#include "platform/platform.h"
#include "wav/wav_source.h"

// A file is watched from its first opening, which also keeps its identity and what
// it held (watch.seen); a pipe, FIFO or device is read once, into a copy. The second
// reading and the conversion read source.
struct WavInput {
    WavSource source;  // the second reading: open from wavInputReopen to the commit
    PlatformWatch watch;
    PlatformFile copy;
    const char* path = nullptr;  // the input's path, for a file: it must name the file to the end
    int cause = 0;               // the system's error behind the last failure, 0 where none failed
};

// Takes hold of the input the first reading just opened at path into its own
// source: a file is watched from here to the commit; any other stream is copied as
// that source reads it. -1 when the copy cannot be made (no message).
int wavInputHold(WavInput& input, const char* path, WavSource& source);

// Opens the second reading's source: the copy the first reading made, or the file
// again, only if path still names the file the first reading read and nothing has
// written it since (else Changed, and nothing is opened or the source is closed
// again). A record that holds nothing opens path as it is. input.source is open only
// for Same (no message).
PlatformReopen wavInputReopen(WavInput& input, const char* path);

// True when the input, open in input.source, has been written since the first
// reading, or cannot be asked (input.cause says why). Does not block.
bool wavInputChanged(WavInput& input);

// The last look before the output's commit: the input unwritten and its path still
// naming it. Then lets it go (the watch ends and the source is closed), as a file
// held open cannot be replaced everywhere. -1, holding it still, when it changed.
int wavInputLetGo(WavInput& input);

// Closes the source, stops the watch and drops the copy.
void wavInputRelease(WavInput& input);

struct WavInputReleaser {
    void operator()(WavInput* input) const { wavInputRelease(*input); }
};

// Releases the input's hold on every way out of a scope.
using WavInputScope = std::unique_ptr<WavInput, WavInputReleaser>;
