#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/Bytes.hpp"
#include "platform/PropertyList.hpp"
#include "platform/TunnelProviderProtocol.hpp"
#include "platform/extension/NetworkSettings.hpp"
#include "platform/flow/Flow.hpp"

namespace kestrova {

// Why the host stops a provider (the platform's NEProviderStopReason values).
enum class ProviderStopReason {
    none = 0,              // the process was asked to terminate
    userInitiated = 1,     // the owner of the configuration stopped the connection
    providerDisabled = 5,  // the provider cancelled itself
};

// The completion of one app message: called at most once, from any thread, with the reply or none.
// A completion that is dropped without a call answers none.
using AppMessageCompletion = std::function<void(std::optional<Bytes>)>;

namespace detail {
struct ProviderContext;
}

// The base of a transparent-proxy provider, as the extension host runs it: the four entry points a
// provider overrides, and the services the host gives it. The host calls the entry points on
// threads of its shared pool, possibly at the same time; a provider guards its own state.
class ProxyProvider {
  public:
    virtual ~ProxyProvider();
    ProxyProvider(const ProxyProvider&) = delete;
    ProxyProvider& operator=(const ProxyProvider&) = delete;

    // The start of the proxy. Throws the start's error, which the host hands back to the owner of
    // the configuration as an error object. `options` is none when started without options.
    virtual boost::asio::awaitable<void> startProxy(
        std::optional<PropertyList::Dictionary> options) = 0;
    // The stop of the proxy; the host ends the process once it has completed.
    virtual boost::asio::awaitable<void> stopProxy(ProviderStopReason reason) = 0;
    // An app message from the owner of the configuration. `completion` may be empty (nobody waits
    // for a reply). By default every message is answered with none.
    virtual void handleAppMessage(Bytes message, AppMessageCompletion completion);
    // A new flow: true when the provider takes it, false to leave it to the system (the default).
    virtual bool handleNewFlow(std::shared_ptr<AppProxyFlow> flow);

    // The configuration the provider was started for. A provider outside a host has an empty
    // protocol of another kind.
    const ProtocolConfiguration& protocolConfiguration() const;

    // Applies network settings (none clears them): the host makes them take effect (in the
    // extension process: the capture of every flow they include), records them and completes.
    // Throws std::system_error: invalid_argument for settings that are not valid (isValid),
    // not_connected outside a host, and the capture's own error when it cannot be installed.
    boost::asio::awaitable<void> setTunnelNetworkSettings(
        std::optional<TransparentProxyNetworkSettings> settings);

    // The provider gives up (without an error): the host then calls stopProxy and ends. Only the
    // first call counts; from any thread.
    void cancelProxy();

    // The host's shared pool, on which every entry point runs. Empty outside a host.
    boost::asio::any_io_executor executor() const;

  protected:
    ProxyProvider() = default;

  private:
    friend class ProviderHost;
    std::shared_ptr<detail::ProviderContext> context_;
};

}  // namespace kestrova
