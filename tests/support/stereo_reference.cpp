// The tests' per-frame reading of the delay-and-echo rule.
#include "support/stereo_reference.h"

#include <stdexcept>

int64_t referenceDelay(uint32_t sampleRate, float delaySec)
{
    const double product = static_cast<double>(sampleRate) * static_cast<double>(delaySec);
    // Written as a negated test so that a NaN product, for which every comparison is false, also
    // throws; 44100 Hz at 0.5 s gives 22050.
    if (!(product >= 0.0 && product < 2147483648.0)) {
        throw std::invalid_argument("a delay the program refuses has no reference output");
    }
    return static_cast<int64_t>(product);
}

int32_t referenceSample(uint16_t bits, const uint8_t* p)
{
    if (bits == 16) {
        // The two bytes form the unsigned pattern first, and the cast reads it as two's
        // complement: 00 80 gives -32768, FF 7F gives 32767.
        return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
    }
    return static_cast<int32_t>(p[0]) - 128;
}

Bytes referenceStereo(uint16_t bits, int64_t delay, float gain, const Bytes& mono)
{
    const size_t w = bits / 8u;
    const auto frames = static_cast<int64_t>(mono.size() / w);
    const auto x = [&](int64_t k) {
        return referenceSample(bits, &mono[static_cast<size_t>(k) * w]);
    };
    // Zero-filled at twice the input size. frames counts whole samples only, so a 16-bit stream's
    // odd last byte leaves two zero bytes at the end.
    Bytes out(2 * mono.size(), 0);
    for (int64_t i = 0; i < frames; ++i) {
        const ReferenceFrame f = referenceFrame(bits, delay, gain, i, x);
        uint8_t* at = &out[static_cast<size_t>(i) * 2 * w];
        for (const int32_t v : {f.left, f.right}) {
            if (bits == 16) {
                const auto u = static_cast<uint16_t>(v);
                at[0] = static_cast<uint8_t>(u & 0xFF);
                at[1] = static_cast<uint8_t>(u >> 8);
            } else {
                // The offset of 128 goes back on, so -128 is stored as 0 and 127 as 255.
                at[0] = static_cast<uint8_t>(v + 128);
            }
            at += w;
        }
    }
    return out;
}
