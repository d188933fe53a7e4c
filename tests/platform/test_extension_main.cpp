// A stand-in extension for the tests of the network-extension layer: the real extension host
// running a small provider whose behaviour the stored configuration chooses. Entries of the
// provider configuration it reads (all texts, all optional):
//
//   "start"      "succeed" (default), or how the start fails: "ipc" (IPCError::unauthorized),
//                "request" (RequestError::invalid), "json" (a JSON parse error), "system"
//                (std::system_error EACCES), "other" (std::runtime_error)
//   "startGate"  a Unix socket path: the start connects there and waits for one byte first
//   "stopGate"   likewise for the stop
//   "afterStart" "cancel": the provider cancels itself once its start has completed
//   "marks"      a folder: the stop creates "stopped-<reason>" there when it has run to its end
//
// App messages: "echo:TEXT" is answered "TEXT"; "none" with no reply; "drop" by dropping the
// completion unanswered; "hold" by keeping it unanswered for ever; "cancel" makes the provider
// cancel itself and answers "cancelling".
//
// Flows: a TCP flow to port 7 is echoed until the application ends its stream; a TCP flow to
// port 9 is answered with the process id its source audit token names, then ended; a UDP flow to
// port 7 has every datagram echoed (and, once it has ended cleanly, is kept, as the data path keeps
// a UDP flow until the engine ends it), except one from local port 8, which is opened and let go
// at once. Every other flow is left to the system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/Errors.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/extension/ExtensionHost.hpp"

namespace {

using namespace kestrova;

std::string entry(const ProtocolConfiguration& configuration, const std::string& key) {
    const auto* tunnel = std::get_if<TunnelProviderProtocol>(&configuration);
    if (tunnel == nullptr || !tunnel->providerConfiguration)
        return {};
    const auto found = tunnel->providerConfiguration->find(key);
    if (found == tunnel->providerConfiguration->end() || found->second.asText() == nullptr) {
        return {};
    }
    return *found->second.asText();
}

const char* reasonName(ProviderStopReason reason) {
    switch (reason) {
        case ProviderStopReason::none:
            return "none";
        case ProviderStopReason::userInitiated:
            return "userInitiated";
        case ProviderStopReason::providerDisabled:
            return "providerDisabled";
    }
    return "unknown";
}

class TestProvider final : public ProxyProvider {
  public:
    boost::asio::awaitable<void> startProxy(std::optional<PropertyList::Dictionary>) override {
        const std::string gate = entry(protocolConfiguration(), "startGate");
        co_await waitAtGate(gate);
        const std::string start = entry(protocolConfiguration(), "start");
        if (start == "ipc")
            throw IPCError::unauthorized;
        if (start == "request")
            throw RequestError::invalid;
        if (start == "json") {
            [[maybe_unused]] auto parsed = nlohmann::json::parse("{");
        }
        if (start == "system")
            throw std::system_error(std::make_error_code(std::errc::permission_denied));
        if (start == "other")
            throw std::runtime_error("start failed");
        TransparentProxyNetworkSettings settings{"127.0.0.1", {NetworkRule{}}};
        settings.includedNetworkRules.front().direction = TrafficDirection::outbound;
        co_await setTunnelNetworkSettings(settings);
        if (entry(protocolConfiguration(), "afterStart") == "cancel") {
            boost::asio::post(executor(), [this] { cancelProxy(); });
        }
    }

    boost::asio::awaitable<void> stopProxy(ProviderStopReason reason) override {
        const std::string gate = entry(protocolConfiguration(), "stopGate");
        co_await waitAtGate(gate);
        const std::string marks = entry(protocolConfiguration(), "marks");
        if (!marks.empty()) {
            const std::string path = marks + "/stopped-" + reasonName(reason);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
        }
    }

    void handleAppMessage(Bytes message, AppMessageCompletion completion) override {
        const std::string text(textOf(message));
        if (text.starts_with("echo:")) {
            if (completion)
                completion(bytesOf(text.substr(5)));
        } else if (text == "drop") {
            completion = nullptr;
        } else if (text == "hold") {
            std::lock_guard guard(lock_);
            held_.push_back(std::move(completion));
        } else if (text == "cancel") {
            if (completion)
                completion(bytesOf("cancelling"));
            cancelProxy();
        } else if (completion) {
            completion(std::nullopt);
        }
    }

