// Byte-level WAVE fixtures for the tests, and the output a conversion must write.
#include "support/wav_builder.h"

#include <algorithm>
#include <stdexcept>

#include "support/stereo_reference.h"

void appendU16le(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void appendU32le(Bytes& b, uint32_t v)
{
    for (int shift = 0; shift < 32; shift += 8) {
        b.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
    }
}

void appendText(Bytes& b, const std::string& text)
{
    b.insert(b.end(), text.begin(), text.end());
}

uint16_t u16At(const Bytes& b, size_t at)
{
    // Each byte is read through at(), so an offset past the end throws std::out_of_range.
    return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

uint32_t u32At(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(u16At(b, at)) | static_cast<uint32_t>(u16At(b, at + 2)) << 16;
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes head(const Bytes& b, size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes tail(const Bytes& b, size_t n)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(n), b.end());
}

Bytes concat(const std::vector<Bytes>& parts)
{
    Bytes b;
    for (const Bytes& p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

Bytes noise(size_t count, uint32_t seed)
{
    Bytes b(count);
    // The seed is scrambled once, and then each step multiplies and adds, wrapping modulo 2^32.
    // Each byte is the state's top eight bits.
    uint32_t state = seed * 2654435761u + 1u;
    for (uint8_t& v : b) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(state >> 24);
    }
    return b;
}

Bytes samples16(const std::vector<int16_t>& values)
{
    Bytes b;
    for (int16_t v : values) {
        // The cast keeps the two's-complement bits: -2 becomes 0xFFFE and is written as FE FF.
        appendU16le(b, static_cast<uint16_t>(v));
    }
    return b;
}

Bytes chunk(const std::string& id, uint32_t declaredLength, const Bytes& body)
{
    Bytes b;
    appendText(b, id);
    // The declared length is written as given and never compared with the body, so a fixture can
    // declare more or fewer bytes than follow.
    appendU32le(b, declaredLength);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes chunk(const std::string& id, const Bytes& body)
{
    return chunk(id, static_cast<uint32_t>(body.size()), body);
}

FmtChunk pcmRecord(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample)
{
    FmtChunk f;
    f.wFormatTag = 1;
    f.nChannels = channels;
    f.nSamplesPerSec = sampleRate;
    f.wBitsPerSample = bitsPerSample;
    // The sample width is rounded down to whole bytes: 2 channels at 16 bits give an alignment of
    // 4, and at 44100 Hz a byte rate of 176400.
    f.nBlockAlign = static_cast<uint16_t>(channels * (bitsPerSample / 8));
    f.nAvgBytesPerSec = sampleRate * f.nBlockAlign;
    return f;
}

Bytes fmtBody(const FmtChunk& record)
{
    Bytes b;
    // This order gives the offsets 0, 2, 4, 8, 12 and 14 that fmtRecordOf reads back, so the two
    // functions round-trip a record.
    appendU16le(b, record.wFormatTag);
    appendU16le(b, record.nChannels);
    appendU32le(b, record.nSamplesPerSec);
    appendU32le(b, record.nAvgBytesPerSec);
    appendU16le(b, record.nBlockAlign);
    appendU16le(b, record.wBitsPerSample);
    return b;
}

FmtChunk fmtRecordOf(const Bytes& body)
{
    FmtChunk f;
    // A body under 16 bytes throws std::out_of_range, and bytes past the sixteenth are ignored.
    f.wFormatTag = u16At(body, 0);
    f.nChannels = u16At(body, 2);
    f.nSamplesPerSec = u32At(body, 4);
    f.nAvgBytesPerSec = u32At(body, 8);
    f.nBlockAlign = u16At(body, 12);
    f.wBitsPerSample = u16At(body, 14);
    return f;
}

Bytes fmtChunk(const FmtChunk& record)
{
    return chunk("fmt ", fmtBody(record));
}

Bytes fmtChunk(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample)
{
    return fmtChunk(pcmRecord(channels, sampleRate, bitsPerSample));
}

Bytes infoList(const std::string& entry, const std::string& thirteenCharacters)
{
    if (entry.size() != 4 || thirteenCharacters.size() != 13) {
        throw std::invalid_argument("an INFO entry has a 4-byte name and here 13 characters");
    }
    Bytes body = bytesOf("INFO" + entry);
    // The length counts the 13 characters and the zero byte pushed after them, so the LIST body
    // totals 4 + 4 + 4 + 14 = 26 bytes.
    appendU32le(body, 14);
    appendText(body, thirteenCharacters);
    body.push_back(0);
    return chunk("LIST", body);
}

Bytes riffWave(const std::vector<Bytes>& chunks, uint32_t riffLength)
{
    Bytes b;
    appendText(b, "RIFF");
    appendU32le(b, riffLength);
    appendText(b, "WAVE");
    for (const Bytes& c : chunks) {
        b.insert(b.end(), c.begin(), c.end());
    }
    return b;
}

Bytes riffWave(const std::vector<Bytes>& chunks)
{
    // Counts "WAVE" and every chunk in full: a 24-byte "fmt " chunk and a data chunk of 8 + 10
    // bytes give 4 + 24 + 18 = 46.
    uint32_t length = 4;
    for (const Bytes& c : chunks) {
        length += static_cast<uint32_t>(c.size());
    }
    return riffWave(chunks, length);
}

Bytes monoWave(uint32_t sampleRate, uint16_t bitsPerSample, const Bytes& data)
{
    return riffWave({fmtChunk(1, sampleRate, bitsPerSample), chunk("data", data)});
}

Bytes InputFile::bytes() const
{
    std::vector<Bytes> chunks{fmtChunk(format)};
    chunks.insert(chunks.end(), before.begin(), before.end());
    if (hasData) {
        chunks.push_back(chunk("data", data));
    }
    chunks.insert(chunks.end(), after.begin(), after.end());
    return riffWave(chunks);
}

InputFile monoInput(uint32_t sampleRate, uint16_t bitsPerSample, const Bytes& data)
{
    InputFile f;
    f.format = pcmRecord(1, sampleRate, bitsPerSample);
    f.data = data;
    return f;
}

Bytes canonicalHeader(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample,
                      uint32_t dataSize)
{
    // The data chunk declares dataSize but has no body, so the header is 12 + 24 + 8 = 44 bytes,
    // and the RIFF length 36 + dataSize counts the data that follows it.
    return riffWave({fmtChunk(channels, sampleRate, bitsPerSample), chunk("data", dataSize, {})},
                    dataSize + 36);
}

SampleBuffer sampleBuffer(const Bytes& bytes, size_t size, uint8_t fill)
{
    // The buffer is filled first, and then at most size bytes are copied over its start: bytes {1,
    // 2} with size 4 and fill 9 give 1 2 9 9. A size of zero allocates one byte and writes
    // nothing.
    SampleBuffer buffer = wavAllocate(size == 0 ? 1 : size);
    std::fill_n(buffer.get(), size, fill);
    std::copy_n(bytes.begin(), std::min(size, bytes.size()), buffer.get());
    return buffer;
}

Bytes synthesized(const Bytes& mono, uint32_t sampleRate, uint16_t bitsPerSample, float delaySec,
                  float gain)
{
    return referenceStereo(bitsPerSample, referenceDelay(sampleRate, delaySec), gain, mono);
}

Bytes expectedOutput(const InputFile& input, float delaySec, float gain)
{
    const FmtChunk& f = input.format;
    // Each mono sample becomes a left and a right sample of the same width, so 10 input bytes
    // declare 20. The header takes only the input's rate and sample width.
    const auto size = static_cast<uint32_t>(2 * input.data.size());
    return concat({canonicalHeader(2, f.nSamplesPerSec, f.wBitsPerSample, size),
                   synthesized(input.data, f.nSamplesPerSec, f.wBitsPerSample, delaySec, gain)});
}
