#include "platform/netext/StateRoot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/Limits.hpp"
#include "platform/Files.hpp"
#include "platform/SystemCall.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/netext/PreferencesError.hpp"

namespace kestrova::netext {
namespace {

constexpr std::string_view rootName = "kestrova-capture";
constexpr std::string_view lockName = "preferences.lock";

[[noreturn]] void failReadWrite() {
    throw PreferencesError(VPNError::configurationReadWriteFailed);
}

// The same, with what the diagnostics should know of it.
[[noreturn]] void failReadWrite(std::string step, const std::filesystem::path& path, int number,
                                std::string detail = {}) {
    diagnosis::note({std::move(step),
                     std::string(diagnosis::errorName(VPNError::configurationReadWriteFailed)),
                     number, path.string(), std::move(detail)});
    failReadWrite();
}

// What a folder is, for the diagnostics: "a folder, mode 0755, owner 1000".
std::string shapeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return "cannot be examined: " + diagnosis::errnoText(errno);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(S_ISDIR(st.st_mode) ? "a folder" : "not a folder") + ", mode " + mode +
           ", owner " + std::to_string(st.st_uid);
}

void randomBytes(std::uint8_t* into, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::getrandom(into + filled, size - filled, 0); });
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
void makeFolderAt(int parent, const char* name, const std::filesystem::path& path) {
    if (::mkdirat(parent, name, 0700) == 0) {
        UniqueFd made = openFolderAt(parent, name);
        if (!made || ::fchmod(made.get(), 0700) != 0)
            failReadWrite("make a folder of the preferences", path, errno);
    } else if (errno != EEXIST) {
        failReadWrite("make a folder of the preferences", path, errno);
    }
}

void syncFolder(int fd, const std::filesystem::path& path) {
    if (const auto done = files::syncFolder(fd); !done)
        failReadWrite("flush a folder of the preferences", path, done.error().value());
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
    failReadWrite("find the state root", {}, 0,
                  "neither XDG_STATE_HOME nor HOME is an absolute path");
}

