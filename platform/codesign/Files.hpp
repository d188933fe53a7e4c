#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>

#include "lifecycle/Bytes.hpp"

namespace kestrova::codesign {

// The whole of a regular file of at most `limit` bytes; nullopt when it cannot be read, is not a
// regular file or is larger.
std::optional<Bytes> readFile(const std::filesystem::path& path, std::size_t limit);

// What `fd` gives until its end, at most `size` bytes; nullopt on a read error.
std::optional<Bytes> readUpTo(int fd, std::size_t size);

// Reads exactly `size` bytes at `offset`; false on a short read or an error.
bool readAt(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t size);

// Writes `path` so that a reader sees the old content or the new, never a mix: a temporary
// file beside it, flushed, given `mode`, then renamed into place. Without `replace` an existing
// file is left alone and the write fails.
bool writeFileAtomically(const std::filesystem::path& path, ByteView content, mode_t mode,
                         bool replace);

// A temporary file beside a target that is removed unless it was committed by a rename.
class TemporaryFile {
  public:
    explicit TemporaryFile(const std::filesystem::path& target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool write(ByteView bytes);
    // Flushes, sets `mode`, closes and renames onto the target.
    bool commit(mode_t mode, bool replace);

  private:
    std::filesystem::path target_;
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace kestrova::codesign