    bool handleNewFlow(std::shared_ptr<AppProxyFlow> flow) override {
        if (TCPFlow* tcp = flow->asTCP()) {
            const Endpoint endpoint = tcp->remoteEndpoint();
            const HostEndpoint* remote = hostEndpoint(endpoint);
            if (remote != nullptr && remote->port == "7") {
                boost::asio::co_spawn(executor(), echoStream(flow), boost::asio::detached);
                return true;
            }
            if (remote != nullptr && remote->port == "9") {
                boost::asio::co_spawn(executor(), tellSource(flow), boost::asio::detached);
                return true;
            }
        } else if (UDPFlow* udp = flow->asUDP()) {
            const auto local = udp->localEndpoint();
            const HostEndpoint* own = local ? hostEndpoint(*local) : nullptr;
            if (own != nullptr && own->port == "8") {
                boost::asio::co_spawn(executor(), letGo(flow), boost::asio::detached);
            } else {
                boost::asio::co_spawn(executor(), echoDatagrams(flow), boost::asio::detached);
            }
            return true;
        }
        return false;
    }

  private:
    static boost::asio::awaitable<void> echoStream(std::shared_ptr<AppProxyFlow> flow) {
        TCPFlow& tcp = *flow->asTCP();
        if (!co_await flow->open()) {
            for (;;) {
                TCPReadResult chunk = co_await tcp.read();
                if (!chunk || !chunk->data || chunk->data->empty())
                    break;
                if (co_await tcp.write(std::move(*chunk->data)))
                    break;
            }
        }
        flow->closeRead();
        flow->closeWrite();
    }

    static boost::asio::awaitable<void> tellSource(std::shared_ptr<AppProxyFlow> flow) {
        std::string pid = "none";
        if (const auto token = flow->sourceAuditToken(); token && token->size() == 32) {
            const auto words = ProcessInfo::AuditToken::fromBytes(
                std::span<const std::uint8_t, 32>(token->data(), 32));
            pid = std::to_string(words.words[ProcessInfo::AuditToken::processId]);
        }
        if (!co_await flow->open())
            co_await flow->asTCP()->write(bytesOf(pid));
        flow->closeRead();
        flow->closeWrite();
    }

    static boost::asio::awaitable<void> letGo(std::shared_ptr<AppProxyFlow> flow) {
        co_await flow->open();
        flow->closeRead();
        flow->closeWrite();
    }

    // Like the data path, a UDP flow that reaches a clean end is kept until its far side ends it,
    // which here never happens; a read error lets it go.
    boost::asio::awaitable<void> echoDatagrams(std::shared_ptr<AppProxyFlow> flow) {
        UDPFlow& udp = *flow->asUDP();
        if (!co_await flow->open()) {
            for (;;) {
                UDPReadResult batch = co_await udp.readDatagrams();
                if (!batch || !batch->datagrams || !batch->endpoints)
                    break;
                if (batch->datagrams->empty()) {
                    std::lock_guard guard(lock_);
                    ended_.push_back(flow);
                    co_return;
                }
                if (co_await udp.writeDatagrams(std::move(*batch->datagrams),
                                                std::move(*batch->endpoints))) {
                    break;
                }
            }
        }
        flow->closeRead();
        flow->closeWrite();
    }

    boost::asio::awaitable<void> waitAtGate(std::string path) {
        if (path.empty())
            co_return;
        boost::asio::local::stream_protocol::socket socket(executor());
        const boost::asio::local::stream_protocol::endpoint endpoint(path);
        co_await socket.async_connect(endpoint, boost::asio::use_awaitable);
        char byte = 0;
        co_await boost::asio::async_read(socket, boost::asio::buffer(&byte, 1),
                                         boost::asio::use_awaitable);
    }

    std::mutex lock_;
    std::vector<AppMessageCompletion> held_;
    std::vector<std::shared_ptr<AppProxyFlow>> ended_;
};

}  // namespace

int main(int argc, char** argv) {
    return kestrova::runExtensionHost(argc, argv, [] { return std::make_shared<TestProvider>(); });
}
