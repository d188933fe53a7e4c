#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/preferences/TransparentProxyManager.hpp"

// A manager, and its connection, that hands every operation to a real manager: the base of test
// decorators, which override only what they watch or change.
namespace kestrova::testing {

class ForwardingManager : public TransparentProxyManager, public VPNConnection {
  public:
    explicit ForwardingManager(std::shared_ptr<TransparentProxyManager> real)
        : real_(std::move(real)) {}

    const std::shared_ptr<TransparentProxyManager>& real() const { return real_; }

    std::optional<ProtocolConfiguration> protocolConfiguration() const override {
        return real_->protocolConfiguration();
    }
    void setProtocolConfiguration(std::optional<ProtocolConfiguration> configuration) override {
        real_->setProtocolConfiguration(std::move(configuration));
    }
    std::string localizedDescription() const override { return real_->localizedDescription(); }
    void setLocalizedDescription(std::string description) override {
        real_->setLocalizedDescription(std::move(description));
    }
    bool isEnabled() const override { return real_->isEnabled(); }
    void setEnabled(bool enabled) override { real_->setEnabled(enabled); }

    boost::asio::awaitable<void> saveToPreferences() override { return real_->saveToPreferences(); }
    boost::asio::awaitable<void> loadFromPreferences() override {
        return real_->loadFromPreferences();
    }
    boost::asio::awaitable<void> removeFromPreferences() override {
        return real_->removeFromPreferences();
    }
    VPNConnection& connection() override { return *this; }

    int status() override { return real_->connection().status(); }
    void startVPNTunnel() override { real_->connection().startVPNTunnel(); }
    void stopVPNTunnel() override { real_->connection().stopVPNTunnel(); }
    std::optional<ConnectionError> lastDisconnectError() override {
        return real_->connection().lastDisconnectError();
    }
    bool isTunnelProviderSession() const override {
        return real_->connection().isTunnelProviderSession();
    }
    void sendProviderMessage(Bytes message, ProviderMessageResponseHandler handler) override {
        real_->connection().sendProviderMessage(std::move(message), std::move(handler));
    }

  private:
    std::shared_ptr<TransparentProxyManager> real_;
};

}  // namespace kestrova::testing
