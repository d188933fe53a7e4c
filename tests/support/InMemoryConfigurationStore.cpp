#include "tests/support/InMemoryConfigurationStore.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "lifecycle/StartupPhase.hpp"

namespace kestrova::testing {

namespace asio = boost::asio;

namespace {

// The platform answers later, never inside the call.
asio::awaitable<void> platformTurn() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

// Runs the test's hook when a call ends, whichever way it ends.
class CallEnd {
  public:
    CallEnd(const std::function<void(const InMemoryConfigurationStore::Call&)>& hook,
            InMemoryConfigurationStore::Call call)
        : hook_(hook), call_(call) {}
    ~CallEnd() {
        if (hook_)
            hook_(call_);
    }
    CallEnd(const CallEnd&) = delete;
    CallEnd& operator=(const CallEnd&) = delete;

  private:
    const std::function<void(const InMemoryConfigurationStore::Call&)>& hook_;
    InMemoryConfigurationStore::Call call_;
};

Configuration InMemoryConfigurationStore::add(Uuid session, ConnectionState state) {
    Configuration configuration{Uuid::random(), std::string(CaptureIdentity::owner),
                                std::string(CaptureIdentity::provider), session, state};
    add(configuration);
    return configuration;
}

void InMemoryConfigurationStore::add(Configuration configuration) {
    entries_.push_back(Entry{std::move(configuration), {}, std::nullopt});
}

void InMemoryConfigurationStore::erase(Uuid configuration) {
    std::erase_if(entries_,
                  [&](const Entry& entry) { return entry.configuration.id == configuration; });
}

void InMemoryConfigurationStore::setState(Uuid configuration, ConnectionState state) {
    if (auto* entry = find(configuration)) {
        entry->configuration.state = state;
        entry->pending.clear();
    }
}

void InMemoryConfigurationStore::setSession(Uuid configuration, Uuid session) {
    if (auto* entry = find(configuration))
        entry->configuration.session = session;
}

void InMemoryConfigurationStore::queueStates(Uuid configuration, Script states) {
    if (auto* entry = find(configuration))
        entry->pending = std::move(states);
}

void InMemoryConfigurationStore::stopScriptFor(Uuid configuration, Script states) {
    if (auto* entry = find(configuration))
        entry->stopScript = std::move(states);
}

void InMemoryConfigurationStore::fail(Failure failure) {
    failures_.push_back(std::move(failure));
}

std::vector<Configuration> InMemoryConfigurationStore::configurations() const {
    std::vector<Configuration> result;
    for (const auto& entry : entries_)
        result.push_back(entry.configuration);
    return result;
}

std::vector<InMemoryConfigurationStore::Operation> InMemoryConfigurationStore::operationsOn(
    Uuid configuration) const {
    std::vector<Operation> result;
    for (const auto& call : calls_) {
        if (call.configuration == configuration)
            result.push_back(call.operation);
    }
    return result;
}

std::size_t InMemoryConfigurationStore::count(Operation operation) const {
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(),
                      [&](const Call& call) { return call.operation == operation; }));
}

InMemoryConfigurationStore::Entry* InMemoryConfigurationStore::find(const Uuid& id) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& entry) { return entry.configuration.id == id; });
    return it == entries_.end() ? nullptr : &*it;
}

InMemoryConfigurationStore::Entry& InMemoryConfigurationStore::checked(
    const Configuration& configuration) {
    if (configuration.owner != CaptureIdentity::owner ||
        configuration.provider != CaptureIdentity::provider) {
        throw LifecycleError::inspectionFailed;
    }
    auto* entry = find(configuration.id);
    if (!entry || !entry->configuration.isOwned())
        throw LifecycleError::inspectionFailed;
    return *entry;
}

void InMemoryConfigurationStore::log(Operation operation, const Uuid& configuration) {
    calls_.push_back(Call{operation, configuration});
}

void InMemoryConfigurationStore::strike(Step step, const Uuid& configuration) {
    for (auto& failure : failures_) {
        if (failure.step != step)
            continue;
        if (failure.configuration && *failure.configuration != configuration)
            continue;
        if (failure.skip > 0) {
            --failure.skip;
            continue;
        }
        if (failure.times) {
            if (*failure.times == 0)
                continue;
            --*failure.times;
        }
        if (failure.error)
            std::rethrow_exception(failure.error);
        if (step == Step::quiesce)
            throw LifecycleError::stopUnverified;
        throw PlatformError{};
    }
}

asio::awaitable<std::vector<Configuration>> InMemoryConfigurationStore::load() {
    co_await platformTurn();
    log(Operation::load, Uuid{});
    CallEnd end(onCall, calls_.back());
    emit(StartupPhase::preferencesLoading);
    strike(Step::load, Uuid{});
    emit(StartupPhase::preferencesLoaded);
    co_return configurations();
}

asio::awaitable<Configuration> InMemoryConfigurationStore::create(StartParameters parameters) {
    co_await platformTurn();
    const Configuration configuration{Uuid::random(), std::string(CaptureIdentity::owner),
                                      std::string(CaptureIdentity::provider), parameters.session,
                                      ConnectionState::disconnected};
    log(Operation::create, configuration.id);
    CallEnd end(onCall, calls_.back());
    emit(StartupPhase::preferencesSaving);
    strike(Step::save, configuration.id);
    add(configuration);
    emit(StartupPhase::preferencesSaved);
    // A failed reload leaves the saved configuration in place, as on the platform.
    strike(Step::reload, configuration.id);
    emit(StartupPhase::preferencesReloaded);
    co_return alterCreated ? alterCreated(configuration) : configuration;
}

asio::awaitable<void> InMemoryConfigurationStore::start(Configuration configuration) {
    co_await platformTurn();
    log(Operation::start, configuration.id);
    CallEnd end(onCall, calls_.back());
    auto& entry = checked(configuration);
    emit(StartupPhase::nativeConnecting);
    strike(Step::start, configuration.id);
    entry.pending = startScript;
}

asio::awaitable<void> InMemoryConfigurationStore::quiesce(Configuration configuration) {
    co_await platformTurn();
    log(Operation::quiesce, configuration.id);
    CallEnd end(onCall, calls_.back());
    checked(configuration);
    strike(Step::quiesce, configuration.id);
}

asio::awaitable<void> InMemoryConfigurationStore::stop(Configuration configuration) {
    co_await platformTurn();
    log(Operation::stop, configuration.id);
    CallEnd end(onCall, calls_.back());
    auto& entry = checked(configuration);
    // The platform has taken the stop request before its save can fail.
    entry.pending = entry.stopScript ? *entry.stopScript : stopScript;
    strike(Step::stop, configuration.id);
}

asio::awaitable<ConnectionState> InMemoryConfigurationStore::state(Configuration configuration) {
    co_await platformTurn();
    log(Operation::state, configuration.id);
    CallEnd end(onCall, calls_.back());
    auto& entry = checked(configuration);
    strike(Step::state, configuration.id);
    if (!entry.pending.empty()) {
        entry.configuration.state = entry.pending.front();
        entry.pending.erase(entry.pending.begin());
    }
    co_return entry.configuration.state;
}

asio::awaitable<void> InMemoryConfigurationStore::remove(Configuration configuration) {
    co_await platformTurn();
    log(Operation::remove, configuration.id);
    CallEnd end(onCall, calls_.back());
    checked(configuration);
    strike(Step::remove, configuration.id);
    erase(configuration.id);
}

}  // namespace kestrova::testing
