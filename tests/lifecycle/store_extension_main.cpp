// A stand-in extension for the configuration store's tests: the real extension host running a
// provider that starts at once and answers app messages as the capability stored in its
// configuration says:
//
//   "silent"       answers with no data, as the extension refuses a request
//   "gate:PATH"    connects to the Unix socket PATH and waits for one byte there before it sends
//                  the confirmation, so that a test decides when the reply arrives
//   "fail-start"   fails its start, as a provider whose engine cannot be reached does
//   anything else  the confirmation at once
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/Errors.hpp"
#include "platform/extension/ExtensionHost.hpp"

namespace {

using namespace kestrova;

constexpr std::string_view confirmation = R"({"protocolVersion":1,"quiesced":true})";

std::string capability(const ProtocolConfiguration& configuration) {
    const auto* tunnel = std::get_if<TunnelProviderProtocol>(&configuration);
    if (tunnel == nullptr || !tunnel->providerConfiguration)
        return {};
    const auto found = tunnel->providerConfiguration->find("capability");
    if (found == tunnel->providerConfiguration->end() || found->second.asText() == nullptr)
        return {};
    return *found->second.asText();
}

boost::asio::awaitable<void> confirmAtGate(boost::asio::any_io_executor executor, std::string path,
                                           AppMessageCompletion completion) {
    boost::asio::local::stream_protocol::socket socket(executor);
    co_await socket.async_connect(boost::asio::local::stream_protocol::endpoint(path),
                                  boost::asio::use_awaitable);
    char byte = 0;
    co_await boost::asio::async_read(socket, boost::asio::buffer(&byte, 1),
                                     boost::asio::use_awaitable);
    completion(bytesOf(confirmation));
}

class StoreTestProvider final : public ProxyProvider {
  public:
    boost::asio::awaitable<void> startProxy(std::optional<PropertyList::Dictionary>) override {
        if (capability(protocolConfiguration()) == "fail-start")
            throw IPCError::disconnected;
        TransparentProxyNetworkSettings settings{"127.0.0.1", {NetworkRule{}}};
        settings.includedNetworkRules.front().direction = TrafficDirection::outbound;
        co_await setTunnelNetworkSettings(settings);
    }

    boost::asio::awaitable<void> stopProxy(ProviderStopReason) override { co_return; }

    void handleAppMessage(Bytes, AppMessageCompletion completion) override {
        if (!completion)
            return;
        const std::string behaviour = capability(protocolConfiguration());
        if (behaviour == "silent") {
            completion(std::nullopt);
        } else if (behaviour.starts_with("gate:")) {
            boost::asio::co_spawn(
                executor(), confirmAtGate(executor(), behaviour.substr(5), std::move(completion)),
                boost::asio::detached);
        } else {
            completion(bytesOf(confirmation));
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    return kestrova::runExtensionHost(argc, argv,
                                      [] { return std::make_shared<StoreTestProvider>(); });
}
