// The part of the platform layer that is the same on every system: heap buffers,
// which pass the test seam like any other call, hidden names, the comparison of
// two looks at a file, the console's converted text, and the seam itself with the
// conversion's block size.
#include <cstdlib>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/platform_seam.h"

namespace {

// Buffers from this size on are the conversion's own (its window and its output
// block), every page of which is written: they are made present at once.
constexpr size_t kPrefaultedSize = size_t{64} << 10;

}  // namespace

void* platformAllocate(size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    if (const int injected = platformInjected(PlatformCall::Allocate, nullptr)) {
        platformSetLastError(injected);
        return nullptr;
    }
    void* buffer = std::malloc(size);
    if (buffer == nullptr) {
        platformSetLastError(platformNoMemoryError());
        return nullptr;
    }
    if (size >= kPrefaultedSize) {
        platformPrefault(buffer, size);
    }
    return buffer;
}

void platformFree(void* buffer)
{
    std::free(buffer);
}

int platformHiddenName(char (&name)[kPlatformHiddenLength + 1])
{
    constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t random[kPlatformHiddenRandom] = {};
    if (platformRandomBytes(random, sizeof random) != 0) {
        return -1;
    }
    size_t n = 0;
    for (const char* p = kPlatformHiddenPrefix; *p != '\0'; ++p) {
        name[n++] = *p;
    }
    for (const uint8_t r : random) {
        name[n++] = kAlphabet[r % (sizeof kAlphabet - 1)];
    }
    name[n] = '\0';
    return 0;
}

int platformHiddenDraw(PlatformName& name)
{
    char drawn[kPlatformHiddenLength + 1];
    if (platformHiddenName(drawn) != 0) {
        return -1;
    }
    for (size_t i = 0; i <= kPlatformHiddenLength; ++i) {
        name[i] = static_cast<PlatformChar>(drawn[i]);
    }
    return 0;
}

bool platformSameFingerprint(const PlatformFileInfo& a, const PlatformFileInfo& b)
{
    return a.size == b.size && a.modified == b.modified && a.device == b.device && a.node == b.node;
}

void platformConsoleTextFree(PlatformConsoleText& room)
{
    platformFree(room.bytes);
    room.bytes = nullptr;
}

#if defined(SONARI3_FAULT_SEAM)
namespace {

PlatformFaultHook g_faultHook = nullptr;
PlatformCallRecorder g_recorder = nullptr;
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

void platformRecorded(PlatformCall call, const PlatformCallSubject& subject, int64_t result,
                      size_t count)
{
    if (g_recorder != nullptr) {
        g_recorder(call, subject, result, count);
    }
}

void platformSetCallRecorder(PlatformCallRecorder recorder)
{
    g_recorder = recorder;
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
