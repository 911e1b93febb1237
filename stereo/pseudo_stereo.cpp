// The delay-and-echo rule that derives a left and a right channel from a mono PCM stream.
#include "stereo/pseudo_stereo.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// A little-endian 32-bit word through memcpy: one plain store on a little-endian host, where
// four byte stores would cost the vectorised loop a shuffle each, and a byte swap elsewhere.
inline void storeLe32(uint8_t* p, uint32_t word)
{
    if constexpr (std::endian::native == std::endian::big) {
        word = word << 24 | (word << 8 & 0x00FF0000u) | (word >> 8 & 0x0000FF00u) | word >> 24;
    }
    std::memcpy(p, &word, sizeof word);
}

// Once |g| reaches the span of the sample range, any sample plus or minus a nonzero echo term
// clamps to the same end as with the full gain; capping g there keeps terms and sums in 32 bits.
double cappedGain(float gain, int32_t span)
{
    const double cap = span;
    double g = static_cast<double>(gain);
    g = g < cap ? g : cap;
    return g > -cap ? g : -cap;
}

// 8-bit PCM: unsigned bytes with 128 as silence.
struct Pcm8 {
    static constexpr std::size_t bytes = 1;
    static constexpr int32_t lowest = -128;
    static constexpr int32_t highest = 127;
    // The 8-bit output sounds each echo one delay step later than it reads it.
    static constexpr std::size_t leftOnset = 3;
    static constexpr std::size_t rightOnset = 4;

    // The gain as m / 2^shift with m a whole number of at most 24 bits, which any float is.
    struct Gain {
        int32_t mantissa = 0;
        int shift = 0;
        int32_t roundTowardZero = 0;  // 2^shift - 1, added to negative products before shifting
    };

    static Gain prepareGain(float gain)
    {
        int exponent = 0;
        const double fraction = std::frexp(cappedGain(gain, highest - lowest), &exponent);
        Gain g;
        g.mantissa = static_cast<int32_t>(std::ldexp(fraction, 24));
        // The cap bounds the exponent by 8, so the shift is at least 16. Above 31 every
        // product, under 2^31 in magnitude, truncates to 0 just as it does at 31.
        g.shift = std::min(24 - exponent, 31);
        g.roundTowardZero = static_cast<int32_t>((int64_t{1} << g.shift) - 1);
        return g;
    }

    // v * g, truncated toward zero. With at most 8 bits in v and 24 in m the product is exact
    // in 32-bit integers, as it is in double, so both truncate to the same term; the integer
    // form runs eight lanes to a vector instead of four.
    static int32_t echo(int32_t source, const Gain& g)
    {
        const int32_t product = source * g.mantissa;
        return (product + ((product >> 31) & g.roundTowardZero)) >> g.shift;
    }

    static int32_t read(const uint8_t* p) { return static_cast<int32_t>(p[0]) - 128; }

    static void writeFrame(uint8_t* p, int32_t left, int32_t right)
    {
        p[0] = static_cast<uint8_t>(left + 128);
        p[1] = static_cast<uint8_t>(right + 128);
    }
};

// 16-bit PCM: signed little-endian.
struct Pcm16 {
    static constexpr std::size_t bytes = 2;
    static constexpr int32_t lowest = -32768;
    static constexpr int32_t highest = 32767;
    static constexpr std::size_t leftOnset = 2;
    static constexpr std::size_t rightOnset = 3;

    using Gain = double;

    static Gain prepareGain(float gain) { return cappedGain(gain, highest - lowest); }

    // v * g, formed in double, where it is exact, and truncated toward zero.
    static int32_t echo(int32_t source, Gain g)
    {
        return static_cast<int32_t>(static_cast<double>(source) * g);
    }

    static int32_t read(const uint8_t* p)
    {
        return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
    }

    // Both channels go out as one word, so a frame is a single store.
    static void writeFrame(uint8_t* p, int32_t left, int32_t right)
    {
        storeLe32(p, static_cast<uint32_t>(static_cast<uint16_t>(left)) |
                         static_cast<uint32_t>(static_cast<uint16_t>(right)) << 16);
    }
};

