#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/extension/ProxyProvider.hpp"

namespace kestrova {

namespace detail {
// What a provider reaches of its host; shared, so that a provider's task that outlives the host
// finds its services gone instead of dangling.
struct ProviderContext {
    ProtocolConfiguration configuration;
    boost::asio::any_io_executor executor;

    std::mutex lock;  // guards everything below
    std::optional<TransparentProxyNetworkSettings> settings;
    bool cancelled = false;
    std::function<void()> onCancel;
    // Makes applied settings take effect (the capture of the flows they include); throws when
    // they cannot.
    std::function<void(const std::optional<TransparentProxyNetworkSettings>&)> applySettings;
    bool attached = true;
};
}  // namespace detail

// Runs one provider in this process: gives it its configuration and the shared pool, calls its
// entry points there, and records what it asks of the platform. The extension host builds one per
// process (runExtensionHost); a provider's own tests may use one directly.
class ProviderHost {
  public:
    ProviderHost(boost::asio::any_io_executor pool, ProtocolConfiguration configuration,
                 std::shared_ptr<ProxyProvider> provider);
    // Detaches the provider: its services then do nothing (cancelProxy) or fail.
    ~ProviderHost();
    ProviderHost(const ProviderHost&) = delete;
    ProviderHost& operator=(const ProviderHost&) = delete;

    // The start entry, run on the pool; rethrows what it threw.
    boost::asio::awaitable<void> start(std::optional<PropertyList::Dictionary> options = {});
    // The stop entry, run on the pool to its end; what it throws is dropped (a stop always ends).
    boost::asio::awaitable<void> stop(ProviderStopReason reason);
    // Hands an app message to the provider on the pool. The completion is called exactly once
    // (with none when the provider drops it unanswered or throws); it may be empty.
    void deliverAppMessage(Bytes message, AppMessageCompletion completion);
    // Offers a flow to the provider, on the caller's thread; false when it throws.
    bool deliverNewFlow(std::shared_ptr<AppProxyFlow> flow);

    // What the provider's last successful setTunnelNetworkSettings applied.
    std::optional<TransparentProxyNetworkSettings> networkSettings() const;
    // Called once, on the thread that cancels, when the provider cancels itself; at once when it
    // already has.
    void onCancel(std::function<void()> handler);
    bool cancelled() const;
    // Called with every settings the provider applies, before they count as applied: what it
    // throws fails the provider's setTunnelNetworkSettings. Without one, settings are only
    // recorded.
    void onNetworkSettings(
        std::function<void(const std::optional<TransparentProxyNetworkSettings>&)> handler);

    const std::shared_ptr<ProxyProvider>& provider() const { return provider_; }

  private:
    boost::asio::any_io_executor pool_;
    std::shared_ptr<ProxyProvider> provider_;
    std::shared_ptr<detail::ProviderContext> context_;
};

}  // namespace kestrova
