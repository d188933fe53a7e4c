#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lifecycle/ConfigurationStore.hpp"
#include "lifecycle/StartupPhase.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/preferences/FilePreferences.hpp"
#include "tests/platform/ForwardingManager.hpp"
#include "tests/platform/NetextTestSupport.hpp"

// Shared by the configuration store's tests.
namespace kestrova::testing {

// How long a test waits for an event before it gives up as hung; every wait ends at its event.
inline constexpr auto eventDeadline = std::chrono::seconds(30);

// What the real preferences are made to do or were seen doing, shared by every manager handed out.
struct PreferencesSpy {
    // Failures that cannot be provoked at the very moment a test needs them: the operation throws
    // PreferencesError(error) instead of running.
    std::optional<VPNError> failSave;
    std::optional<VPNError> failReload;

    // Touched on the caller's thread only.
    std::vector<Bytes> sent;
    std::set<std::thread::id> callers;
    std::vector<std::shared_ptr<FileProxyManager>> managers;  // every real manager seen
    std::vector<ExtensionProcess> launched;                   // every extension started

    // Replies as the platform handed them to the store, on the platform's thread.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::optional<Bytes>> replies;

    // Waits until `count` replies have been handed over; false when none came in time.
    bool awaitReplies(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, eventDeadline, [&] { return replies.size() >= count; });
    }
};

// A manager of the real preferences that reports to the spy.
class SpyManager final : public ForwardingManager {
  public:
    SpyManager(std::shared_ptr<FileProxyManager> real, std::shared_ptr<PreferencesSpy> spy)
        : ForwardingManager(std::move(real)), spy_(std::move(spy)) {}

    boost::asio::awaitable<void> saveToPreferences() override {
        seen();
        if (spy_->failSave)
            throw PreferencesError(*spy_->failSave);
        co_await ForwardingManager::saveToPreferences();
    }
    boost::asio::awaitable<void> loadFromPreferences() override {
        seen();
        if (spy_->failReload)
            throw PreferencesError(*spy_->failReload);
        co_await ForwardingManager::loadFromPreferences();
    }
    boost::asio::awaitable<void> removeFromPreferences() override {
        seen();
        co_await ForwardingManager::removeFromPreferences();
    }

    int status() override {
        seen();
        return ForwardingManager::status();
    }
    void startVPNTunnel() override {
        seen();
        ForwardingManager::startVPNTunnel();
        if (const auto process =
                static_cast<FileVPNConnection&>(real()->connection()).extensionProcess())
            spy_->launched.push_back(*process);
    }
    void stopVPNTunnel() override {
        seen();
        ForwardingManager::stopVPNTunnel();
    }
    void sendProviderMessage(Bytes message, ProviderMessageResponseHandler handler) override {
        seen();
        spy_->sent.push_back(message);
        ForwardingManager::sendProviderMessage(
            std::move(message),
            [handler = std::move(handler),
             // Weak: the pending exchange lives in the real preferences, which the spy holds.
             weak = std::weak_ptr<PreferencesSpy>(spy_)](std::optional<Bytes> reply) {
                if (handler)
                    handler(reply);
                const auto spy = weak.lock();
                if (!spy)
                    return;
                std::lock_guard guard(spy->lock);
                spy->replies.push_back(std::move(reply));
                spy->changed.notify_all();
            });
    }

  private:
    void seen() { spy_->callers.insert(std::this_thread::get_id()); }

    std::shared_ptr<PreferencesSpy> spy_;
};

class SpyPreferences final : public TransparentProxyPreferences {
  public:
    explicit SpyPreferences(std::shared_ptr<PreferencesSpy> spy) : spy_(std::move(spy)) {}

    boost::asio::awaitable<std::vector<std::shared_ptr<TransparentProxyManager>>>
    loadAllFromPreferences() override {
        spy_->callers.insert(std::this_thread::get_id());
        std::vector<std::shared_ptr<TransparentProxyManager>> wrapped;
        for (auto& manager : co_await real_.loadAllFromPreferences())
            wrapped.push_back(wrap(std::move(manager)));
        co_return wrapped;
    }
    std::shared_ptr<TransparentProxyManager> make() override {
        spy_->callers.insert(std::this_thread::get_id());
        return wrap(real_.make());
    }
    boost::asio::awaitable<std::shared_ptr<void>> lockForChanges() override {
        spy_->callers.insert(std::this_thread::get_id());
        co_return co_await real_.lockForChanges();
    }

