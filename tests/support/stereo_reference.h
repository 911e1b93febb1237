// The delay-and-echo rule read straight off its statement, one frame at a time:
// the tests' own reading of it, written apart from the program's synthesis, so
// that a fault there shows against it. Every index test is made on the signed
// difference, echo sums are formed in 64 bits and then clamped.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "support/wav_builder.h"

// D as the rule takes it: the rate times the single-precision delay, in double
// precision, truncated toward zero. Only for a delay the program accepts (finite,
// not negative, D under 2^31); anything else throws std::invalid_argument.
int64_t referenceDelay(uint32_t sampleRate, float delaySec);

// One stored sample's value: 8-bit samples are offset by 128, 16-bit ones are
// signed little-endian.
int32_t referenceSample(uint16_t bits, const uint8_t* p);

struct ReferenceFrame {
    int32_t left = 0;
    int32_t right = 0;
};

// Output frame i of the rule with step delay and gain, where x(k) is input frame
// k's value (asked only for 0 <= k <= i).
template <class Input>
ReferenceFrame referenceFrame(uint16_t bits, int64_t delay, float gain, int64_t i, const Input& x)
{
    const int64_t lowest = bits == 16 ? -32768 : -128;
    const int64_t highest = bits == 16 ? 32767 : 127;
    // The 8-bit output sounds each echo one step later than it reads it.
    const int64_t leftTest = bits == 16 ? 2 : 3;
    const int64_t rightTest = bits == 16 ? 3 : 4;
    const auto echo = [gain](int64_t v) {
        return static_cast<int64_t>(static_cast<double>(v) * static_cast<double>(gain));
    };
    int64_t left = x(i);
    int64_t right = x(i);
    if (i - delay >= 0) {
        right = x(i - delay);
    }
    if (i - leftTest * delay >= 0) {
        left += echo(x(i - 2 * delay));
    }
    if (i - rightTest * delay >= 0) {
        right -= echo(x(i - 3 * delay));
    }
    return {static_cast<int32_t>(std::clamp(left, lowest, highest)),
            static_cast<int32_t>(std::clamp(right, lowest, highest))};
}

// The whole output data for a mono stream: each frame left then right, stored as
// the input's samples are; a 16-bit stream of odd length ends in two zero bytes for
// its partial sample.
Bytes referenceStereo(uint16_t bits, int64_t delay, float gain, const Bytes& mono);
