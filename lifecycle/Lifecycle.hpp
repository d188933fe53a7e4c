#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/Errors.hpp"
#include "base/StartParameters.hpp"
#include "base/Uuid.hpp"
#include "lifecycle/Configuration.hpp"
#include "lifecycle/ConfigurationStore.hpp"
#include "lifecycle/Limits.hpp"
#include "lifecycle/Status.hpp"

namespace kestrova {

// Status, start and stop of capture sessions, composed from the store's primitive operations.
// Holds no state of its own: what exists is read from the store each time. All operations run
// on the caller's executor; overlapping calls are not guarded against.
//
// Cancellation (asio's per-coroutine cancellation state) is observed only before each poll of a
// connection state, inside the default pause, and once in start() after its initial stop; it
// surfaces as the cancellation (Errors.hpp). Everywhere else a cancelled caller keeps running, so
// that a stop or rollback that has begun is carried to its end.
class Lifecycle {
  public:
    // Runs between two polls of a connection state; may throw.
    using Pause = std::function<boost::asio::awaitable<void>()>;

    // Suspends for Limits::statePollPause on a timer of the current executor; throws
    // the cancellation (Errors.hpp) when the calling coroutine is, or gets, cancelled.
    static Pause defaultPause();

    Lifecycle(std::shared_ptr<ConfigurationStore> store, Limits::Seconds timeout,
              Pause pause = defaultPause());

    // Fails with LifecycleError::inspectionFailed when the store cannot list its configurations.
    boost::asio::awaitable<Status> status() const;

    // Clears every owned configuration, then creates, starts and waits for the session's own.
    // The clearing's error passes through unchanged; any later failure rolls everything back and
    // gives LifecycleError::startFailed (nothing left) or LifecycleError::stopUnverified.
    boost::asio::awaitable<Status> start(StartParameters parameters) const;

    // Quiesces, stops and removes the owned configurations of the session (all when absent) and
    // reports what remains. Fails with LifecycleError::inspectionFailed when a listing fails, and
    // with LifecycleError::stopUnverified, after handling every target, when a stop could not be
    // confirmed or a matching configuration remains.
    boost::asio::awaitable<Status> stop(std::optional<Uuid> session) const;

  private:
    boost::asio::awaitable<std::vector<Configuration>> owned() const;
    // Returns once the configuration's state is `state`; LifecycleError::timedOut when `timeout`
    // passed without it. Polls at least once, also with a time-out of 0. A wait for connected
    // that finds the connection disconnected with a failed start recorded (the store's
    // startFailed) ends at once with LifecycleError::startFailed: nothing will connect it now.
    boost::asio::awaitable<void> wait(Configuration configuration, ConnectionState state) const;

    boost::asio::awaitable<Status> runStatus() const;
    boost::asio::awaitable<Status> runStart(StartParameters parameters) const;
    boost::asio::awaitable<Status> runStop(std::optional<Uuid> session) const;
    boost::asio::awaitable<bool> establish(StartParameters parameters) const;
    boost::asio::awaitable<LifecycleError> rollBack() const;

    std::shared_ptr<ConfigurationStore> store_;
    Limits::Seconds timeout_;
    Pause pause_;
};

}  // namespace kestrova
