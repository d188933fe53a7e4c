#include "lifecycle/Lifecycle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "base/CaptureIdentity.hpp"
#include "platform/netext/Diagnosis.hpp"

namespace kestrova {

namespace asio = boost::asio;

namespace {

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// By default asio makes every co_await of a cancelled coroutine throw. The lifecycle observes
// cancellation only where it decides to, so that a stop or a rollback under way runs to its end;
// the caller's own setting is put back afterwards.
template <typename T>
asio::awaitable<T> withOwnCancellationPoints(asio::awaitable<T> operation) {
    const bool previous = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    std::optional<T> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await std::move(operation));
    } catch (...) {
        // Held only until the caller's setting is back, then rethrown as it was.
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(previous);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

Status statusOf(const std::vector<Configuration>& configurations) {
    Status status;
    status.protocolVersion = CaptureIdentity::protocolVersion;
    status.configured = static_cast<std::int64_t>(configurations.size());
    for (const auto& configuration : configurations) {
        if (configuration.state == ConnectionState::connected)
            status.connected = true;
    }
    status.verifiedStopped = configurations.empty();
    return status;
}

std::string_view stateName(ConnectionState state) {
    switch (state) {
        case ConnectionState::disconnected:
            return "disconnected";
        case ConnectionState::connecting:
            return "connecting";
        case ConnectionState::connected:
            return "connected";
        case ConnectionState::disconnecting:
            return "disconnecting";
        case ConnectionState::unknown:
            break;
    }
    return "unknown";
}

bool matches(const Configuration& configuration, const std::optional<Uuid>& session) {
    return !session || configuration.session == *session;
}

// The new configuration must be the only owned one, still the session's and connected.
bool confirmsStart(const std::vector<Configuration>& listed, const Configuration& created) {
    if (listed.size() != 1)
        return false;
    const auto& only = listed.front();
    return only.id == created.id && only.session == created.session &&
           only.state == ConnectionState::connected;
}

}  // namespace

Lifecycle::Pause Lifecycle::defaultPause() {
    return []() -> asio::awaitable<void> {
        // A signal emitted before the timer exists would not reach it.
        if (cancelled(co_await asio::this_coro::cancellation_state))
            throwCancellation();
        asio::steady_timer timer(co_await asio::this_coro::executor, Limits::statePollPause);
        const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted)
            throwCancellation();
        if (error)
            throw boost::system::system_error(error);
    };
}

Lifecycle::Lifecycle(std::shared_ptr<ConfigurationStore> store, Limits::Seconds timeout,
                     Pause pause)
    : store_(std::move(store)), timeout_(timeout), pause_(std::move(pause)) {}

asio::awaitable<Status> Lifecycle::status() const {
    return withOwnCancellationPoints(runStatus());
}

asio::awaitable<Status> Lifecycle::start(StartParameters parameters) const {
    return withOwnCancellationPoints(runStart(std::move(parameters)));
}

asio::awaitable<Status> Lifecycle::stop(std::optional<Uuid> session) const {
    return withOwnCancellationPoints(runStop(session));
}

asio::awaitable<std::vector<Configuration>> Lifecycle::owned() const {
    std::vector<Configuration> listed;
    try {
        listed = co_await store_->load();
    } catch (...) {
        // The store's failures are of whatever type its platform throws (ConfigurationStore.hpp).
        // Whatever the platform said, the caller only learns that the system could not be
        // inspected.
        if (isProgramFault(std::current_exception()))
            throw;
        throw LifecycleError::inspectionFailed;
    }
    std::vector<Configuration> result;
    for (auto& configuration : listed) {
        if (configuration.isOwned())
            result.push_back(std::move(configuration));
    }
    co_return result;
}

