// Fixtures for the conversion tests.
#include "support/convert_helpers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "app/wav_info.h"
#include "stereo/pseudo_stereo.h"

namespace {

// Assembles bytes 4 to 7 of a chunk little-endian, so a chunk starting "data" 10 00 00 00 gives
// 16; at() throws on a chunk shorter than 8 bytes.
uint32_t lengthField(const Bytes& c)
{
    return static_cast<uint32_t>(c.at(4)) | static_cast<uint32_t>(c.at(5)) << 8 |
           static_cast<uint32_t>(c.at(6)) << 16 | static_cast<uint32_t>(c.at(7)) << 24;
}

// The first four bytes, such as "fmt " or "data"; the chunk must hold at least four.
std::string idField(const Bytes& c)
{
    return std::string(c.begin(), c.begin() + 4);
}

// Lengths are shown as signed 32-bit numbers.
long shownLength(uint32_t length)
{
    // Reads the unsigned field as int32_t, so 0xFFFFFFFF shows as -1 and 0x80000000 as
    // -2147483648, while anything up to 0x7FFFFFFF is unchanged.
    return static_cast<long>(static_cast<int32_t>(length));
}

}  // namespace

FormatRecord pcmRecord(uint16_t channels, uint32_t rate, uint16_t bits)
{
    FormatRecord f;
    f.channels = channels;
    f.rate = rate;
    f.bits = bits;
    // bits / 8 truncates, so 12-bit samples count as one byte per channel. For 44100 Hz, 16-bit
    // stereo this gives blockAlign 4 and byteRate 176400, both in 32-bit unsigned arithmetic.
    f.blockAlign = static_cast<uint16_t>(channels * (bits / 8));
    f.byteRate = rate * f.blockAlign;
    return f;
}

Bytes InputFile::bytes() const
{
    // The chunk order is "fmt " first, then before, then "data" when hasData is set, then after.
    // The record fields are written as they stand, so a test can edit format after pcmRecord to
    // make an inconsistent file.
    std::vector<Bytes> chunks;
    chunks.push_back(chunk("fmt ", fmtBody(format.tag, format.channels, format.rate,
                                           format.byteRate, format.blockAlign, format.bits)));
    chunks.insert(chunks.end(), before.begin(), before.end());
    if (hasData) {
        chunks.push_back(chunk("data", data));
    }
    chunks.insert(chunks.end(), after.begin(), after.end());
    return riffWave(chunks);
}

InputFile monoInput(uint32_t rate, uint16_t bits, const Bytes& data)
{
    InputFile f;
    f.format = pcmRecord(1, rate, bits);
    f.data = data;
    return f;
}

Bytes noise(size_t count, uint32_t seed)
{
    Bytes b(count);
    // The seed is scrambled once so that nearby seeds start far apart. Each byte is the top 8 bits
    // of a 32-bit linear congruential step wrapping modulo 2^32, so the same count and seed always
    // give the same bytes.
    uint32_t state = seed * 2654435761u + 1u;
    for (uint8_t& v : b) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(state >> 24);
    }
    return b;
}

std::string durationText(uint32_t dataLength, uint32_t byteRate)
{
    char text[64];
    // For example, 88200 bytes at byte rate 44100 gives "2.000"; the caller handles a zero byte
    // rate before this point.
    std::snprintf(text, sizeof text, "%.3f",
                  static_cast<double>(dataLength) / static_cast<double>(byteRate));
    return text;
}

void addReport(Transcript& t, const std::string& path, const InputFile& input)
{
    const FormatRecord& f = input.format;
    t.fileName(path);
    // The fixture always writes a 16-byte format record, so the report always shows 16.
    t.fmtLength(16);
    t.format(f.tag, f.channels, f.rate, f.byteRate, f.blockAlign, f.bits);
    // Other chunks are listed on standard output; a "data" chunk among them is
    // reported as the data is.
    const auto listChunk = [&t](const Bytes& c) {
        if (idField(c) == "data") {
            t.dataLength(shownLength(lengthField(c)));
        } else {
            t.chunkLength(idField(c), shownLength(lengthField(c)));
        }
    };
    for (const Bytes& c : input.before) {
        listChunk(c);
    }
    // With no data chunk, the length is 0 and the time then reads 0.000. A "data" chunk placed
    // among before or after is listed but does not enter the duration.
    const uint32_t dataLength = input.hasData ? static_cast<uint32_t>(input.data.size()) : 0;
    if (input.hasData) {
        t.dataLength(shownLength(dataLength));
    }
    for (const Bytes& c : input.after) {
        listChunk(c);
    }
    // A zero byte rate is reported as unknown rather than divided by.
    if (f.byteRate == 0) {
        t.timeUnknown();
    } else {
        t.time(durationText(dataLength, f.byteRate));
    }
}

