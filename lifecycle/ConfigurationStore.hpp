#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "base/StartParameters.hpp"
#include "lifecycle/Configuration.hpp"

namespace kestrova {

// The system's only access to the proxy configurations of the machine. Shared by reference
// (std::shared_ptr) and never copied. Every operation may throw: the platform's own errors pass
// through unchanged, the store's own checks fail with LifecycleError values.
//
// Arguments are taken by value because a coroutine frame must not refer to a caller's temporary.
class ConfigurationStore {
  public:
    virtual ~ConfigurationStore() = default;

    // Every owned configuration, in the platform's order.
    virtual boost::asio::awaitable<std::vector<Configuration>> load() = 0;
    // Saves a new enabled configuration carrying the session's parameters.
    virtual boost::asio::awaitable<Configuration> create(StartParameters parameters) = 0;
    // Returns once the platform accepted the start request, not when the proxy is connected.
    virtual boost::asio::awaitable<void> start(Configuration configuration) = 0;
    // Asks the running extension to stop taking flows and waits for its confirmation.
    virtual boost::asio::awaitable<void> quiesce(Configuration configuration) = 0;
    // Requests the stop and disables the configuration; does not wait for the disconnection.
    virtual boost::asio::awaitable<void> stop(Configuration configuration) = 0;
    virtual boost::asio::awaitable<ConnectionState> state(Configuration configuration) = 0;
    virtual boost::asio::awaitable<void> remove(Configuration configuration) = 0;

    // Whether the configuration's connection records a start that has failed: its extension
    // ended its start with an error, and the connection will not connect now. A store that
    // cannot tell says no, and a wait for the connection then runs to its time-out.
    virtual boost::asio::awaitable<bool> startFailed(Configuration) { co_return false; }
};

}  // namespace kestrova