namespace {

// A folder on the way to a private folder that nobody but root and this user can change: owned by
// one of them, and writable by group or others only with the sticky bit, which keeps each entry
// to its owner. Any other folder on the way lets its owner (or its writers) put a folder of their
// own in place of the next one at any moment.
bool onlyOursToChange(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

std::string shapeOf(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(S_ISDIR(st.st_mode)   ? "a folder"
                       : S_ISLNK(st.st_mode) ? "a link"
                                             : "a file") +
           ", mode " + mode + ", owner " + std::to_string(st.st_uid);
}

// Symbolic links followed on the way, as the kernel bounds them.
constexpr int linksMax = 40;

// Opens the parent folder of `path` (absolute and normal) one component at a time from "/",
// checking each folder, and each symbolic link on the way, as onlyOursToChange; components that
// are missing are made 0700 when `create`. A link's target is followed from the link's own
// folder, checked the same way. Throws PreferencesError(configurationReadWriteFailed).
UniqueFd openCheckedParent(const std::filesystem::path& path, bool create, std::string_view step,
                           std::string_view makeStep) {
    std::vector<std::string> pending;
    for (const auto& component : path.parent_path().relative_path())
        pending.push_back(component.string());
    std::reverse(pending.begin(), pending.end());

    const auto checked = [&](const UniqueFd& fd, const std::filesystem::path& where) {
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0)
            failReadWrite(std::string(step), where, errno);
        if (!S_ISDIR(st.st_mode) || !onlyOursToChange(st)) {
            failReadWrite(std::string(step), where, 0,
                          "a folder on the way that another user could change: " + shapeOf(st));
        }
    };
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    checked(current, "/");
    std::filesystem::path reached = "/";
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        const std::filesystem::path where = reached / name;
        struct stat st {};
        if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !create)
                failReadWrite(std::string(create ? makeStep : step), where, errno);
            if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                failReadWrite(std::string(makeStep), where, errno);
            if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                failReadWrite(std::string(step), where, errno);
        }
        if (S_ISLNK(st.st_mode)) {
            // A link's own mode means nothing; only its owner (and its folder's writers, checked
            // already) can change it.
            if (++links > linksMax || (st.st_uid != 0 && st.st_uid != ::geteuid())) {
                failReadWrite(std::string(step), where, links > linksMax ? ELOOP : 0,
                              "a link on the way that another user could change: " + shapeOf(st));
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t n =
                ::readlinkat(current.get(), name.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
                failReadWrite(std::string(step), where, n < 0 ? errno : ENAMETOOLONG);
            target.resize(static_cast<std::size_t>(n));
            const std::filesystem::path link(target);
            std::vector<std::string> components;
            for (const auto& component : link.relative_path())
                components.push_back(component.string());
            pending.insert(pending.end(), components.rbegin(), components.rend());
            if (link.is_absolute()) {
                current = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                checked(current, "/");
                reached = "/";
            }
            continue;
        }
        UniqueFd next(
            ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        checked(next, where);
        current = std::move(next);
        reached = name == ".." ? reached.parent_path() : where;
    }
    return current;
}

// The last component of `path`, opened in its checked parent: made 0700 when missing (and set to
// exactly that whatever the umask), then required to be a private folder of this user.
StateFolder openPrivateAt(const std::filesystem::path& path, bool createParents,
                          std::string_view step, std::string_view makeStep) {
    // A path the system calls could not take as a whole is refused as they would refuse it, so
    // that a state root works the same however it is reached.
    if (path.native().size() >= PATH_MAX)
        failReadWrite(std::string(makeStep), path, ENAMETOOLONG);
    const UniqueFd parent = openCheckedParent(path, createParents, step, makeStep);
    const std::string leaf = path.filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..")
        failReadWrite(std::string(step), path, EINVAL);
    const bool made = ::mkdirat(parent.get(), leaf.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        failReadWrite(std::string(makeStep), path, errno);
    UniqueFd fd = openFolderAt(parent.get(), leaf.c_str());
    if (!fd)
        failReadWrite(std::string(step), path, errno);
    // One made here under an unusual umask is set to 0700; one that existed is never changed.
    if (made && ::fchmod(fd.get(), 0700) != 0)
        failReadWrite(std::string(step), path, errno);
    if (!isPrivateFolder(fd.get()))
        failReadWrite(std::string(step), path, 0, "not private: " + shapeOf(fd.get()));
    return StateFolder::adopt(path, std::move(fd));
}

}  // namespace

StateFolder StateFolder::adopt(std::filesystem::path path, UniqueFd fd) {
    return StateFolder(std::move(path), std::move(fd));
}

StateFolder StateFolder::openRoot() {
    // Every missing component up to the root itself is made as the user's private folder; every
    // folder on the way must be one that only root or the user can change.
    return openPrivateAt(stateRootPath().lexically_normal(), true, "open the state root",
                         "make the state root");
}

StateFolder StateFolder::openPrivate(const std::filesystem::path& path) {
    return openPrivateAt(path.lexically_normal(), false, "open a private folder",
                         "make a private folder");
}

StateFolder StateFolder::subfolder(std::string_view name) const {
    const std::string leaf = nameText(name);
    makeFolderAt(fd_.get(), leaf.c_str(), path_ / leaf);
    UniqueFd fd = openFolderAt(fd_.get(), leaf.c_str());
    if (!fd)
        failReadWrite("open a folder of the preferences", path_ / leaf, errno);
    if (!isPrivateFolder(fd.get())) {
        failReadWrite("open a folder of the preferences", path_ / leaf, 0,
                      "not private: " + shapeOf(fd.get()));
    }
    return StateFolder(path_ / leaf, std::move(fd));
}

FileRead StateFolder::readFile(std::string_view name, std::size_t limit) const {
    FileRead result;
    if (!isPlainName(name)) {
        result.status = FileRead::Status::refused;
        return result;
    }
    auto content = files::readFile(fd_.get(), std::string(name), limit,
                                   {.noFollow = true, .ownedByUser = true});
    if (!content) {
        result.status = content.error() == boost::system::errc::no_such_file_or_directory
                            ? FileRead::Status::missing
                            : FileRead::Status::refused;
        return result;
    }
    result.status = FileRead::Status::read;
    result.content.assign(textOf(*content));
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
        failReadWrite("remove a file of the preferences", path_ / leaf, errno);
    }
    syncFolder(fd_.get(), path_);
    return true;
}

