// What both systems' sides of the platform layer share and the program above it
// never sees: heap buffers that cannot leak, the hidden names given to files in the
// output's folder, and the comparison of what two looks at a file found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

// Frees a buffer of the layer's heap.
struct PlatformHeapFree {
    void operator()(void* bytes) const { platformFree(bytes); }
};

// A heap buffer that cannot leak on an early return.
template <class T>
using PlatformHeapBuffer = std::unique_ptr<T[], PlatformHeapFree>;

template <class T>
PlatformHeapBuffer<T> platformHeapBuffer(size_t count)
{
    return PlatformHeapBuffer<T>(static_cast<T*>(platformAllocate(count * sizeof(T))));
}

// The random letters and digits after the prefix of a hidden name.
inline constexpr size_t kPlatformHiddenRandom = 12;

// A hidden name's length, the prefix included.
inline constexpr size_t kPlatformHiddenLength =
    sizeof kPlatformHiddenPrefix - 1 + kPlatformHiddenRandom;

// Makes the pages of a new buffer of size bytes present in one call, where the
// system can: touched one by one, each first touch costs a page fault, which on a
// virtual machine may take longer than the program's work on the page. Only a
// hint: nothing fails. Each system's side has its own.
void platformPrefault(void* buffer, size_t size);

// Fills buffer with count random bytes; -1 where the system has none to give. Each
// system's side has its own.
int platformRandomBytes(uint8_t* buffer, size_t count);

// A fresh hidden name, NUL-terminated: the prefix and random lower-case letters and
// digits (Windows names ignore case). It never depends on the output's own name, so
// the longest name a folder allows still converts.
int platformHiddenName(char (&name)[kPlatformHiddenLength + 1]);

// What one try at making a file under a hidden name came to.
enum class PlatformHiddenTry {
    Made,
    Taken,   // the name exists already: another is drawn
    Failed,  // any other failure, which ends the tries
};

// Draws fresh hidden names and hands each to make until it gives a file that name.
// Batches run side by side in one folder, so a name may be taken. 0, or -1.
template <class Make>
int platformWithHiddenName(Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[kPlatformHiddenLength + 1];
        if (platformHiddenName(name) != 0) {
            return -1;
        }
        const PlatformHiddenTry result = make(static_cast<const char*>(name));
        if (result != PlatformHiddenTry::Taken) {
            return result == PlatformHiddenTry::Made ? 0 : -1;
        }
    }
    return -1;
}

// What one system call of a read or write loop came to.
enum class PlatformStep {
    Moved,   // some bytes moved
    Again,   // interrupted before anything moved: the same call again
    Ended,   // the end of the file or stream
    Failed,  // an error
};

// The loop both sides read and write with: count bytes in calls of at most maxStep
// bytes, each made by step(at, want, moved), until all have moved, the stream ends
// or a call fails; *done is what moved. step may lower want (the test seam makes a
// transfer short so). -1 on a failure.
template <class Step>
int platformTransfer(size_t count, size_t maxStep, size_t* done, Step step)
{
    *done = 0;
    while (*done < count) {
        size_t want = count - *done < maxStep ? count - *done : maxStep;
        size_t moved = 0;
        switch (step(*done, want, moved)) {
        case PlatformStep::Moved:
            *done += moved;
            break;
        case PlatformStep::Again:
            break;
        case PlatformStep::Ended:
            return 0;
        case PlatformStep::Failed:
            return -1;
        }
    }
    return 0;
}

// True when two looks at a file found the same file with the same size and last
// write. The change time is no sign of a write: chmod, an attribute or a new hard
// link moves it too.
bool platformSameFingerprint(const PlatformFileInfo& a, const PlatformFileInfo& b);
