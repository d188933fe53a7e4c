#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/netext/StateRoot.hpp"
#include "platform/preferences/ExtensionLaunch.hpp"
#include "platform/preferences/ProviderMessenger.hpp"
#include "platform/preferences/TransparentProxyManager.hpp"

// The network-extension preferences of this platform: configurations kept as files under the
// state root (netext/Records.hpp); a started configuration runs the installed extension as a
// process of its own, which records its connection's state there and serves stop requests and app
// messages on a control socket of its own.
namespace kestrova {

class FileProxyManager;

// What one FilePreferences shares with the managers it hands out.
struct FilePreferencesShared {
    std::shared_ptr<ProviderMessenger> messenger = std::make_shared<ProviderMessenger>();
    // The preferences' lock while a caller holds it (lockForChanges): changes that the managers
    // make meanwhile take no lock of their own, which would wait for this one for ever.
    std::optional<netext::PreferencesLock> held;
};

class FileVPNConnection final : public VPNConnection {
  public:
    int status() override;
    // Both take the preferences' lock, waiting for it, unless the caller holds it already
    // (FilePreferences::lockForChanges).
    void startVPNTunnel() override;
    void stopVPNTunnel() override;
    std::optional<ConnectionError> lastDisconnectError() override;
    std::optional<diagnosis::Note> lastDisconnectDiagnosis() override;
    bool isTunnelProviderSession() const override { return true; }
    void sendProviderMessage(Bytes message,
                             ProviderMessageResponseHandler responseHandler) override;

    // The extension process the connection's state names, whether or not it still runs.
    std::optional<ExtensionProcess> extensionProcess();

  private:
    friend class FileProxyManager;
    explicit FileVPNConnection(FileProxyManager& manager) : manager_(manager) {}
    FileProxyManager& manager_;
};

class FileProxyManager final : public TransparentProxyManager {
  public:
    // Use FilePreferences::make.
    FileProxyManager(std::shared_ptr<FilePreferencesShared> shared, std::string identifier);

    std::optional<ProtocolConfiguration> protocolConfiguration() const override {
        return protocol_;
    }
    void setProtocolConfiguration(std::optional<ProtocolConfiguration> configuration) override {
        protocol_ = std::move(configuration);
    }
    std::string localizedDescription() const override { return description_; }
    void setLocalizedDescription(std::string description) override {
        description_ = std::move(description);
    }
    bool isEnabled() const override { return enabled_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }

    // Save and removal take the preferences' lock as PreferencesLock::acquire does: without
    // blocking the caller's executor, and failing once its bound has passed.
    boost::asio::awaitable<void> saveToPreferences() override;
    boost::asio::awaitable<void> loadFromPreferences() override;
    boost::asio::awaitable<void> removeFromPreferences() override;

    VPNConnection& connection() override { return connection_; }

    // The platform's own identity of the configuration (its record's name), which the system
    // itself never relies on.
    const std::string& identifier() const { return identifier_; }

  private:
    friend class FileVPNConnection;
    friend class FilePreferences;

    std::shared_ptr<FilePreferencesShared> shared_;
    std::string identifier_;
    std::uint64_t sequence_ = 0;  // 0 until the first save gives it its place in the listing
    bool saved_ = false;          // in the preferences, as far as this object knows
    std::string description_;
    bool enabled_ = false;
    std::optional<ProtocolConfiguration> protocol_;
    FileVPNConnection connection_{*this};
};

class FilePreferences final : public TransparentProxyPreferences {
  public:
    FilePreferences();

    boost::asio::awaitable<std::vector<std::shared_ptr<TransparentProxyManager>>>
    loadAllFromPreferences() override;
    std::shared_ptr<TransparentProxyManager> make() override;
    boost::asio::awaitable<std::shared_ptr<void>> lockForChanges() override;

  private:
    std::shared_ptr<FilePreferencesShared> shared_;
};

}  // namespace kestrova
