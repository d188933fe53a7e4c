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
#include <string>

#include "lifecycle/Errors.hpp"

namespace kestrova {

namespace {

constexpr const char* deliverableBase = "/private/tmp";

UniqueFd openChecked(const std::filesystem::path& base) {
    const uid_t uid = ::getuid();
    const std::string directory =
        (base / ("kestrova-capture-control-" + std::to_string(uid))).string();

    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        throw RequestError::invalid;

    // lstat, so that a link planted at the path is rejected rather than
    // followed; an existing folder with other owner or bits is refused, not
    // repaired, since whoever made it may still have it open.
    struct stat folder {};
    if (::lstat(directory.c_str(), &folder) != 0)
        throw RequestError::invalid;
    if (folder.st_uid != uid || !S_ISDIR(folder.st_mode) || (folder.st_mode & 0777) != 0700) {
        throw RequestError::invalid;
    }

    // O_NOFOLLOW: a symbolic link in place of the file would let the lock
    // stand on whatever it points to; fstat below would only see the target.
    const std::string file = directory + "/operation.lock";
    UniqueFd fd{::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (!fd)
        throw RequestError::invalid;

    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_uid != uid || opened.st_nlink != 1 ||
        !S_ISREG(opened.st_mode) || (opened.st_mode & 0777) != 0600) {
        throw RequestError::invalid;  // fd closes on the way out
    }
    return fd;
}

}  // namespace

OperationLock::OperationLock() : OperationLock(std::filesystem::path(deliverableBase)) {}

OperationLock::OperationLock(const std::filesystem::path& base) : fd_(openChecked(base)) {}

boost::asio::awaitable<void> OperationLock::acquire(Limits::Seconds timeout) {
    namespace asio = boost::asio;
    const auto start = std::chrono::steady_clock::now();
    attempts_ = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        ++attempts_;
        if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0)
            co_return;
        if (errno != EWOULDBLOCK)
            throw LifecycleError::timedOut;
        // Compared in floating point, so that any timeout (zero, negative,
        // NaN, infinite) is well defined: only "less than" retries.
        const Limits::Seconds elapsed = std::chrono::steady_clock::now() - start;
        if (!(elapsed < timeout))
            throw LifecycleError::timedOut;

        // A cancellation that arrived while no sleep was pending is not lost.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
            throw CancellationError{};
        }
        timer.expires_after(Limits::operationLockRetry);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec)
            throw CancellationError{};
    }
}

void OperationLock::release() noexcept {
    ::flock(fd_.get(), LOCK_UN);
}

}  // namespace kestrova