  private:
    std::shared_ptr<TransparentProxyManager> wrap(
        std::shared_ptr<TransparentProxyManager> manager) {
        auto real = std::dynamic_pointer_cast<FileProxyManager>(manager);
        if (!real)
            throw std::logic_error("not a manager of the real preferences");
        spy_->managers.push_back(real);
        return std::make_shared<SpyManager>(real, spy_);
    }

    FilePreferences real_;
    std::shared_ptr<PreferencesSpy> spy_;
};

// Standard error captured as the phase lines the store emits: each emission is one write, and so
// one packet of the SOCK_SEQPACKET pair that stands in for file descriptor 2 meanwhile.
class PhaseCapture {
  public:
    PhaseCapture() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        reader_ = UniqueFd(ends[0]);
        UniqueFd writer(ends[1]);
        saved_ = UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
        if (!saved_ || ::dup2(writer.get(), STDERR_FILENO) < 0)
            throw std::runtime_error("dup2");
    }
    ~PhaseCapture() { ::dup2(saved_.get(), STDERR_FILENO); }
    PhaseCapture(const PhaseCapture&) = delete;
    PhaseCapture& operator=(const PhaseCapture&) = delete;

    // The phases emitted since the last call, in order; a line that is no phase line fails.
    std::vector<StartupPhase> take() {
        std::vector<StartupPhase> phases;
        char packet[256];
        for (;;) {
            const auto size = ::recv(reader_.get(), packet, sizeof packet, MSG_DONTWAIT);
            if (size <= 0)
                break;
            std::string_view line(packet, static_cast<std::size_t>(size));
            constexpr std::string_view prefix = "KESTROVA_CAPTURE_PHASE=";
            if (!line.starts_with(prefix) || !line.ends_with('\n'))
                throw std::runtime_error("not a phase line: " + std::string(line));
            line.remove_prefix(prefix.size());
            line.remove_suffix(1);
            const auto phase = startupPhase(line);
            if (!phase)
                throw std::runtime_error("unknown phase: " + std::string(line));
            phases.push_back(*phase);
        }
        return phases;
    }

  private:
    UniqueFd reader_;
    UniqueFd saved_;
};

// A Unix socket at which the stand-in extension waits before it replies: its arrival shows the
// message has reached the extension, and the reply goes out once the gate is opened.
class Gate {
  public:
    explicit Gate(std::filesystem::path path) : path_(std::move(path)) {
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        if (!listener_ ||
            ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_.get(), 4) != 0) {
            throw std::runtime_error("gate");
        }
    }

    const std::filesystem::path& path() const { return path_; }

    // True once the extension has arrived, within the hang guard.
    bool awaitArrival() {
        pollfd waiting{listener_.get(), POLLIN, 0};
        const auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(eventDeadline);
        if (::poll(&waiting, 1, static_cast<int>(guard.count())) != 1)
            return false;
        arrived_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return arrived_.valid();
    }

    void open() {
        const char byte = 1;
        if (::send(arrived_.get(), &byte, 1, MSG_NOSIGNAL) != 1)
            throw std::runtime_error("gate");
    }

  private:
    std::filesystem::path path_;
    UniqueFd listener_;
    UniqueFd arrived_;
};

// Polls the store until the configuration is in `wanted`; the last state seen otherwise.
inline boost::asio::awaitable<ConnectionState> awaitState(std::shared_ptr<ConfigurationStore> store,
                                                          Configuration configuration,
                                                          ConnectionState wanted) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto end = std::chrono::steady_clock::now() + eventDeadline;
    for (;;) {
        const auto state = co_await store->state(configuration);
        if (state == wanted || std::chrono::steady_clock::now() >= end)
            co_return state;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

// Fails the test for every launched extension that still runs, and ends it.
inline void expectNoExtensionRuns(boost::asio::io_context& io,
                                  const std::vector<ExtensionProcess>& launched) {
    for (const auto& process : launched) {
        if (!ProcessInfo::isRunning(process.pid, process.startTime))
            continue;
        ADD_FAILURE() << "extension " << process.pid << " still runs";
        ::kill(process.pid, SIGKILL);
        eventually(io, [&] { return !ProcessInfo::isRunning(process.pid, process.startTime); });
    }
}

}  // namespace kestrova::testing
