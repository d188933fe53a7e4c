#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/Bytes.hpp"
#include "platform/TunnelProviderProtocol.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/netext/PreferencesError.hpp"

// The network-extension preferences as a program that owns proxy configurations sees them: the
// transparent-proxy managers, their settings, and the connection of each. These are interfaces so
// that a caller's tests can wrap the real preferences (FilePreferences) in a decorator that fails
// an operation on demand; the real code path has no switch for that.
//
// Every operation runs on the caller's thread and is meant for one thread (the helper's main
// executor). Failures are PreferencesError; callers pass them through unchanged.
namespace kestrova {

// A reply to a provider message, or none (no reply, no running extension, no answer in time).
using ProviderMessageResponseHandler = std::function<void(std::optional<Bytes>)>;

// The connection of one configuration; for a proxy configuration it is also the session with the
// tunnel provider, through which app messages reach the running extension.
class VPNConnection {
  public:
    virtual ~VPNConnection() = default;

    // The connection's status now (VPNStatus values): invalid while the configuration is not in
    // the preferences, else as the running extension reports it; disconnected once it has ended.
    virtual int status() = 0;

    // Launches the installed extension for the saved configuration and returns as soon as it runs;
    // the status is connecting until the provider's start has completed. Does nothing while the
    // extension runs. Throws PreferencesError: configurationInvalid when the configuration was
    // never saved, configurationStale when it is no longer saved, configurationDisabled when the
    // saved configuration is not enabled, connectionFailed when no extension is installed or it
    // cannot be launched, configurationReadWriteFailed when the state cannot be recorded.
    virtual void startVPNTunnel() = 0;

    // Asks the running extension to stop and returns at once: disconnecting until the process has
    // ended, then disconnected. Does nothing when nothing runs.
    virtual void stopVPNTunnel() = 0;

    // The error object the provider's last failed start handed back, when it failed.
    virtual std::optional<ConnectionError> lastDisconnectError() = 0;

    // Where that start failed, as the extension noted it, when its diagnostics were on
    // (netext/Diagnosis.hpp). Connections that cannot tell give none.
    virtual std::optional<diagnosis::Note> lastDisconnectDiagnosis() { return std::nullopt; }

    // Whether the connection is a tunnel-provider session (it always is here).
    virtual bool isTunnelProviderSession() const = 0;

    // Delivers `message` to the running extension's app-message entry. Throws PreferencesError
    // (connectionFailed) at once when no extension runs or it cannot be reached, or
    // (configurationInvalid) when the message is longer than Limits::providerMessageMax; the
    // handler is then never called. Otherwise the handler, when given, is called exactly once,
    // later and on another thread, with the reply or none (none also after
    // Limits::providerMessageTimeout without an answer).
    virtual void sendProviderMessage(Bytes message,
                                     ProviderMessageResponseHandler responseHandler) = 0;
};

// One configuration of the preferences.
class TransparentProxyManager {
  public:
    virtual ~TransparentProxyManager() = default;

    virtual std::optional<ProtocolConfiguration> protocolConfiguration() const = 0;
    virtual void setProtocolConfiguration(std::optional<ProtocolConfiguration> configuration) = 0;
    virtual std::string localizedDescription() const = 0;
    virtual void setLocalizedDescription(std::string description) = 0;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;

    // Persists the settings. Throws PreferencesError: configurationInvalid without a protocol
    // configuration or with a value that cannot be stored; configurationReadWriteFailed.
    virtual boost::asio::awaitable<void> saveToPreferences() = 0;
    // Re-reads the settings (and so the connection) from the preferences. Throws PreferencesError:
    // configurationStale when the configuration is not saved (any more),
    // configurationReadWriteFailed when its record cannot be read.
    virtual boost::asio::awaitable<void> loadFromPreferences() = 0;
    // Deletes the configuration; a running extension of it is asked to stop. Throws
    // PreferencesError: configurationStale when it is not saved, configurationReadWriteFailed.
    virtual boost::asio::awaitable<void> removeFromPreferences() = 0;

    // Lives as long as the manager.
    virtual VPNConnection& connection() = 0;
};

// The preferences themselves: where managers come from.
class TransparentProxyPreferences {
  public:
    virtual ~TransparentProxyPreferences() = default;

    // Every saved configuration, in a stable order (the order of their first save). Throws
    // PreferencesError(configurationReadWriteFailed) when the preferences cannot be read; a single
    // unreadable or malformed configuration is left out instead.
    virtual boost::asio::awaitable<std::vector<std::shared_ptr<TransparentProxyManager>>>
    loadAllFromPreferences() = 0;

    // A new manager, not saved: no protocol configuration, no description, not enabled.
    virtual std::shared_ptr<TransparentProxyManager> make() = 0;

    // Holds the preferences' lock across processes for as long as the returned object lives, so
    // that startVPNTunnel and stopVPNTunnel of this preferences' managers, which return at once
    // and must not wait, find it taken already. Taken without blocking the caller's thread; fails
    // with PreferencesError(configurationReadWriteFailed) when another process holds it for too
    // long. For one thread; a second hold while one lives holds nothing more. Preferences that
    // have no such lock give nothing to hold, and their calls wait as they must.
    virtual boost::asio::awaitable<std::shared_ptr<void>> lockForChanges() { co_return nullptr; }
};

}  // namespace kestrova
