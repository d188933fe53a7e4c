#include "platform/extension/ProviderHost.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrova {
namespace {

// The one answer to one app message: the first call wins, and dropping every copy unanswered
// answers none, so the sender is never left waiting by a provider that forgot it.
class OnceReply {
  public:
    explicit OnceReply(AppMessageCompletion completion) : completion_(std::move(completion)) {}
    ~OnceReply() { answer(std::nullopt); }
    OnceReply(const OnceReply&) = delete;
    OnceReply& operator=(const OnceReply&) = delete;

    void answer(std::optional<Bytes> reply) noexcept {
        AppMessageCompletion completion;
        {
            std::lock_guard guard(lock_);
            completion = std::move(completion_);
            completion_ = nullptr;
        }
        if (!completion)
            return;
        try {
            completion(std::move(reply));
        } catch (...) {
            // The boundary of the sender's completion: whatever it throws is not the provider's.
        }
    }

  private:
    std::mutex lock_;
    AppMessageCompletion completion_;
};

}  // namespace

ProviderHost::ProviderHost(boost::asio::any_io_executor pool, ProtocolConfiguration configuration,
                           std::shared_ptr<ProxyProvider> provider)
    : pool_(std::move(pool)),
      provider_(std::move(provider)),
      context_(std::make_shared<detail::ProviderContext>()) {
    context_->configuration = std::move(configuration);
    context_->executor = pool_;
    provider_->context_ = context_;
}

ProviderHost::~ProviderHost() {
    std::lock_guard guard(context_->lock);
    context_->attached = false;
    context_->onCancel = nullptr;
    context_->applySettings = nullptr;
}

// The bodies are named before they are awaited: g++ 12 destroys a temporary that a co_await
// expression passes by reference twice.
boost::asio::awaitable<void> ProviderHost::start(std::optional<PropertyList::Dictionary> options) {
    auto body = [provider = provider_,
                 options = std::move(options)]() mutable -> boost::asio::awaitable<void> {
        co_await provider->startProxy(std::move(options));
    };
    co_await boost::asio::co_spawn(pool_, std::move(body), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> ProviderHost::stop(ProviderStopReason reason) {
    auto body = [provider = provider_, reason]() -> boost::asio::awaitable<void> {
        co_await provider->stopProxy(reason);
    };
    try {
        co_await boost::asio::co_spawn(pool_, std::move(body), boost::asio::use_awaitable);
    } catch (...) {
        // The boundary of the provider's stop entry: a stop ends the host whatever it threw.
    }
}

void ProviderHost::deliverAppMessage(Bytes message, AppMessageCompletion completion) {
    std::shared_ptr<OnceReply> reply;
    if (completion)
        reply = std::make_shared<OnceReply>(std::move(completion));
    boost::asio::post(pool_, [provider = provider_, message = std::move(message),
                              reply = std::move(reply)]() mutable {
        AppMessageCompletion handed;
        if (reply) {
            handed = [reply](std::optional<Bytes> answer) { reply->answer(std::move(answer)); };
        }
        try {
            provider->handleAppMessage(std::move(message), std::move(handed));
        } catch (...) {
            // The boundary of the provider's entry, as the system's: a throw is no answer.
            if (reply)
                reply->answer(std::nullopt);
        }
    });
}

bool ProviderHost::deliverNewFlow(std::shared_ptr<AppProxyFlow> flow) {
    try {
        return provider_->handleNewFlow(std::move(flow));
    } catch (...) {
        // The boundary of the provider's entry, as the system's: a throw declines the flow.
        return false;
    }
}

std::optional<TransparentProxyNetworkSettings> ProviderHost::networkSettings() const {
    std::lock_guard guard(context_->lock);
    return context_->settings;
}

void ProviderHost::onCancel(std::function<void()> handler) {
    {
        std::lock_guard guard(context_->lock);
        if (!context_->cancelled) {
            context_->onCancel = std::move(handler);
            return;
        }
    }
    if (handler)
        handler();
}

void ProviderHost::onNetworkSettings(
    std::function<void(const std::optional<TransparentProxyNetworkSettings>&)> handler) {
    std::lock_guard guard(context_->lock);
    context_->applySettings = std::move(handler);
}

bool ProviderHost::cancelled() const {
    std::lock_guard guard(context_->lock);
    return context_->cancelled;
}

}  // namespace kestrova
