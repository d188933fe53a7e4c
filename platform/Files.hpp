#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/Bytes.hpp"
#include "platform/UniqueFd.hpp"

// Whole small files read with a bound, and files replaced so that a reader (or a crash) sees the
// old content or the new, never a mix. Failures are error codes: the errno of the call that
// failed, or one of the conditions named below.
namespace kestrova::files {

// What a file must be, beyond a regular file, for a bounded read to take it.
struct ReadRules {
    // Refuse a symbolic link in the last component (ELOOP) rather than read its target.
    bool noFollow = false;
    // Refuse a file that does not belong to the effective user (EPERM).
    bool ownedByUser = false;
};

// The whole of a regular file of at most `limit` bytes, `name` taken relative to `folder` (a
// descriptor, or AT_FDCWD). Errors: the open's errno (ENOENT when there is none), EINVAL when it
// is not a regular file, EPERM when ownership is required and wrong, EFBIG when it holds more than
// `limit` bytes, now or by the time it has been read. Opened without blocking, so a FIFO put in
// its place cannot stall the reader.
boost::system::result<Bytes> readFile(int folder, const std::filesystem::path& name,
                                      std::size_t limit, ReadRules rules = {});
boost::system::result<Bytes> readFile(const std::filesystem::path& path, std::size_t limit,
                                      ReadRules rules = {});

// What `fd` gives until its end; EFBIG when that is more than `limit` bytes, else the read's
// errno. For files whose size says nothing, as those of /proc.
boost::system::result<Bytes> readAll(int fd, std::size_t limit);

// Whether a replacement may take the place of a file that exists already.
enum class Existing { replace, keep };

// A new file that takes the place of `name` in a folder only when committed; until then it sits
// under a hidden random name in that folder, mode 0600, and it is removed if it is dropped.
class ReplacementFile {
  public:
    // `name` is one path component. Holds its own descriptor of `folder`.
    static boost::system::result<ReplacementFile> create(int folder, std::string_view name);
    // In the folder of `path`, for its last component.
    static boost::system::result<ReplacementFile> create(const std::filesystem::path& path);

    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    ~ReplacementFile();

    // Open for reading too, so that what was written can be checked before it is committed.
    int fd() const { return fd_.get(); }
    const std::string& temporaryName() const { return temporary_; }

    boost::system::result<void> write(ByteView bytes);

    // Gives the file `mode`, flushes it, closes it, renames it over the name (with
    // Existing::keep, fails with EEXIST instead when a file is there) and flushes the folder.
    // A failure before the rename removes the temporary file; a failure to flush the folder
    // comes after the new content is in place, which committed() then tells.
    boost::system::result<void> commit(mode_t mode, Existing existing = Existing::replace);
    bool committed() const { return committed_; }

  private:
    ReplacementFile(UniqueFd folder, std::string name, std::string temporary, UniqueFd fd);
    static boost::system::result<ReplacementFile> createIn(UniqueFd folder, std::string_view name);
    void discard();

    UniqueFd folder_;
    std::string name_;
    std::string temporary_;
    UniqueFd fd_;
    bool committed_ = false;
};

// The whole of a replacement in one call: create, write `content`, commit.
boost::system::result<void> replaceFile(int folder, std::string_view name, ByteView content,
                                        mode_t mode, Existing existing = Existing::replace);
boost::system::result<void> replaceFile(const std::filesystem::path& path, ByteView content,
                                        mode_t mode, Existing existing = Existing::replace);

// Flushes a folder's entries; a file system that cannot flush folders (EINVAL) counts as done.
boost::system::result<void> syncFolder(int folder);

}  // namespace kestrova::files
