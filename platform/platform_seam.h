// The test seam. Inside the platform layer, the check every failing call passes
// first: in the program a constant 0 that the compiler removes. For the conversion,
// its block size, which a test binary may make small.
#pragma once

#include <cstddef>

#include "platform/platform.h"

#if defined(SONARI3_FAULT_SEAM)
// 0 to let the call run, or the error number it is to fail with.
int platformInjected(PlatformCall call, size_t* count);

// Tells a test's recorder, if any, what a call that ran did.
void platformRecorded(PlatformCall call, const PlatformCallSubject& subject, int64_t result,
                      size_t count);
#else
constexpr int platformInjected(PlatformCall /*call*/, size_t* /*count*/)
{
    return 0;
}
#endif

// The input frames a conversion makes into output at a time: blockFrames in the
// program; in a test binary with the fault seam, the count its test set, if any, so
// that a small input spans several blocks. A function of this library, not of the
// core: only this library is built apart for the test binaries.
size_t platformBlockFrames(size_t blockFrames);
