// Files, folders and pipes for the tests: a temporary folder per test, whole-file
// reads and writes, sparse files, permission bits and a pipe fed by a thread. The
// calls that differ between systems stay here, out of the suites.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wav_builder.h"

// Names in a folder, sorted.
using Names = std::vector<std::string>;

// A fresh folder under the system's temporary folder, removed with its contents
// when the object goes out of scope.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    // Writes a file of the folder and returns its path.
    std::string put(const std::string& name, const Bytes& bytes) const;

    std::string path;
};

void writeFile(const std::string& path, const Bytes& bytes);
// The whole file; a FIFO is read until its writer closes it.
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);

// A file of size bytes holding the given pieces at their offsets and holes elsewhere,
// so that a file of gigabytes costs no disk.
void writeSparseFile(const std::string& path, const std::vector<std::pair<uint64_t, Bytes>>& pieces,
                     uint64_t size);
// Up to count bytes of a file from offset on.
Bytes readAt(const std::string& path, uint64_t offset, size_t count);
// The length of a file, following links; -1 when it does not exist.
int64_t fileSize(const std::string& path);

// The names in a folder, sorted, without "." and "..".
Names directoryEntries(const std::string& dir);

// Whether the tests run as root, whom permissions do not hold back.
bool runningAsRoot();

// Permission bits of a path (following links), and setting them; throws when the
// path cannot be reached.
mode_t permissionBits(const std::string& path);
void setPermissions(const std::string& path, mode_t mode);

// A folder, or a FIFO, with the given permission bits whatever the umask; throws
// when it cannot be made.
void makeFolder(const std::string& path, mode_t mode = 0755);
void makeFifo(const std::string& path, mode_t mode = 0600);

// The owner and group of a path, and giving it to others (which only root may do).
struct Ownership {
    uint32_t user = 0;
    uint32_t group = 0;
};
Ownership ownershipOf(const std::string& path);
void setOwnership(const std::string& path, Ownership owners);

// Sets the process umask for its lifetime.
class UmaskScope {
   public:
    explicit UmaskScope(mode_t mask);
    ~UmaskScope();
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

   private:
    mode_t saved_;
};

// Writes all of bytes to an open descriptor; false when a write fails first.
bool writeAll(int fd, const Bytes& bytes);

// A pipe that a thread fills with bytes, read through its /dev/fd name as a
// program reads a FIFO: a stream that cannot seek and whose length is unknown.
class PipeFeed {
   public:
    explicit PipeFeed(const Bytes& bytes);
    ~PipeFeed();
    PipeFeed(const PipeFeed&) = delete;
    PipeFeed& operator=(const PipeFeed&) = delete;

    const std::string& path() const { return path_; }

   private:
    int readEnd_ = -1;
    std::string path_;
    std::thread writer_;
};
