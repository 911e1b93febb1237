// Fuzzes the WAVE reader: the input bytes are the whole file. Each input is read
// twice: as the first reading reads a file (which can seek and tells its length),
// and as it reads a pipe (which can do neither, so every chunk is read through),
// with what it reads copied as it goes into the copy the second reading would read.
// The file and the copy are memfds, the file read through /proc/self/fd/N, so that
// no run touches the disk.
//
// Checked after each input:
//  - both readings give the same status, 0 or -1, and the same fields;
//  - the copy holds the bytes the stream gave, in order, and after 0 all of them;
//  - after 0, the format fields are the last "fmt " chunk's (zero without one), an
//    accepted format is 8 or 16 bits, and the data is the last "data" chunk's, at
//    dataOffset in both;
// and, through AddressSanitizer, LeakSanitizer and UBSan, that the reader neither
// touches memory it does not own nor leaks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/wav_info.h"
#include "fuzz/chunk_walk.h"
#include "fuzz/fuzz_common.h"
#include "wav/wav_read.h"

namespace {

int g_fd = -1;
int g_copyFd = -1;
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

// The copy's bytes, as the reading wrote them.
std::vector<uint8_t> copied()
{
    const off_t size = lseek(g_copyFd, 0, SEEK_END);
    FUZZ_CHECK(size >= 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            pread(g_copyFd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    return bytes;
}

void checkSameFields(const WavInfo& a, const WavInfo& b)
{
    FUZZ_CHECK(a.sampleRate == b.sampleRate);
    FUZZ_CHECK(a.bitsPerSample == b.bitsPerSample);
    FUZZ_CHECK(a.channels == b.channels);
    FUZZ_CHECK(a.bytesPerSec == b.bytesPerSec);
    FUZZ_CHECK(a.dataSize == b.dataSize);
    FUZZ_CHECK(a.dataOffset == b.dataOffset);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    fuzzSetUp();
    g_fd = memfd_create("sonari3-fuzz-input", MFD_CLOEXEC);
    g_copyFd = memfd_create("sonari3-fuzz-copy", MFD_CLOEXEC);
    FUZZ_CHECK(g_fd >= 0 && g_copyFd >= 0);
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const ChunkWalk walk = walkChunks(data, size);
    putInput(data, size);

    WavInfo checked;
    const int status = wavFileRead(g_path.c_str(), checked);
    FUZZ_CHECK(status == 0 || status == -1);
    FUZZ_CHECK(checked.samples == nullptr);

    // The same bytes as a pipe gives them: no seeking, no known length, a copy.
    FUZZ_CHECK(ftruncate(g_copyFd, 0) == 0 && lseek(g_copyFd, 0, SEEK_SET) == 0);
    WavInfo streamed;
    WavSource stream;
    const WavSourceScope streamScope(&stream);
    FUZZ_CHECK(wavSourceOpen(g_path.c_str(), stream) == 0);
    stream.seekable = false;
    stream.size = kUnknownSize;
    stream.copy.handle = g_copyFd;
    FUZZ_CHECK(wavChunksRead(stream, streamed) == status);
    FUZZ_CHECK(!stream.copyFailed);
    const std::vector<uint8_t> copy = copied();
    FUZZ_CHECK(copy.size() <= size);
    FUZZ_CHECK(copy.empty() || std::memcmp(copy.data(), data, copy.size()) == 0);
    if (status == -1) {
        return 0;
    }
    FUZZ_CHECK(copy.size() == size);
    checkSameFields(checked, streamed);

    FUZZ_CHECK(walk.riffWave);
    // The format is the last "fmt " chunk's, or all zero without one.
    FUZZ_CHECK(checked.bitsPerSample == walk.bitsPerSample);
    FUZZ_CHECK(checked.channels == walk.channels);
    FUZZ_CHECK(checked.sampleRate == walk.sampleRate);
    FUZZ_CHECK(checked.bitsPerSample == 0 || checked.bitsPerSample == 8 ||
               checked.bitsPerSample == 16);
    if (walk.hasData) {
        FUZZ_CHECK(checked.dataSize == walk.dataLength);
        FUZZ_CHECK(checked.dataOffset == walk.dataOffset);
    } else {
        FUZZ_CHECK(checked.dataSize == 0);
    }
    return 0;
}
