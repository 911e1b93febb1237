// The input held from its first reading to the commit: the watch or the copy taken
// at the first opening, the second opening checked against them, and the checks
// the conversion asks for.
#include "wav/wav_input.h"

int wavInputHold(WavInput& input, const char* path, WavSource& source)
{
    if (source.fileInfo.regular) {
        platformWatchStart(source.file, source.fileInfo, input.watch);
        input.path = path;
        return 0;
    }
    if (platformScratchOpen(input.copy) != 0) {
        input.cause = platformLastError();
        return -1;
    }
    source.copy = input.copy;
    return 0;
}

PlatformReopen wavInputReopen(WavInput& input, const char* path)
{
    WavSource& source = input.source;
    PlatformReopen found = PlatformReopen::Same;
    if (platformIsOpen(input.copy)) {
        found = wavSourceFromCopy(input.copy, source) == 0 ? PlatformReopen::Same
                                                           : PlatformReopen::Missing;
    } else if (input.path != nullptr) {
        // Whatever else the path now names is a change, and is never opened.
        found = wavSourceReopen(path, input.watch.seen, source);
    } else {
        found = wavSourceOpen(path, source) == 0 ? PlatformReopen::Same : PlatformReopen::Missing;
    }
    if (found == PlatformReopen::Same && platformWatchChanged(input.watch, source.fileInfo)) {
        wavSourceClose(source);
        return PlatformReopen::Changed;
    }
    return found;
}

bool wavInputChanged(WavInput& input)
{
    PlatformFileInfo now;
    if (platformFileInfo(input.source.file, now) != 0) {
        input.cause = platformLastError();
        return true;
    }
    return platformWatchChanged(input.watch, now);
}

int wavInputLetGo(WavInput& input)
{
    // Nothing written to the input after this can reach the output, and its path
    // must still name it: a save by rename leaves the file read unchanged under no
    // name.
    if (wavInputChanged(input) ||
        (input.path != nullptr && !platformStillAt(input.path, input.watch.seen))) {
        return -1;
    }
    platformWatchStop(input.watch);
    wavSourceClose(input.source);
    return 0;
}

void wavInputRelease(WavInput& input)
{
    wavSourceClose(input.source);
    platformWatchStop(input.watch);
    platformClose(input.copy);
}
