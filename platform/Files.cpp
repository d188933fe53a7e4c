#include "platform/Files.hpp"

#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "platform/SystemCall.hpp"

namespace kestrova::files {
namespace {

using boost::system::error_code;
using boost::system::result;

error_code lastError() {
    return {errno, boost::system::system_category()};
}

error_code errorOf(int number) {
    return {number, boost::system::system_category()};
}

// A name that cannot reach outside its folder.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Hidden, so that no listing of a folder's records takes it for one; random, so that two
// writers of one folder never meet.
result<std::string> hiddenRandomName() {
    std::array<std::uint8_t, 8> random{};
    std::size_t filled = 0;
    while (filled < random.size()) {
        const ssize_t n = retryOnInterrupt(
            [&] { return ::getrandom(random.data() + filled, random.size() - filled, 0); });
        if (n < 0)
            return lastError();
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = ".tmp-";
    for (const auto byte : random) {
        name.push_back(digits[byte >> 4]);
        name.push_back(digits[byte & 0x0F]);
    }
    return name;
}

}  // namespace

result<Bytes> readAll(int fd, std::size_t limit) {
    // What fits below the limit, plus one byte to see a file that goes on past it.
    const std::size_t wanted = limit + 1;
    std::size_t expected = 0;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        expected = static_cast<std::size_t>(st.st_size);
    Bytes content(std::min(wanted, std::max<std::size_t>(expected + 1, 4096)));
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            if (content.size() == wanted)
                break;
            // Grows as the file turns out larger than it looked, never past the bound. The old
            // buffer is wiped, not just freed: the file may be a secret key.
            Bytes larger(std::min(wanted, content.size() * 2));
            std::copy(content.begin(), content.end(), larger.begin());
            ::explicit_bzero(content.data(), content.size());
            content = std::move(larger);
        }
        const ssize_t n = retryOnInterrupt(
            [&] { return ::read(fd, content.data() + used, content.size() - used); });
        if (n < 0)
            return lastError();
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) {
        ::explicit_bzero(content.data(), content.size());
        return errorOf(EFBIG);
    }
    content.resize(used);
    return content;
}

result<Bytes> readFile(int folder, const std::filesystem::path& name, std::size_t limit,
                       ReadRules rules) {
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (rules.noFollow ? O_NOFOLLOW : 0);
    UniqueFd fd(retryOnInterrupt([&] { return ::openat(folder, name.c_str(), flags); }));
    if (!fd)
        return lastError();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return lastError();
    if (!S_ISREG(st.st_mode))
        return errorOf(EINVAL);
    if (rules.ownedByUser && st.st_uid != ::geteuid())
        return errorOf(EPERM);
    // The size seen refuses a large file before any of it is read; the read itself refuses one
    // that grew meanwhile, or one whose size says nothing.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit)
        return errorOf(EFBIG);
    return readAll(fd.get(), limit);
}

result<Bytes> readFile(const std::filesystem::path& path, std::size_t limit, ReadRules rules) {
    return readFile(AT_FDCWD, path, limit, rules);
}

ReplacementFile::ReplacementFile(UniqueFd folder, std::string name, std::string temporary,
                                 UniqueFd fd)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      temporary_(std::move(temporary)),
      fd_(std::move(fd)) {}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      committed_(std::exchange(other.committed_, true)) {}

ReplacementFile::~ReplacementFile() {
    discard();
}

void ReplacementFile::discard() {
    fd_.close();
    if (!committed_ && folder_ && !temporary_.empty()) {
        ::unlinkat(folder_.get(), temporary_.c_str(), 0);
        temporary_.clear();
    }
}

result<ReplacementFile> ReplacementFile::createIn(UniqueFd folder, std::string_view name) {
    if (!isPlainName(name))
        return errorOf(EINVAL);
    // A clash with another writer's name (or a planted file) is met with a new name.
    for (int attempt = 0;; ++attempt) {
        auto temporary = hiddenRandomName();
        if (!temporary)
            return temporary.error();
        UniqueFd fd(retryOnInterrupt([&] {
            return ::openat(folder.get(), temporary->c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (fd) {
            return ReplacementFile(std::move(folder), std::string(name), std::move(*temporary),
                                   std::move(fd));
        }
        if (errno != EEXIST || attempt == 3)
            return lastError();
    }
}

result<ReplacementFile> ReplacementFile::create(int folder, std::string_view name) {
    UniqueFd own(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!own)
        return lastError();
    return createIn(std::move(own), name);
}

result<ReplacementFile> ReplacementFile::create(const std::filesystem::path& path) {
    const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    UniqueFd folder(retryOnInterrupt(
        [&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!folder)
        return lastError();
    return createIn(std::move(folder), path.filename().native());
}

result<void> ReplacementFile::write(ByteView bytes) {
    if (!fd_)
        return errorOf(EBADF);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = retryOnInterrupt(
            [&] { return ::write(fd_.get(), bytes.data() + written, bytes.size() - written); });
        if (n < 0)
            return lastError();
        if (n == 0)
            return errorOf(EIO);
        written += static_cast<std::size_t>(n);
    }
    return {};
}

result<void> ReplacementFile::commit(mode_t mode, Existing existing) {
    if (!fd_ || committed_)
        return errorOf(EBADF);
    const auto failed = [this] {
        const error_code error = lastError();
        discard();
        return error;
    };
    if (::fchmod(fd_.get(), mode) != 0 || retryOnInterrupt([&] { return ::fsync(fd_.get()); }) != 0)
        return failed();
    // A descriptor open for writing would keep the kernel from running the file once in place;
    // and close reports what a delayed write could not do.
    if (::close(fd_.release()) != 0)
        return failed();
    const unsigned flags = existing == Existing::keep ? RENAME_NOREPLACE : 0;
    if (::renameat2(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str(), flags) != 0)
        return failed();
    committed_ = true;
    return syncFolder(folder_.get());
}

result<void> syncFolder(int folder) {
    if (retryOnInterrupt([&] { return ::fsync(folder); }) != 0 && errno != EINVAL)
        return lastError();
    return {};
}

result<void> replaceFile(int folder, std::string_view name, ByteView content, mode_t mode,
                         Existing existing) {
    auto file = ReplacementFile::create(folder, name);
    if (!file)
        return file.error();
    if (auto written = file->write(content); !written)
        return written;
    return file->commit(mode, existing);
}

result<void> replaceFile(const std::filesystem::path& path, ByteView content, mode_t mode,
                         Existing existing) {
    auto file = ReplacementFile::create(path);
    if (!file)
        return file.error();
    if (auto written = file->write(content); !written)
        return written;
    return file->commit(mode, existing);
}

}  // namespace kestrova::files
