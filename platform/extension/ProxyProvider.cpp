#include "platform/extension/ProxyProvider.hpp"

#include <system_error>

#include "platform/extension/ProviderHost.hpp"

namespace kestrova {

ProxyProvider::~ProxyProvider() = default;

void ProxyProvider::handleAppMessage(Bytes, AppMessageCompletion completion) {
    if (completion)
        completion(std::nullopt);
}

bool ProxyProvider::handleNewFlow(std::shared_ptr<AppProxyFlow>) {
    return false;
}

const ProtocolConfiguration& ProxyProvider::protocolConfiguration() const {
    static const ProtocolConfiguration none = OtherProtocol{};
    return context_ ? context_->configuration : none;
}

boost::asio::awaitable<void> ProxyProvider::setTunnelNetworkSettings(
    std::optional<TransparentProxyNetworkSettings> settings) {
    if (settings && !isValid(*settings)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    }
    const auto context = context_;
    if (!context)
        throw std::system_error(std::make_error_code(std::errc::not_connected));
    std::function<void(const std::optional<TransparentProxyNetworkSettings>&)> apply;
    {
        std::lock_guard guard(context->lock);
        if (!context->attached)
            throw std::system_error(std::make_error_code(std::errc::not_connected));
        apply = context->applySettings;
    }
    // Outside the lock: taking effect may take a few milliseconds, and the provider's other
    // services must not wait for it.
    if (apply)
        apply(settings);
    {
        std::lock_guard guard(context->lock);
        context->settings = std::move(settings);
    }
    co_return;
}

void ProxyProvider::cancelProxy() {
    const auto context = context_;
    if (!context)
        return;
    std::function<void()> handler;
    {
        std::lock_guard guard(context->lock);
        if (context->cancelled || !context->attached)
            return;
        context->cancelled = true;
        handler = std::move(context->onCancel);
    }
    if (handler)
        handler();
}

boost::asio::any_io_executor ProxyProvider::executor() const {
    return context_ ? context_->executor : boost::asio::any_io_executor();
}

}  // namespace kestrova