std::vector<std::string> StateFolder::entries() const {
    // fdopendir takes the descriptor it is given, so it gets a copy of ours.
    int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        failReadWrite("list a folder of the preferences", path_, errno);
    DIR* folder = ::fdopendir(copy);
    if (folder == nullptr) {
        const int number = errno;
        ::close(copy);
        failReadWrite("list a folder of the preferences", path_, number);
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
    const int failed = errno;
    ::closedir(folder);
    if (failed != 0)
        failReadWrite("list a folder of the preferences", path_, failed);
    return names;
}

AtomicFile::AtomicFile(const StateFolder& folder, std::string name, mode_t mode)
    : folder_(folder), name_(nameText(name)), mode_(mode) {
    auto file = files::ReplacementFile::create(folder_.fd(), name_);
    if (!file)
        failReadWrite("write a file of the preferences", folder_.path() / name_,
                      file.error().value());
    file_.emplace(std::move(*file));
}

int AtomicFile::fd() const {
    return file_->fd();
}

void AtomicFile::write(ByteView bytes) {
    if (auto written = file_->write(bytes); !written) {
        failReadWrite("write a file of the preferences", folder_.path() / name_,
                      written.error().value());
    }
}

void AtomicFile::commit() {
    const auto done = file_->commit(mode_);
    if (done)
        return;
    // Once renamed, only the flush of the folder is left to fail.
    if (file_->committed())
        failReadWrite("flush a folder of the preferences", folder_.path(), done.error().value());
    failReadWrite("write a file of the preferences", folder_.path() / name_, done.error().value());
}

UniqueFd PreferencesLock::openLockFile(const StateFolder& root) {
    const auto path = root.path() / lockName;
    UniqueFd fd(::openat(root.fd(), std::string(lockName).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        failReadWrite("open the preferences' lock", path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        failReadWrite("open the preferences' lock", path, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        failReadWrite("open the preferences' lock", path, 0, "not a file of this user");
    return fd;
}

PreferencesLock::PreferencesLock(const StateFolder& root) : fd_(openLockFile(root)) {
    if (retryOnInterrupt([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0)
        failReadWrite("take the preferences' lock", root.path() / lockName, errno);
}

boost::asio::awaitable<PreferencesLock> PreferencesLock::acquire(const StateFolder& root) {
    namespace asio = boost::asio;
    UniqueFd fd = openLockFile(root);
    const auto begin = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
            co_return PreferencesLock(std::move(fd));
        const int number = errno;
        const Limits::Seconds waited = std::chrono::steady_clock::now() - begin;
        if (number != EWOULDBLOCK || !(waited < Limits::preferencesLockTimeout)) {
            std::string detail;
            struct stat st {};
            if (number == EWOULDBLOCK && ::fstat(fd.get(), &st) == 0) {
                for (const pid_t holder : diagnosis::flockHolders(st.st_dev, st.st_ino))
                    detail += (detail.empty() ? "held by process " : ", ") + std::to_string(holder);
            }
            failReadWrite("take the preferences' lock", root.path() / lockName, number, detail);
        }
        timer.expires_after(Limits::preferencesLockRetry);
        const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error)
            failReadWrite("take the preferences' lock", root.path() / lockName, ECANCELED);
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
