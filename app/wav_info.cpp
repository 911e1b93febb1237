// Ownership of a description's sample buffer.
#include "app/wav_info.h"

#include "platform/platform.h"

void SampleBufferFree::operator()(uint8_t* buffer) const
{
    platformFree(buffer);
}

SampleBuffer wavAllocate(size_t size)
{
    return SampleBuffer(static_cast<uint8_t*>(platformAllocate(size)));
}
