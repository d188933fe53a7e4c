#include "helper/OperationLock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "base/Errors.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/netext/OperationLockPlace.hpp"

namespace kestrova {

namespace {

// What a file is, for the diagnostics: "a folder, mode 0755, owner 1000".
std::string shapeOf(const struct stat& status) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    const char* kind = S_ISDIR(status.st_mode)   ? "a folder"
                       : S_ISREG(status.st_mode) ? "a file"
                       : S_ISLNK(status.st_mode) ? "a symbolic link"
                                                 : "another kind of file";
    return std::string(kind) + ", mode " + mode + ", owner " + std::to_string(status.st_uid) +
           (status.st_nlink > 1 && !S_ISDIR(status.st_mode)
                ? ", " + std::to_string(status.st_nlink) + " links"
                : "");
}

[[noreturn]] void refuse(const std::string& path, int number, std::string detail = {}) {
    diagnosis::note({"open the operation lock", std::string(errorName(RequestError::invalid)),
                     number, path, std::move(detail)});
    throw RequestError::invalid;
}

UniqueFd openChecked(const std::filesystem::path& base) {
    const uid_t uid = ::getuid();
    const std::string directory =
        (base / ("kestrova-capture-control-" + std::to_string(uid))).string();

    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        refuse(directory, errno);

    // lstat, so that a link planted at the path is rejected rather than
    // followed; an existing folder with other owner or bits is refused, not
    // repaired, since whoever made it may still have it open.
    struct stat folder {};
    if (::lstat(directory.c_str(), &folder) != 0)
        refuse(directory, errno);
    if (folder.st_uid != uid || !S_ISDIR(folder.st_mode) || (folder.st_mode & 0777) != 0700) {
        refuse(directory, 0, shapeOf(folder) + "; a folder of this user with mode 0700 is needed");
    }

    // O_NOFOLLOW: a symbolic link in place of the file would let the lock
    // stand on whatever it points to; fstat below would only see the target.
    const std::string file = directory + "/operation.lock";
    UniqueFd fd{::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (!fd)
        refuse(file, errno);

    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        refuse(file, errno);  // fd closes on the way out
    if (opened.st_uid != uid || opened.st_nlink != 1 || !S_ISREG(opened.st_mode) ||
        (opened.st_mode & 0777) != 0600) {
        refuse(file, 0, shapeOf(opened) + "; a file of this user with mode 0600 is needed");
    }
    return fd;
}

}  // namespace

std::filesystem::path OperationLock::deliverableBase(uid_t uid,
                                                     const std::filesystem::path& runtimeRoot) {
    return operationLockBase(uid, runtimeRoot);
}

OperationLock::Pause OperationLock::defaultPause() {
    return []() -> boost::asio::awaitable<void> {
        namespace asio = boost::asio;
        asio::steady_timer timer(co_await asio::this_coro::executor, Limits::operationLockRetry);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec)
            throwCancellation();
    };
}

OperationLock::OperationLock() : OperationLock(deliverableBase(::getuid())) {}

OperationLock::OperationLock(const std::filesystem::path& base, Pause pause)
    : fd_(openChecked(base)), pause_(std::move(pause)) {}

void OperationLock::noteNotAcquired(int number) const {
    if (!diagnosis::enabled())
        return;
    std::string detail;
    struct stat file {};
    if (::fstat(fd_.get(), &file) == 0) {
        for (const pid_t holder : diagnosis::flockHolders(file.st_dev, file.st_ino))
            detail += (detail.empty() ? "held by process " : ", ") + std::to_string(holder);
    }
    std::error_code unknown;
    const auto path =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_.get()), unknown);
    diagnosis::note({"take the operation lock", std::string(errorName(LifecycleError::timedOut)),
                     number, path.string(), detail});
}

boost::asio::awaitable<void> OperationLock::acquire(Limits::Seconds timeout) {
    namespace asio = boost::asio;
    const auto start = std::chrono::steady_clock::now();
    attempts_ = 0;
    for (;;) {
        ++attempts_;
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0)
            co_return;
        const int number = errno;
        if (number != EWOULDBLOCK) {
            noteNotAcquired(number);
            throw LifecycleError::timedOut;
        }
        // Compared in floating point, so that any timeout (zero, negative,
        // NaN, infinite) is well defined: only "less than" retries.
        const Limits::Seconds elapsed = std::chrono::steady_clock::now() - start;
        if (!(elapsed < timeout)) {
            noteNotAcquired(number);
            throw LifecycleError::timedOut;
        }

        // A cancellation that arrived while no pause was pending is not lost.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            throwCancellation();
        }
        co_await pause_();
    }
}

void OperationLock::release() noexcept {
    ::flock(fd_.get(), LOCK_UN);
}

}  // namespace kestrova
