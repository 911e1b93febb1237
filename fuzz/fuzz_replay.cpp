// A stand-in for libFuzzer's main that replays saved inputs through a fuzz target,
// so that the committed corpus runs as a regression test in builds without clang.
//
// Usage: fuzz_replay_<target> PATH...
// Each PATH is a corpus folder (every regular file in it, in name order; an empty
// folder fails) or one input file. LLVMFuzzerInitialize runs first when the target
// defines it. A crash, an abort or a sanitizer report ends the process; the input's
// path was written to standard error just before, so the last such line names it.
// The target returning anything but 0 or -1, an unreadable input or no input at all
// also fail the replay.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, as libFuzzer declares it: a target need not define it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// The regular files a path names: itself, or the files in the folder.
bool collectInputs(const std::filesystem::path& path, std::vector<std::filesystem::path>& inputs)
{
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        inputs.push_back(path);
        return true;
    }
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
        if (it->is_regular_file(error)) {
            files.push_back(it->path());
        }
    }
    if (error) {
        std::fprintf(stderr, "fuzz replay: cannot list %s: %s\n", path.c_str(),
                     error.message().c_str());
        return false;
    }
    // A folder with nothing in it is most likely a wrong path, and would test nothing.
    if (files.empty()) {
        std::fprintf(stderr, "fuzz replay: no input in %s\n", path.c_str());
        return false;
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
    return true;
}

// The file's bytes in a block of exactly its size, so that the address sanitizer
// sees a read past the end of the input, as it does under libFuzzer.
bool readInput(const std::filesystem::path& path, std::unique_ptr<uint8_t[]>& data, size_t& size)
{
    std::error_code error;
    const uintmax_t length = std::filesystem::file_size(path, error);
    FILE* file = error ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    size = static_cast<size_t>(length);
    data = std::make_unique<uint8_t[]>(size);
    const bool whole = std::fread(data.get(), 1, size, file) == size;
    std::fclose(file);
    return whole;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collectInputs(argv[i], inputs)) {
            return 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER_OR_INPUT...\n", argv[0]);
        return 1;
    }
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    for (const std::filesystem::path& path : inputs) {
        std::fprintf(stderr, "fuzz replay: %s\n", path.c_str());
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
        if (!readInput(path, data, size)) {
            std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
            return 1;
        }
        const int result = LLVMFuzzerTestOneInput(data.get(), size);
        if (result != 0 && result != -1) {
            std::fprintf(stderr, "fuzz replay: the target returned %d for %s\n", result,
                         path.c_str());
            return 1;
        }
    }
    std::fprintf(stderr, "fuzz replay: %zu inputs replayed\n", inputs.size());
    return 0;
}
