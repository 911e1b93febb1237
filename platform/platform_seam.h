// Inside the platform layer: the test seam every failing call passes first. In the
// program it is a constant 0 that the compiler removes.
#pragma once

#include <cstddef>

#include "platform/platform.h"

#if defined(SONARI3_FAULT_SEAM)
// 0 to let the call run, or the error number it is to fail with.
int platformInjected(PlatformCall call, size_t* count);
#else
constexpr int platformInjected(PlatformCall /*call*/, size_t* /*count*/)
{
    return 0;
}
#endif
