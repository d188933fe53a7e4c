#pragma once

#include <memory>
#include <optional>

#include "platform/preferences/TransparentProxyManager.hpp"
#include "tests/platform/ForwardingManager.hpp"

// A decorator of real preferences for tests that must see the platform fail: each operation named
// in the shared Faults fails with that error instead of running, on every manager handed out, and
// everything else goes to the real preferences. Faults may be changed at any time.
namespace kestrova::testing {

struct PreferencesFaults {
    std::optional<VPNError> loadAll;
    std::optional<VPNError> save;
    std::optional<VPNError> reload;
    std::optional<VPNError> remove;
    std::optional<VPNError> start;
    std::optional<VPNError> send;
};

class FaultInjectingManager final : public ForwardingManager {
  public:
    FaultInjectingManager(std::shared_ptr<TransparentProxyManager> real,
                          std::shared_ptr<PreferencesFaults> faults)
        : ForwardingManager(std::move(real)), faults_(std::move(faults)) {}

    boost::asio::awaitable<void> saveToPreferences() override {
        if (faults_->save)
            throw PreferencesError(*faults_->save);
        co_await ForwardingManager::saveToPreferences();
    }
    boost::asio::awaitable<void> loadFromPreferences() override {
        if (faults_->reload)
            throw PreferencesError(*faults_->reload);
        co_await ForwardingManager::loadFromPreferences();
    }
    boost::asio::awaitable<void> removeFromPreferences() override {
        if (faults_->remove)
            throw PreferencesError(*faults_->remove);
        co_await ForwardingManager::removeFromPreferences();
    }
    void startVPNTunnel() override {
        if (faults_->start)
            throw PreferencesError(*faults_->start);
        ForwardingManager::startVPNTunnel();
    }
    void sendProviderMessage(Bytes message, ProviderMessageResponseHandler handler) override {
        if (faults_->send)
            throw PreferencesError(*faults_->send);
        ForwardingManager::sendProviderMessage(std::move(message), std::move(handler));
    }

  private:
    std::shared_ptr<PreferencesFaults> faults_;
};

class FaultInjectingPreferences final : public TransparentProxyPreferences {
  public:
    explicit FaultInjectingPreferences(std::shared_ptr<TransparentProxyPreferences> real)
        : real_(std::move(real)) {}

    // Shared with every manager handed out.
    PreferencesFaults& faults() { return *faults_; }

    boost::asio::awaitable<std::vector<std::shared_ptr<TransparentProxyManager>>>
    loadAllFromPreferences() override {
        if (faults_->loadAll)
            throw PreferencesError(*faults_->loadAll);
        auto managers = co_await real_->loadAllFromPreferences();
        for (auto& manager : managers) {
            manager = std::make_shared<FaultInjectingManager>(std::move(manager), faults_);
        }
        co_return managers;
    }

    std::shared_ptr<TransparentProxyManager> make() override {
        return std::make_shared<FaultInjectingManager>(real_->make(), faults_);
    }

  private:
    std::shared_ptr<TransparentProxyPreferences> real_;
    std::shared_ptr<PreferencesFaults> faults_ = std::make_shared<PreferencesFaults>();
};

}  // namespace kestrova::testing
