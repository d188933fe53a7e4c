#include "platform/netext/StateRoot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "platform/netext/PreferencesError.hpp"

namespace kestrova::netext {
namespace {

constexpr std::string_view rootName = "kestrova-capture";
constexpr std::string_view lockName = "preferences.lock";

[[noreturn]] void failReadWrite() {
    throw PreferencesError(VPNError::configurationReadWriteFailed);
}

void randomBytes(std::uint8_t* into, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = ::getrandom(into + filled, size - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failReadWrite();
        filled += static_cast<std::size_t>(n);
    }
}

std::string hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

// A file name of one path component; anything else would let a name escape its folder.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string nameText(std::string_view name) {
    if (!isPlainName(name))
        failReadWrite();
    return std::string(name);
}

// Only a real directory of ours that no one else may enter or change is trusted with secrets.
bool isPrivateFolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

UniqueFd openFolderAt(int parent, const char* name) {
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Creates the folder when it is missing; a folder made here gets exactly 0700 whatever the umask.
void makeFolderAt(int parent, const char* name) {
    if (::mkdirat(parent, name, 0700) == 0) {
        UniqueFd made = openFolderAt(parent, name);
        if (!made || ::fchmod(made.get(), 0700) != 0)
            failReadWrite();
    } else if (errno != EEXIST) {
        failReadWrite();
    }
}

void syncFolder(int fd) {
    if (::fsync(fd) != 0 && errno != EINVAL)
        failReadWrite();
}

}  // namespace

std::filesystem::path stateRootPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return std::filesystem::path(state) / rootName;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "state" / rootName;
    }
    failReadWrite();
}

StateFolder StateFolder::openRoot() {
    const std::filesystem::path root = stateRootPath().lexically_normal();
    // Every missing component up to the root itself, made as the user's private folders. The
    // parents are not checked: they are the user's own locations, outside this layer.
    std::filesystem::path prefix = root.root_path();
    bool made = false;
    for (const auto& component : root.relative_path()) {
        prefix /= component;
        made = ::mkdir(prefix.c_str(), 0700) == 0;
        if (!made && errno != EEXIST)
            failReadWrite();
    }
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        failReadWrite();
    // A root made here under an unusual umask is set to 0700; one that existed is never changed.
    if (made && ::fchmod(fd.get(), 0700) != 0)
        failReadWrite();
    if (!isPrivateFolder(fd.get()))
        failReadWrite();
    return StateFolder(root, std::move(fd));
}

StateFolder StateFolder::subfolder(std::string_view name) const {
    const std::string leaf = nameText(name);
    makeFolderAt(fd_.get(), leaf.c_str());
    UniqueFd fd = openFolderAt(fd_.get(), leaf.c_str());
    if (!fd || !isPrivateFolder(fd.get()))
        failReadWrite();
    return StateFolder(path_ / leaf, std::move(fd));
}

FileRead StateFolder::readFile(std::string_view name, std::size_t limit) const {
    FileRead result;
    if (!isPlainName(name)) {
        result.status = FileRead::Status::refused;
        return result;
    }
    const std::string leaf(name);
    // Non-blocking so that a FIFO put in the folder cannot stall the reader.
    UniqueFd fd(::openat(fd_.get(), leaf.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        result.status = errno == ENOENT ? FileRead::Status::missing : FileRead::Status::refused;
        return result;
    }
    result.status = FileRead::Status::refused;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::uint64_t>(st.st_size) > limit) {
        return result;
    }
    std::string content;
    content.resize(limit + 1);
    std::size_t used = 0;
    // One byte more than the limit is asked for, so a file that grew meanwhile is caught too.
    while (used < content.size()) {
        ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return result;
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    if (used > limit)
        return result;
    content.resize(used);
    result.status = FileRead::Status::read;
    result.content = std::move(content);
    return result;
}

void StateFolder::writeFile(std::string_view name, std::string_view content, mode_t mode) const {
    AtomicFile file(*this, std::string(name), mode);
    file.write(ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    file.commit();
}

bool StateFolder::removeFile(std::string_view name) const {
    const std::string leaf = nameText(name);
    if (::unlinkat(fd_.get(), leaf.c_str(), 0) != 0) {
        if (errno == ENOENT)
            return false;
        failReadWrite();
    }
    syncFolder(fd_.get());
    return true;
}

std::vector<std::string> StateFolder::entries() const {
    // fdopendir takes the descriptor it is given, so it gets a copy of ours.
    int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        failReadWrite();
    DIR* folder = ::fdopendir(copy);
    if (folder == nullptr) {
        ::close(copy);
        failReadWrite();
    }
    ::rewinddir(folder);
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr)
            break;
        std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    const bool failed = errno != 0;
    ::closedir(folder);
    if (failed)
        failReadWrite();
    return names;
}

AtomicFile::AtomicFile(const StateFolder& folder, std::string name, mode_t mode)
    : folder_(folder), name_(nameText(name)) {
    std::array<std::uint8_t, 8> random{};
    randomBytes(random.data(), random.size());
    // A leading dot keeps the temporary file out of every listing of records.
    temporary_ = ".tmp-" + hex(random.data(), random.size());
    fd_ = UniqueFd(::openat(folder_.fd(), temporary_.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_)
        failReadWrite();
    if (::fchmod(fd_.get(), mode) != 0)
        failReadWrite();
}

AtomicFile::~AtomicFile() {
    if (!committed_) {
        fd_.close();
        ::unlinkat(folder_.fd(), temporary_.c_str(), 0);
    }
}

void AtomicFile::write(ByteView bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            failReadWrite();
        written += static_cast<std::size_t>(n);
    }
}

void AtomicFile::commit() {
    if (::fsync(fd_.get()) != 0)
        failReadWrite();
    fd_.close();
    if (::renameat(folder_.fd(), temporary_.c_str(), folder_.fd(), name_.c_str()) != 0) {
        failReadWrite();
    }
    committed_ = true;
    syncFolder(folder_.fd());
}

PreferencesLock::PreferencesLock(const StateFolder& root) {
    fd_ = UniqueFd(::openat(root.fd(), std::string(lockName).c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_)
        failReadWrite();
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        failReadWrite();
    }
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            failReadWrite();
    }
}

PreferencesLock::~PreferencesLock() {
    // Released explicitly: a child forked meanwhile may hold a copy of the descriptor, and the
    // lock belongs to the open file, not to this descriptor.
    if (fd_)
        ::flock(fd_.get(), LOCK_UN);
}

std::string newIdentifier() {
    std::array<std::uint8_t, 16> octets{};
    randomBytes(octets.data(), octets.size());
    octets[6] = static_cast<std::uint8_t>((octets[6] & 0x0F) | 0x40);
    octets[8] = static_cast<std::uint8_t>((octets[8] & 0x3F) | 0x80);
    const std::string digits = hex(octets.data(), octets.size());
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
           digits.substr(16, 4) + "-" + digits.substr(20);
}

bool isIdentifier(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace kestrova::netext
