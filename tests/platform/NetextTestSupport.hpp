#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/TempDir.hpp"

// Shared by the tests of the network-extension layer.
namespace kestrova::testing {

// A state root of its own for one test: XDG_STATE_HOME points into a fresh temporary folder while
// the object lives.
class StateHome {
  public:
    StateHome() {
        const char* previous = ::getenv("XDG_STATE_HOME");
        if (previous != nullptr)
            previous_ = previous;
        ::setenv("XDG_STATE_HOME", folder_.path().c_str(), 1);
    }
    ~StateHome() {
        if (previous_) {
            ::setenv("XDG_STATE_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
    }
    StateHome(const StateHome&) = delete;
    StateHome& operator=(const StateHome&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }
    std::filesystem::path root() const { return folder_.path() / "kestrova-capture"; }

  private:
    TempDir folder_;
    std::optional<std::string> previous_;
};

// Runs one coroutine on `io` to its end and gives its result or rethrows its exception.
template <typename T>
T runOn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, auto... value) {
        failure = error;
        if constexpr (std::is_void_v<T>) {
            result = true;
        } else {
            if (!error)
                result = std::move(value...);
        }
    });
    io.restart();
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Polls `condition` every few milliseconds on `io`'s timer until it holds or the generous
// deadline passes; true when it held.
inline bool eventually(boost::asio::io_context& io, const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto poll = [&]() -> boost::asio::awaitable<bool> {
        boost::asio::steady_timer timer(io);
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= end)
                co_return false;
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return true;
    };
    return runOn(io, poll());
}

// A program built beside the test executables.
inline std::filesystem::path besideTests(const std::string& name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

}  // namespace kestrova::testing
