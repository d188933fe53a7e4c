#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>

#include "helper/Limits.hpp"
#include "platform/UniqueFd.hpp"

namespace kestrova {

// Serialises the helper runs of one user across processes: an advisory
// exclusive flock on "<base>/kestrova-capture-control-<uid>/operation.lock".
// The folder and the file are private to the user and are checked, never
// repaired; they persist between runs.
class OperationLock {
  public:
    // Runs between two attempts; may throw, which ends the acquire() with that exception.
    using Pause = std::function<boost::asio::awaitable<void>()>;

    // Suspends for Limits::operationLockRetry on a timer of the current executor; throws the
    // cancellation (Errors.hpp) when the timer's wait is cancelled.
    static Pause defaultPause();

    // The lock of the deliverable, under deliverableBase().
    OperationLock();

    // Where the deliverable's lock folder lies for the real user `uid`
    // (operationLockBase).
    static std::filesystem::path deliverableBase(
        uid_t uid, const std::filesystem::path& runtimeRoot = "/run/user");
    // The same lock under another base folder in place of /private/tmp; for
    // tests, which must not share the machine's lock, and which may pause in
    // their own way between attempts.
    explicit OperationLock(const std::filesystem::path& base, Pause pause = defaultPause());

    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

    // Returns once this process holds the lock. Tries at once, then after
    // each pause (the default one: Limits::operationLockRetry) until `timeout`
    // has passed on the monotonic clock; pauses on the caller's executor,
    // never blocking it. Throws LifecycleError::timedOut when the time is up
    // or flock fails otherwise, the cancellation (Errors.hpp) when the caller is
    // cancelled before a pause or during one. The object must outlive the
    // returned awaitable.
    boost::asio::awaitable<void> acquire(Limits::Seconds timeout);

    // Gives the lock up; harmless when it is not held.
    void release() noexcept;

    // How often the most recent acquire() tried the lock, for diagnosis.
    std::size_t attempts() const noexcept { return attempts_; }

  private:
    // For the diagnostics: the lock not taken, with flock's errno and whoever holds it.
    void noteNotAcquired(int number) const;

    UniqueFd fd_;
    Pause pause_;
    std::size_t attempts_ = 0;
};

}  // namespace kestrova
