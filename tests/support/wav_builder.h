// Builds WAVE files byte by byte for the tests: chunks in any order, any declared
// lengths, any truncation, so that each fixture shows exactly the fault it is for;
// and the stereo file a conversion of such an input must write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/wav_info.h"
#include "wav/wav_read.h"

using Bytes = std::vector<uint8_t>;

void appendU16le(Bytes& b, uint16_t v);
void appendU32le(Bytes& b, uint32_t v);
void appendText(Bytes& b, const std::string& text);

// Little-endian numbers read back from bytes at an offset.
uint16_t u16At(const Bytes& b, size_t at);
uint32_t u32At(const Bytes& b, size_t at);

// The characters of text as bytes.
Bytes bytesOf(const std::string& text);
// The first n bytes, and the bytes from n on.
Bytes head(const Bytes& b, size_t n);
Bytes tail(const Bytes& b, size_t n);
Bytes concat(const std::vector<Bytes>& parts);

// Deterministic pseudo-random bytes; each seed gives its own sequence.
Bytes noise(size_t count, uint32_t seed);

// 16-bit samples as little-endian bytes.
Bytes samples16(const std::vector<int16_t>& values);

// A chunk: identifier, declared length and body; the body need not match the length.
Bytes chunk(const std::string& id, uint32_t declaredLength, const Bytes& body);
// A chunk whose declared length is its body's length (no pad byte is added).
Bytes chunk(const std::string& id, const Bytes& body);

// A consistent PCM format record: byte rate and block alignment computed in 32 bits.
FmtChunk pcmRecord(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample);
// The 16 bytes of a format record, as they are in the file.
Bytes fmtBody(const FmtChunk& record);
// The record held by 16 bytes, as a file holds it.
FmtChunk fmtRecordOf(const Bytes& body);
// A "fmt " chunk holding the record, and one for consistent PCM of the given shape.
Bytes fmtChunk(const FmtChunk& record);
Bytes fmtChunk(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample);

// A "LIST" chunk of 26 bytes holding one INFO entry of 14 bytes, as tagging tools write it.
Bytes infoList(const std::string& entry, const std::string& thirteenCharacters);

// "RIFF" <length> "WAVE" followed by the chunks; the RIFF length is computed unless given.
Bytes riffWave(const std::vector<Bytes>& chunks);
Bytes riffWave(const std::vector<Bytes>& chunks, uint32_t riffLength);

// A plain mono PCM file: "fmt " then "data".
Bytes monoWave(uint32_t sampleRate, uint16_t bitsPerSample, const Bytes& data);

// An input file described chunk by chunk: "fmt ", the chunks before "data", "data"
// (unless absent), the chunks after it. Chunks are made with chunk(), without pad bytes.
struct InputFile {
    FmtChunk format;
    Bytes data;
    bool hasData = true;
    std::vector<Bytes> before;
    std::vector<Bytes> after;

    Bytes bytes() const;
};

// A mono PCM input with the given sample bytes.
InputFile monoInput(uint32_t sampleRate, uint16_t bitsPerSample, const Bytes& data);

// The canonical 44-byte header: "RIFF", dataSize + 36, "WAVE", a 16-byte PCM "fmt "
// with the byte rate and alignment computed, "data", dataSize.
Bytes canonicalHeader(uint16_t channels, uint32_t sampleRate, uint16_t bitsPerSample,
                      uint32_t dataSize);

// A sample buffer of size bytes (at least one is allocated) holding bytes, and
// fill after them.
SampleBuffer sampleBuffer(const Bytes& bytes, size_t size, uint8_t fill = 0);

// The stereo data of a whole mono stream, by the tests' per-frame reading of the
// rule (support/stereo_reference.h), not by the program's synthesis, so that a
// fault in the synthesis shows in every comparison with it.
Bytes synthesized(const Bytes& mono, uint32_t sampleRate, uint16_t bitsPerSample,
                  float delaySec = kDefaultDelaySec, float gain = kDefaultEchoGain);

// The whole output file a conversion of input must write.
Bytes expectedOutput(const InputFile& input, float delaySec = kDefaultDelaySec,
                     float gain = kDefaultEchoGain);