void addConverted(Transcript& t, const std::string& in, const std::string& out)
{
    // Only the literal text goes through t.fixed; both paths are joined in as given.
    t.rawOut(t.fixed("\nモノラルファイル [") + in + t.fixed("] を [") + out +
             t.fixed("] へステレオ変換しました.\n"));
}

void addInputTooLarge(Transcript& t)
{
    t.rawErr(t.fixed("入力データが大きすぎます.\n"));
}

void addInputChanged(Transcript& t)
{
    t.rawErr(t.fixed("入力ファイルが読み込みの途中で変わりました.\n"));
}

void addWriteOpenFailed(Transcript& t, const std::string& path)
{
    t.rawErr(path + t.fixed(" をオープンできません.\n"));
}

void addWriteFailed(Transcript& t)
{
    t.rawErr(t.fixed("書き込みにに失敗しました.\n"));
}

void addDataWriteError(Transcript& t)
{
    t.rawErr(t.fixed("wavDataWriteでエラー発生.\n"));
}

Bytes canonicalHeader(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t dataSize)
{
    // 36 is the 4-byte "WAVE", the 24-byte "fmt " chunk and the 8-byte "data" header, so the whole
    // header is 8 + 36 = 44 bytes.
    const auto blockAlign = static_cast<uint16_t>(channels * (bits / 8));
    Bytes b;
    appendText(b, "RIFF");
    appendU32le(b, dataSize + 36);
    appendText(b, "WAVE");
    appendText(b, "fmt ");
    appendU32le(b, 16);
    appendU16le(b, 1);
    appendU16le(b, channels);
    appendU32le(b, rate);
    appendU32le(b, rate * blockAlign);
    appendU16le(b, blockAlign);
    appendU16le(b, bits);
    appendText(b, "data");
    appendU32le(b, dataSize);
    return b;
}

SampleBuffer sampleBuffer(const Bytes& bytes, size_t size, uint8_t fill)
{
    // At least one byte is allocated, so a zero size still yields a buffer; memset of size 0
    // writes nothing. Bytes 01 02 03 with size 5 and fill 0xAA give 01 02 03 AA AA.
    SampleBuffer buffer = wavAllocate(size == 0 ? 1 : size);
    std::memset(buffer.get(), fill, size);
    if (!bytes.empty()) {
        std::memcpy(buffer.get(), bytes.data(), std::min(size, bytes.size()));
    }
    return buffer;
}

Bytes synthesized(const Bytes& mono, uint32_t rate, uint16_t bits, float delaySec, float gain)
{
    StereoJob job;
    job.in.sampleRate = rate;
    job.in.bitsPerSample = bits;
    job.in.channels = 1;
    job.in.dataSize = static_cast<uint32_t>(mono.size());
    job.in.samples = sampleBuffer(mono, mono.size());
    job.out.sampleRate = rate;
    job.out.bitsPerSample = bits;
    job.out.channels = 2;
    // Two channels of the same width make the output twice the input. The 0xAA prefill makes bytes
    // the synthesis leaves untouched visible instead of reading as zeros.
    job.out.dataSize = 2 * job.in.dataSize;
    job.out.samples = sampleBuffer({}, job.out.dataSize, 0xAA);
    job.delaySec = delaySec;
    job.echoGain = gain;
    // Empty input skips synthesis and yields empty output; 8-bit goes to pseudoStereo8 and every
    // other width to pseudoStereo16.
    if (!mono.empty()) {
        if (bits == 8) {
            pseudoStereo8(job);
        } else {
            pseudoStereo16(job);
        }
    }
    return Bytes(job.out.samples.get(), job.out.samples.get() + job.out.dataSize);
}

Bytes expectedOutput(const InputFile& input, float delaySec, float gain)
{
    const auto size = static_cast<uint32_t>(2 * input.data.size());
    return concat({canonicalHeader(2, input.format.rate, input.format.bits, size),
                   synthesized(input.data, input.format.rate, input.format.bits, delaySec, gain)});
}

std::vector<std::string> directoryEntries(const std::string& dir)
{
    std::vector<std::string> names;
    // directory_iterator omits "." and ".." and throws if dir cannot be opened; sorting makes the
    // result independent of the directory's own order.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t permissionBits(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    // stat follows symbolic links; 07777 keeps the permission bits plus setuid, setgid and sticky.
    return st.st_mode & 07777;
}

// umask returns the previous mask; the destructor puts it back, and copying is deleted so it is
// restored exactly once.
UmaskScope::UmaskScope(mode_t mask) : saved_(umask(mask)) {}

UmaskScope::~UmaskScope()
{
    umask(saved_);
}