// The rule for `count` consecutive frames whose index tests (delayed right channel, left echo,
// right echo) all come out the same, so the loop has no branch. The sources are the first
// frame's own sample, its delayed sample and its two echo sources, each contiguous for
// `count` frames.
template <class Pcm, bool Delayed, bool LeftEcho, bool RightEcho>
[[gnu::always_inline]] inline void runFrames(const uint8_t* now, const uint8_t* delayed,
                                             const uint8_t* leftSource, const uint8_t* rightSource,
                                             uint8_t* frame, std::size_t count,
                                             const typename Pcm::Gain& gain)
{
    constexpr std::size_t w = Pcm::bytes;
    // The output never overlaps the input, so no store can feed a later load.
#if defined(__clang__)
#pragma clang loop vectorize(assume_safety)
#elif defined(__GNUC__)
#pragma GCC ivdep
#endif
    for (std::size_t j = 0; j < count; ++j) {
        const int32_t x = Pcm::read(now + j * w);
        int32_t left = x;
        int32_t right = x;
        if constexpr (Delayed) {
            right = Pcm::read(delayed + j * w);
        }
        if constexpr (LeftEcho) {
            left += Pcm::echo(Pcm::read(leftSource + j * w), gain);
        }
        if constexpr (RightEcho) {
            right -= Pcm::echo(Pcm::read(rightSource + j * w), gain);
        }
        Pcm::writeFrame(frame + j * 2 * w, std::clamp(left, Pcm::lowest, Pcm::highest),
                        std::clamp(right, Pcm::lowest, Pcm::highest));
    }
}

// Where the sample of each source frame is: now, one step back, and the two echo sources.
using Sources = std::array<const uint8_t*, 4>;

template <class Pcm, bool Delayed, bool LeftEcho, bool RightEcho>
[[gnu::always_inline]] inline void runRange(const Sources& source, uint8_t* frame,
                                            std::size_t count, const typename Pcm::Gain& gain)
{
    constexpr std::size_t w = Pcm::bytes;
    // Blocks of a fixed length leave no remainder inside the vector loop, so the compiler
    // vectorises them even under its cheapest cost model (-O2); the last few frames follow.
    constexpr std::size_t block = 64;
    std::size_t j = 0;
    for (; j + block <= count; j += block) {
        runFrames<Pcm, Delayed, LeftEcho, RightEcho>(source[0] + j * w, source[1] + j * w,
                                                     source[2] + j * w, source[3] + j * w,
                                                     frame + j * 2 * w, block, gain);
    }
    runFrames<Pcm, Delayed, LeftEcho, RightEcho>(source[0] + j * w, source[1] + j * w,
                                                 source[2] + j * w, source[3] + j * w,
                                                 frame + j * 2 * w, count - j, gain);
}

// How many of the index tests hold over a range: 0 before D, 1 once the right channel is
// delayed, 2 once the left echo has set in, 3 once the right one has.
template <class Pcm>
[[gnu::always_inline]] inline void runState(int state, const Sources& source, uint8_t* frame,
                                            std::size_t count, const typename Pcm::Gain& gain)
{
    switch (state) {
    case 0:
        runRange<Pcm, false, false, false>(source, frame, count, gain);
        break;
    case 1:
        runRange<Pcm, true, false, false>(source, frame, count, gain);
        break;
    case 2:
        runRange<Pcm, true, true, false>(source, frame, count, gain);
        break;
    default:
        runRange<Pcm, true, true, true>(source, frame, count, gain);
        break;
    }
}

// The loops are bound by arithmetic more than by memory until the vectors are wide: AVX2 cuts
// the baseline build's time by half or more and AVX-512 nearly halves it again, so on x86-64
// each width is built three times and the loader picks the best the processor runs.
#if defined(__x86_64__) && defined(__ELF__)
#define SONARI3_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define SONARI3_VECTOR_CLONES
#endif

SONARI3_VECTOR_CLONES void runState8(int state, const Sources& source, uint8_t* frame,
                                     std::size_t count, const Pcm8::Gain& gain)
{
    runState<Pcm8>(state, source, frame, count, gain);
}

SONARI3_VECTOR_CLONES void runState16(int state, const Sources& source, uint8_t* frame,
                                      std::size_t count, const Pcm16::Gain& gain)
{
    runState<Pcm16>(state, source, frame, count, gain);
}

void runState(int state, const Sources& source, uint8_t* frame, std::size_t count,
              const Pcm8::Gain& gain)
{
    runState8(state, source, frame, count, gain);
}

void runState(int state, const Sources& source, uint8_t* frame, std::size_t count,
              const Pcm16::Gain& gain)
{
    runState16(state, source, frame, count, gain);
}

