#include "platform/codesign/Files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/UniqueFd.hpp"

namespace kestrova::codesign {

std::optional<Bytes> readFile(const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > limit) {
        return std::nullopt;
    }
    // Read one byte past the size seen, so a file that grew meanwhile is refused, not cut.
    auto content = readUpTo(fd.get(), static_cast<std::size_t>(st.st_size) + 1);
    if (!content || content->size() > limit)
        return std::nullopt;
    return content;
}

std::optional<Bytes> readUpTo(int fd, std::size_t size) {
    Bytes content(size);
    std::size_t used = 0;
    while (used < content.size()) {
        const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    content.resize(used);
    return content;
}

bool readAt(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t size) {
    std::size_t used = 0;
    while (used < size) {
        ssize_t n = ::pread(fd, into + used, size - used, static_cast<off_t>(offset + used));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        used += static_cast<std::size_t>(n);
    }
    return true;
}

TemporaryFile::TemporaryFile(const std::filesystem::path& target) : target_(target) {
    std::string pattern = target.string() + ".tmp-XXXXXX";
    // mkostemp creates the file with mode 0600, so nothing is readable by others before commit.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ >= 0)
        path_ = pattern;
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!committed_ && !path_.empty())
        ::unlink(path_.c_str());
}

bool TemporaryFile::write(ByteView bytes) {
    if (fd_ < 0)
        return false;
    std::size_t used = 0;
    while (used < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        used += static_cast<std::size_t>(n);
    }
    return true;
}

bool TemporaryFile::commit(mode_t mode, bool replace) {
    if (fd_ < 0)
        return false;
    bool ok = ::fchmod(fd_, mode) == 0 && ::fsync(fd_) == 0;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    if (!ok)
        return false;
    if (replace) {
        ok = ::rename(path_.c_str(), target_.c_str()) == 0;
    } else {
        ok = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0;
    }
    committed_ = ok;
    return ok;
}

bool writeFileAtomically(const std::filesystem::path& path, ByteView content, mode_t mode,
                         bool replace) {
    TemporaryFile file(path);
    return file.write(content) && file.commit(mode, replace);
}

}  // namespace kestrova::codesign