asio::awaitable<void> Lifecycle::wait(Configuration configuration, ConnectionState state) const {
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        if (cancelled(co_await asio::this_coro::cancellation_state))
            throwCancellation();
        const ConnectionState polled = co_await store_->state(configuration);
        if (polled == state)
            co_return;
        // A start that has failed for good will not connect however long the wait: the time-out
        // is for an extension that is merely slow.
        if (state == ConnectionState::connected && polled == ConnectionState::disconnected &&
            co_await store_->startFailed(configuration)) {
            throw LifecycleError::startFailed;
        }
        // Tested only after a poll that did not match, so the last poll still counts.
        if (std::chrono::steady_clock::now() - begin >= timeout_) {
            diagnosis::note({"wait for the connection to be " + std::string(stateName(state)),
                             std::string(errorName(LifecycleError::timedOut)),
                             0,
                             {},
                             "still " + std::string(stateName(polled)) + " after the time-out"});
            throw LifecycleError::timedOut;
        }
        co_await pause_();
    }
}

asio::awaitable<Status> Lifecycle::runStatus() const {
    co_return statusOf(co_await owned());
}

asio::awaitable<Status> Lifecycle::runStop(std::optional<Uuid> session) const {
    std::vector<Configuration> targets;
    for (auto& configuration : co_await owned()) {
        if (matches(configuration, session))
            targets.push_back(std::move(configuration));
    }

    bool verified = true;
    for (const auto& target : targets) {
        const auto noted = diagnosis::current();
        try {
            // The extension may already be gone or may not answer; the stop below decides.
            co_await store_->quiesce(target);
        } catch (...) {
            // A failure of the store, of any type (ConfigurationStore.hpp).
            if (isProgramFault(std::current_exception()))
                throw;
            diagnosis::restore(noted);
        }
        try {
            co_await store_->stop(target);
            co_await wait(target, ConnectionState::disconnected);
        } catch (...) {
            // A failure of the store, of any type, or the wait's time-out or cancellation.
            if (isProgramFault(std::current_exception()))
                throw;
            verified = false;
        }
        try {
            co_await store_->remove(target);
        } catch (...) {
            // A failure of the store, of any type; it shows up in the second listing.
            if (isProgramFault(std::current_exception()))
                throw;
        }
    }

    const auto remaining = co_await owned();
    if (!verified)
        throw LifecycleError::stopUnverified;
    for (const auto& configuration : remaining) {
        if (matches(configuration, session))
            throw LifecycleError::stopUnverified;
    }
    co_return statusOf(remaining);
}

asio::awaitable<Status> Lifecycle::runStart(StartParameters parameters) const {
    co_await stop(std::nullopt);

    bool established = false;
    try {
        established = co_await establish(std::move(parameters));
    } catch (...) {
        // A failure of the store, of any type, or of the wait: the caller learns only whether
        // the rollback left the system clean.
        if (isProgramFault(std::current_exception()))
            throw;
    }
    if (established) {
        Status status;
        status.protocolVersion = CaptureIdentity::protocolVersion;
        status.configured = 1;
        status.connected = true;
        status.verifiedStopped = false;
        co_return status;
    }
    const LifecycleError failure = co_await rollBack();
    throw failure;
}

// Steps after the initial clearing; false or a throw means the start has to be rolled back.
asio::awaitable<bool> Lifecycle::establish(StartParameters parameters) const {
    if (cancelled(co_await asio::this_coro::cancellation_state))
        co_return false;

    const Configuration created = co_await store_->create(parameters);
    if (!created.isOwned() || created.session != parameters.session)
        co_return false;

    co_await store_->start(created);
    co_await wait(created, ConnectionState::connected);

    // Someone else may have added or changed configurations meanwhile.
    co_return confirmsStart(co_await owned(), created);
}

// Stops everything in a task of its own, so that a cancellation of the caller cannot cut the
// clean-up short. The empty cancellation slot keeps co_spawn from connecting the task to the
// caller's cancellation; the caller still waits for it before failing, which also keeps this
// object alive for the task.
//
// The task is handed over as an awaitable, not as a function object: g++ 12 destroys a
// function object's captures once too often when it passes through use_awaitable.
asio::awaitable<LifecycleError> Lifecycle::rollBack() const {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<Status> stopped;
    try {
        stopped = co_await asio::co_spawn(
            executor, stop(std::nullopt),
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    } catch (LifecycleError) {
        // The stop absorbs the store's failures and reports only what it could not verify.
    }
    co_return stopped && stopped->verifiedStopped ? LifecycleError::startFailed
                                                  : LifecycleError::stopUnverified;
}

}  // namespace kestrova
