// Fuzzes the WAVE reader: the input bytes are the whole file. Each input is read
// three ways: from memory as the second reading reads a file (the data located),
// from memory as it reads a stream that cannot be read again (the data kept), and
// through a file as the first reading does (the data checked only). The file is a
// memfd read through /proc/self/fd/N, so that no run touches the disk.
//
// Checked after each input:
//  - every reading gives the same status, 0 or -1, and the same fields;
//  - after 0, the format fields are the last "fmt " chunk's (zero without one), an
//    accepted format is 8 or 16 bits, and the data is the last "data" chunk's: at
//    dataOffset where located, and byte for byte in the copy where kept;
// and, through AddressSanitizer, LeakSanitizer and UBSan, that the reader neither
// touches memory it does not own nor leaks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/wav_info.h"
#include "fuzz/chunk_walk.h"
#include "fuzz/fuzz_common.h"
#include "wav/wav_read.h"

namespace {

int g_fd = -1;
std::string g_path;

void putInput(const uint8_t* data, size_t size)
{
    FUZZ_CHECK(ftruncate(g_fd, 0) == 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(g_fd, data + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
}

void checkSameFields(const WavInfo& a, const WavInfo& b)
{
    FUZZ_CHECK(a.sampleRate == b.sampleRate);
    FUZZ_CHECK(a.bitsPerSample == b.bitsPerSample);
    FUZZ_CHECK(a.channels == b.channels);
    FUZZ_CHECK(a.bytesPerSec == b.bytesPerSec);
    FUZZ_CHECK(a.dataSize == b.dataSize);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    fuzzSetUp();
    g_fd = memfd_create("sonari3-fuzz-input", MFD_CLOEXEC);
    FUZZ_CHECK(g_fd >= 0);
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ChunkWalk walk = walkChunks(data, size);

    WavInfo located;
    WavSource memory;
    wavSourceMemory(data, size, memory);
    const int status = wavChunksRead(memory, located, WavDataUse::Locate);
    FUZZ_CHECK(status == 0 || status == -1);

    // A stream that cannot be read again keeps a copy of the data instead.
    WavInfo kept;
    WavSource stream;
    const WavSourceScope streamScope(&stream);
    wavSourceMemory(data, size, stream);
    stream.seekable = false;
    FUZZ_CHECK(wavChunksRead(stream, kept, WavDataUse::Locate) == status);

    putInput(data, size);
    WavInfo checked;
    FUZZ_CHECK(wavFileRead(g_path.c_str(), checked) == status);
    FUZZ_CHECK(checked.samples == nullptr);
    if (status == -1) {
        return 0;
    }
    checkSameFields(located, kept);
    checkSameFields(located, checked);

    FUZZ_CHECK(walk.riffWave);
    // The format is the last "fmt " chunk's, or all zero without one.
    FUZZ_CHECK(located.bitsPerSample == walk.bitsPerSample);
    FUZZ_CHECK(located.channels == walk.channels);
    FUZZ_CHECK(located.sampleRate == walk.sampleRate);
    FUZZ_CHECK(located.bitsPerSample == 0 || located.bitsPerSample == 8 ||
               located.bitsPerSample == 16);
    if (walk.hasData) {
        FUZZ_CHECK(located.dataSize == walk.dataLength);
        FUZZ_CHECK(located.dataOffset == walk.dataOffset);
        FUZZ_CHECK(stream.keptSize == walk.dataLength);
        FUZZ_CHECK(std::memcmp(stream.kept.get(), data + walk.dataOffset, walk.dataLength) == 0);
        // The last byte once more, so that a short copy shows as a heap overflow even
        // where the comparison were optimised away.
        const volatile uint8_t* copy = stream.kept.get();
        FUZZ_CHECK(copy[walk.dataLength - 1] == data[walk.dataOffset + walk.dataLength - 1]);
    } else {
        FUZZ_CHECK(located.dataSize == 0);
        FUZZ_CHECK(stream.kept == nullptr);
    }
    return 0;
}
