#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/Errors.hpp"
#include "ipc/CallbackGate.hpp"
#include "ipc/IPCConnection.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestPeer.hpp"

namespace kestrova::testing {

// An operation running on the pool. Its IPCError comes back as a value and is
// thrown afresh by get(): an exception object handed between threads through a
// std::future is reference-counted inside the uninstrumented libstdc++, which
// ThreadSanitizer then reports as a race.
template <typename T>
class Pending {
  public:
    using Outcome = std::variant<GateValue<T>, IPCError>;

    explicit Pending(std::future<Outcome> future) : future_(std::move(future)) {}

    T get() {
        Outcome outcome = future_.get();
        if (const auto* error = std::get_if<IPCError>(&outcome))
            throw *error;
        if constexpr (!std::is_void_v<T>)
            return std::move(std::get<0>(outcome));
    }

    // The error the operation ended in, or none when it succeeded.
    std::optional<IPCError> error() {
        Outcome outcome = future_.get();
        if (const auto* error = std::get_if<IPCError>(&outcome))
            return *error;
        return std::nullopt;
    }

  private:
    std::future<Outcome> future_;
};

template <typename T>
std::optional<IPCError> errorOf(Pending<T>& pending) {
    return pending.error();
}

template <typename T>
boost::asio::awaitable<typename Pending<T>::Outcome> catching(boost::asio::awaitable<T> operation) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            co_return std::monostate{};
        } else {
            co_return co_await std::move(operation);
        }
    } catch (IPCError error) {
        co_return error;
    }
}

// A connection to a TestPeer in a fresh folder, with completions on a pool of
// several threads as in the extension.
class IPCFixture : public ::testing::Test {
  protected:
    TempDir dir;
    std::string socketPath = (dir / "e.sock").string();
    std::string capability = TestPeer::randomCapability();
    TestPeer peer{socketPath, capability};
    boost::asio::thread_pool pool{4};
    std::shared_ptr<IPCConnection> connection =
        IPCConnection::create(pool.get_executor(), socketPath);

    void TearDown() override { connection.reset(); }

    template <typename T>
    Pending<T> spawn(boost::asio::awaitable<T> operation) {
        return Pending<T>(
            boost::asio::co_spawn(pool, catching(std::move(operation)), boost::asio::use_future));
    }

    // Connects for `role` and gives the engine's end after its handshake.
    PeerConnection connected(IPCRole role = IPCRole::flow, Handshake* handshake = nullptr) {
        auto done = spawn(connection->connect(capability, role));
        PeerConnection end = peer.accept(handshake);
        done.get();
        return end;
    }
};

}  // namespace kestrova::testing
