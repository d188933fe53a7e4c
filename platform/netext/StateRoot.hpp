#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/Bytes.hpp"
#include "platform/Files.hpp"
#include "platform/UniqueFd.hpp"

// The private folder in which the network-extension layer keeps the records it stores: the
// configurations, the state of their connections and the extensions' control sockets. Only its
// user may see into it. The installed extension is not among them: a file its user can write
// could be swapped after it was verified (sysext/InstalledExtension.hpp).
namespace kestrova::netext {

// $XDG_STATE_HOME/kestrova-capture when that variable holds an absolute path, else
// $HOME/.local/state/kestrova-capture. Throws PreferencesError(configurationReadWriteFailed)
// when neither gives an absolute path.
std::filesystem::path stateRootPath();

// What a bounded read of one file found.
struct FileRead {
    enum class Status {
        read,     // `content` holds the whole file
        missing,  // no file of that name
        refused,  // not a regular file of ours, larger than the limit, or unreadable
    };
    Status status = Status::missing;
    std::string content;
};

// A folder of the state root, held open: every file in it is reached through the checked folder,
// never through a path looked up again. A folder is accepted only when it is a real directory
// (not a symbolic link) of the effective user with mode exactly 0700.
class StateFolder {
  public:
    // The state root, created (with any missing parent, 0700) when it does not exist. Every
    // folder on the way to it, and every symbolic link followed there, must be one that only root
    // or the user can change: owned by one of them, and writable by group or others only with the
    // sticky bit. Throws PreferencesError(configurationReadWriteFailed) when it is refused or
    // cannot be made.
    static StateFolder openRoot();

    // A private folder at an absolute path outside the state root, created 0700 when missing
    // (its parent must exist), checked like the root, the folders on the way included. Throws
    // likewise.
    static StateFolder openPrivate(const std::filesystem::path& path);

    // Takes over a folder already opened and checked.
    static StateFolder adopt(std::filesystem::path path, UniqueFd fd);

    // A folder inside this one, created 0700 when missing, checked like the root. Throws likewise.
    StateFolder subfolder(std::string_view name) const;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // At most `limit` bytes of a regular file of ours, opened without following a symbolic link.
    FileRead readFile(std::string_view name, std::size_t limit) const;

    // Replaces the file so that a reader sees the old content or the new, never a mix, and a crash
    // never leaves a torn file: written to a temporary file in this folder, flushed, given `mode`,
    // renamed into place, and the folder flushed. Throws
    // PreferencesError(configurationReadWriteFailed).
    void writeFile(std::string_view name, std::string_view content, mode_t mode = 0600) const;

    // True when a file of that name was there and is gone now; false when there was none. Throws
    // PreferencesError(configurationReadWriteFailed) when it cannot be removed.
    bool removeFile(std::string_view name) const;

    // The names of the entries of the folder, without "." and "..", in no particular order.
    std::vector<std::string> entries() const;

  private:
    StateFolder(std::filesystem::path path, UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    UniqueFd fd_;
};

// A new file that takes the place of `name` in `folder` only when committed; until then it sits
// under a temporary name and is removed if it is dropped.
class AtomicFile {
  public:
    // Throws PreferencesError(configurationReadWriteFailed) when no temporary file can be made.
    AtomicFile(const StateFolder& folder, std::string name, mode_t mode);
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Open for reading too, so that what was written can be checked before it is committed.
    int fd() const;
    // Throws PreferencesError(configurationReadWriteFailed).
    void write(ByteView bytes);
    // Gives the file its mode, flushes it, renames it over `name` and flushes the folder. Throws
    // likewise.
    void commit();

  private:
    const StateFolder& folder_;
    std::string name_;
    mode_t mode_;
    std::optional<files::ReplacementFile> file_;
};

// Serialises every change of the stored configurations and connection states among all processes
// of the user: an exclusive flock on a file in the state root, held for the life of the object.
class PreferencesLock {
  public:
    // Waits for the lock, blocking the calling thread for as long as it takes; for threads that
    // have nothing else to do meanwhile. Throws PreferencesError(configurationReadWriteFailed).
    explicit PreferencesLock(const StateFolder& root);

    // Takes the lock without blocking the caller's executor: tries at once, then again every
    // Limits::preferencesLockRetry on a timer of that executor, and gives up with
    // PreferencesError(configurationReadWriteFailed) once Limits::preferencesLockTimeout has
    // passed, so that a holder that never lets go ends the caller's operation rather than
    // stalling it. `root` must outlive the returned awaitable.
    static boost::asio::awaitable<PreferencesLock> acquire(const StateFolder& root);

    ~PreferencesLock();
    PreferencesLock(PreferencesLock&&) noexcept = default;
    PreferencesLock& operator=(PreferencesLock&&) = delete;
    PreferencesLock(const PreferencesLock&) = delete;
    PreferencesLock& operator=(const PreferencesLock&) = delete;

  private:
    explicit PreferencesLock(UniqueFd fd) : fd_(std::move(fd)) {}
    static UniqueFd openLockFile(const StateFolder& root);

    UniqueFd fd_;
};

// A fresh random identifier (a version-4 UUID in lower-case text) for a configuration.
std::string newIdentifier();
// The form newIdentifier gives: 36 characters 8-4-4-4-12, lower-case hexadecimal digits.
bool isIdentifier(std::string_view text);

}  // namespace kestrova::netext