// Output frames [first, first + count) from a window in which input frame k sits at
// position k mod capacity. The frames are split where the rule's index tests change (at D
// and at the two echo onsets) and where a source runs past the end of the window, so that
// each piece is one loop without tests over contiguous samples.
template <class Pcm>
void synthesize(const uint8_t* window, uint64_t capacity, uint64_t first, std::size_t count,
                uint8_t* out, uint64_t delay, float gainValue)
{
    constexpr std::size_t w = Pcm::bytes;
    const typename Pcm::Gain gain = Pcm::prepareGain(gainValue);
    const std::array<uint64_t, 3> onsets = {delay, Pcm::leftOnset * delay, Pcm::rightOnset * delay};
    // How far back each source lies: the frame itself, D, and the echo sources 2D and 3D.
    const std::array<uint64_t, 4> back = {0, delay, 2 * delay, 3 * delay};
    const uint64_t end = first + count;
    for (uint64_t i = first; i < end;) {
        int state = 0;
        uint64_t stop = end;
        for (const uint64_t onset : onsets) {
            if (i >= onset) {
                ++state;
            } else {
                stop = std::min(stop, onset);
            }
        }
        Sources source{};
        for (int s = 0; s < 4; ++s) {
            // A source the range does not read points at the frame's own sample.
            const uint64_t at =
                (i - (s <= state ? back[static_cast<std::size_t>(s)] : 0)) % capacity;
            stop = std::min(stop, i + (capacity - at));
            source[static_cast<std::size_t>(s)] = window + at * w;
        }
        runState(state, source, out + (i - first) * 2 * w, static_cast<std::size_t>(stop - i),
                 gain);
        i = stop;
    }
}

// The rule's limits for one sample width, from the 32-bit arithmetic it does: the latest
// echo onset is a multiple of D formed in signed 32 bits, and an echo term or a sum must
// stay within 32 bits.
template <class Pcm>
int32_t maxDelay()
{
    return INT32_MAX / static_cast<int32_t>(Pcm::rightOnset);
}

template <class Pcm>
double maxGain()
{
    return static_cast<double>(INT32_MAX / -Pcm::lowest);
}

// The delay step the synthesis takes: a negative one never comes from a valid job, and
// taking it as zero keeps every read in bounds.
uint64_t usableDelay(uint32_t sampleRate, float delaySec)
{
    const int32_t step = delaySamples(sampleRate, delaySec);
    return step > 0 ? static_cast<uint64_t>(step) : 0;
}

bool eightBit(const StereoJob& job)
{
    return job.out.bitsPerSample == 8;
}

template <class Pcm>
int pseudoStereo(StereoJob& job)
{
    const std::size_t frames = job.in.dataSize / Pcm::bytes;
    if (frames > 0) {
        synthesize<Pcm>(job.in.samples.get(), frames, 0, frames, job.out.samples.get(),
                        usableDelay(job.in.sampleRate, job.delaySec), job.echoGain);
    }
    // A 16-bit stream of odd length leaves a partial sample with no frame: its two output bytes
    // are zeroed rather than left as whatever the buffer held.
    const uint64_t written = uint64_t{frames} * 2 * Pcm::bytes;
    const uint64_t capacity = 2 * uint64_t{job.in.dataSize};
    if (capacity > written) {
        std::memset(job.out.samples.get() + written, 0,
                    static_cast<std::size_t>(capacity - written));
    }
    return 0;
}

}  // namespace

double delayProduct(uint32_t sampleRate, float delaySec)
{
    return static_cast<double>(sampleRate) * static_cast<double>(delaySec);
}

int32_t delaySamples(uint32_t sampleRate, float delaySec)
{
    const double product = delayProduct(sampleRate, delaySec);
    // Truncation is defined only within the int32 range: beyond it the step saturates.
    if (std::isnan(product)) {
        return 0;
    }
    if (product >= 2147483648.0) {
        return INT32_MAX;
    }
    if (product <= -2147483649.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(product);
}

int32_t pseudoStereoMaxDelay(uint16_t bitsPerSample)
{
    return bitsPerSample == 8 ? maxDelay<Pcm8>() : maxDelay<Pcm16>();
}

double pseudoStereoMaxGain(uint16_t bitsPerSample)
{
    return bitsPerSample == 8 ? maxGain<Pcm8>() : maxGain<Pcm16>();
}

uint64_t pseudoStereoReach(uint32_t sampleRate, float delaySec)
{
    return 3 * usableDelay(sampleRate, delaySec);
}

void pseudoStereoBlock(const StereoJob& job, const uint8_t* window, uint64_t windowFrames,
                       uint64_t first, std::size_t count, uint8_t* out)
{
    if (count == 0) {
        return;
    }
    const uint64_t delay = usableDelay(job.in.sampleRate, job.delaySec);
    if (eightBit(job)) {
        synthesize<Pcm8>(window, windowFrames, first, count, out, delay, job.echoGain);
    } else {
        synthesize<Pcm16>(window, windowFrames, first, count, out, delay, job.echoGain);
    }
}

int pseudoStereo8(StereoJob& job)
{
    return pseudoStereo<Pcm8>(job);
}

int pseudoStereo16(StereoJob& job)
{
    return pseudoStereo<Pcm16>(job);
}
