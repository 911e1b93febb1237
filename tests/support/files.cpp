// Files, folders and pipes for the tests, on POSIX calls.
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place, so the pattern must be a writable buffer;
    // pattern.data() gives it one, and afterwards the buffer holds the unique name.
    std::string pattern = (std::filesystem::temp_directory_path() / "sonari3-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
}

TempDir::~TempDir()
{
    // Each call below takes ec, so failures are reported there instead of thrown out of a
    // destructor.
    std::error_code ec;
    // Folders made read-only by a test must become writable again to be removed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path, ec)) {
        // The body runs before the iterator steps into the entry, so a folder gets its owner
        // rights before its contents are read; links are skipped so a target outside the folder
        // keeps its bits.
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // The iterator never yields the top folder itself, so it gets its rights here, before
    // remove_all.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

std::string TempDir::put(const std::string& name, const Bytes& bytes) const
{
    const std::string where = file(name);
    writeFile(where, bytes);
    return where;
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    // trunc drops any tail of a longer earlier file at the same path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream failed, so this one check covers both the open and the
    // write.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

Bytes readFile(const std::string& path)
{
    // In large reads: byte by byte, an unoptimised build spends longer here than the
    // runs whose files it reads.
    std::ifstream in(path, std::ios::binary);
    Bytes bytes;
    std::error_code ec;
    // When ec is set there is no size, so nothing is reserved and the vector grows as it reads.
    const uintmax_t size = std::filesystem::file_size(path, ec);  // none for a FIFO
    bytes.reserve(ec ? 0 : static_cast<size_t>(size));
    std::vector<char> buffer(size_t{1} << 16);
    // A short last read fails the stream but still has bytes. For 70000 bytes, one full read of
    // 65536 runs first, then a failed read with gcount 4464 that is still appended, then a read
    // with gcount 0 that ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + in.gcount());
    }
    return bytes;
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

void writeSparseFile(const std::string& path, const std::vector<std::pair<uint64_t, Bytes>>& pieces,
                     uint64_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path);
    }
    // Setting the length first leaves holes wherever no piece is written. Once written is false,
    // later pieces are skipped, but the descriptor is still closed.
    bool written = ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto& [offset, bytes] : pieces) {
        written = written && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                                 static_cast<ssize_t>(bytes.size());
    }
    if (close(fd) != 0 || !written) {
        throw std::runtime_error("cannot write " + path);
    }
}

Bytes readAt(const std::string& path, uint64_t offset, size_t count)
{
    Bytes b(count);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // One pread may return fewer than count bytes; the vector is cut to what came, and a failure
    // (-1) gives an empty result.
    const ssize_t got = fd < 0 ? -1 : pread(fd, b.data(), count, static_cast<off_t>(offset));
    if (fd >= 0) {
        close(fd);
    }
    b.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
    return b;
}

int64_t fileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

Names directoryEntries(const std::string& dir)
{
    Names names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator yields names in no set order, so sorting keeps comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

struct stat statOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return st;
}

}  // namespace

bool runningAsRoot()
{
    return geteuid() == 0;
}

mode_t permissionBits(const std::string& path)
{
    // 07777 keeps the setuid, setgid and sticky bits with rwx and drops the file type.
    return statOf(path).st_mode & 07777;
}

void setPermissions(const std::string& path, mode_t mode)
{
    if (chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot change the permissions of " + path);
    }
}

void makeFolder(const std::string& path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot make the folder " + path);
    }
    // mkdir's mode is reduced by the umask, so chmod sets the exact bits afterwards; makeFifo does
    // the same.
    setPermissions(path, mode);
}

void makeFifo(const std::string& path, mode_t mode)
{
    if (mkfifo(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot make a FIFO at " + path);
    }
    setPermissions(path, mode);
}

Ownership ownershipOf(const std::string& path)
{
    const struct stat st = statOf(path);
    return {st.st_uid, st.st_gid};
}

void setOwnership(const std::string& path, Ownership owners)
{
    if (chown(path.c_str(), owners.user, owners.group) != 0) {
        throw std::runtime_error("cannot give " + path + " to another owner");
    }
}

// umask returns the previous mask, which the destructor restores.
UmaskScope::UmaskScope(mode_t mask) : saved_(umask(mask)) {}

UmaskScope::~UmaskScope()
{
    umask(saved_);
}

bool writeAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A return of 0 counts as failure, so the loop cannot spin forever.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

PipeFeed::PipeFeed(const Bytes& bytes)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    readEnd_ = fds[0];
    // The /dev/fd name lets a program open the read end by path, as it would a FIFO.
    path_ = "/dev/fd/" + std::to_string(readEnd_);
    // bytes is captured by value, so the thread does not depend on the caller's vector. Closing
    // the write end afterwards is what gives the reader end of file.
    writer_ = std::thread([fd = fds[1], bytes] {
        writeAll(fd, bytes);
        close(fd);
    });
}

PipeFeed::~PipeFeed()
{
    // Whatever the reader left unread is drained, so that the writer ends.
    char scrap[4096];
    // A writer blocked on a full pipe would never end, and join would hang; reads here return 0
    // only once the writer has closed its end.
    while (::read(readEnd_, scrap, sizeof scrap) > 0) {
    }
    writer_.join();
    close(readEnd_);
}
