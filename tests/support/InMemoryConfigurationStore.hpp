#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "lifecycle/ConfigurationStore.hpp"

namespace kestrova::testing {

// What the in-memory store throws where the platform would report an error of its own.
struct PlatformError {};

// A configuration store without a platform: configurations, their connection states and the
// platform's failures are scripted by the test. It emits the same phase lines as the real store
// at the same moments and suspends once per operation (through a post to the current executor),
// as the real store does while it waits for the platform.
//
// Connection states move only when they are polled: every state() call takes the next entry of
// the configuration's queue of pending states and keeps reporting the last one once the queue is
// empty. start() and stop() replace the queue with `startScript` and the stop script. load()
// reports each configuration's current state without moving it.
//
// Operations other than load() and create() fail with LifecycleError::inspectionFailed for a
// configuration the store does not hold (never added, or removed) or that is not owned.
class InMemoryConfigurationStore final : public ConfigurationStore {
  public:
    enum class Operation { load, create, start, quiesce, stop, state, remove };
    // Where a scripted failure strikes; create() has two such steps.
    enum class Step { load, save, reload, start, quiesce, stop, state, remove };
    using Script = std::vector<ConnectionState>;

    struct Call {
        Operation operation;
        Uuid configuration;  // nil for load(); the new id for create()
        friend bool operator==(const Call&, const Call&) = default;
    };

    struct Failure {
        Step step;
        std::optional<Uuid> configuration{};  // calls for any configuration when absent
        std::size_t skip = 0;                // matching calls that succeed before the first failure
        std::optional<std::size_t> times{};  // failing calls after that; all of them when absent
        // Null means PlatformError, or LifecycleError::stopUnverified for a quiesce, which is what
        // the real store reports when the extension does not confirm.
        std::exception_ptr error{};
    };

    // What every start() and stop() makes of a connection, one state per later poll.
    Script startScript{ConnectionState::connecting, ConnectionState::connected};
    Script stopScript{ConnectionState::disconnecting, ConnectionState::disconnected};

    // Runs at the end of every call, after its effect and before it returns or throws, with the
    // call as logged; must not throw. Lets a test change the store at a precise moment (someone
    // else adding a configuration during a start, a state changing after a poll, a cancellation).
    std::function<void(const Call&)> onCall;

    // Changes what create() gives back, not what it stores.
    std::function<Configuration(Configuration)> alterCreated;

    // Adds an owned configuration of the session, listed after the present ones.
    Configuration add(Uuid session, ConnectionState state = ConnectionState::connected);
    // Adds a configuration exactly as given, foreign ones included: load() lists what the test
    // put in, so that a caller's own ownership filter can be exercised.
    void add(Configuration configuration);
    void erase(Uuid configuration);

    // Sets the current state and drops the pending ones.
    void setState(Uuid configuration, ConnectionState state);
    void setSession(Uuid configuration, Uuid session);
    // The states that the next polls report, replacing the pending ones.
    void queueStates(Uuid configuration, Script states);
    // What stop() does to this configuration instead of `stopScript`.
    void stopScriptFor(Uuid configuration, Script states);

    void fail(Failure failure);

    std::vector<Configuration> configurations() const;
    const std::vector<Call>& calls() const { return calls_; }
    // The operations on one configuration, in order.
    std::vector<Operation> operationsOn(Uuid configuration) const;
    std::size_t count(Operation operation) const;

    boost::asio::awaitable<std::vector<Configuration>> load() override;
    boost::asio::awaitable<Configuration> create(StartParameters parameters) override;
    boost::asio::awaitable<void> start(Configuration configuration) override;
    boost::asio::awaitable<void> quiesce(Configuration configuration) override;
    boost::asio::awaitable<void> stop(Configuration configuration) override;
    boost::asio::awaitable<ConnectionState> state(Configuration configuration) override;
    boost::asio::awaitable<void> remove(Configuration configuration) override;

  private:
    struct Entry {
        Configuration configuration;
        std::vector<ConnectionState> pending;  // front is reported next
        std::optional<Script> stopScript;
    };

    Entry* find(const Uuid& id);
    Entry& checked(const Configuration& configuration);
    void log(Operation operation, const Uuid& configuration);
    // Throws when a scripted failure strikes this call.
    void strike(Step step, const Uuid& configuration);

    std::vector<Entry> entries_;
    std::vector<Failure> failures_;
    std::vector<Call> calls_;
};

}  // namespace kestrova::testing
