// The part of the platform layer that is the same on every system: heap buffers,
// which pass the test seam like any other call, and the seam itself with the
// conversion's block size.
#include <cstdlib>

#include "platform/platform.h"
#include "platform/platform_seam.h"

void* platformAllocate(size_t size)
{
    if (size == 0 || platformInjected(PlatformCall::Allocate, nullptr) != 0) {
        return nullptr;
    }
    return std::malloc(size);
}

void* platformReallocate(void* buffer, size_t size)
{
    if (size == 0 || platformInjected(PlatformCall::Allocate, nullptr) != 0) {
        return nullptr;
    }
    return std::realloc(buffer, size);
}

void platformFree(void* buffer)
{
    std::free(buffer);
}

#if defined(SONARI3_FAULT_SEAM)
namespace {

PlatformFaultHook g_faultHook = nullptr;
size_t g_blockFrames = 0;

}  // namespace

int platformInjected(PlatformCall call, size_t* count)
{
    return g_faultHook == nullptr ? 0 : g_faultHook(call, count);
}

void platformSetFaultHook(PlatformFaultHook hook)
{
    g_faultHook = hook;
}

size_t platformBlockFrames(size_t blockFrames)
{
    return g_blockFrames != 0 ? g_blockFrames : blockFrames;
}

void platformSetBlockFrames(size_t frames)
{
    g_blockFrames = frames;
}
#else
size_t platformBlockFrames(size_t blockFrames)
{
    return blockFrames;
}
#endif
