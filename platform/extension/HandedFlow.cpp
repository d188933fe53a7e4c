#include "platform/extension/HandedFlow.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <system_error>

#include "platform/SystemCall.hpp"
#include "platform/flow/SocketFlow.hpp"
#include "platform/netext/ControlChannel.hpp"

namespace kestrova {

namespace {

// A socket-backed UDP flow whose sender can end it from outside (senderGone).
class HandedUDPFlow final : public UDPFlow {
  public:
    HandedUDPFlow(std::shared_ptr<SocketUDPFlow> socket, std::function<void()> released)
        : socket_(std::move(socket)), released_(std::move(released)) {}
    ~HandedUDPFlow() override {
        if (released_)
            released_();
    }
    HandedUDPFlow(const HandedUDPFlow&) = delete;
    HandedUDPFlow& operator=(const HandedUDPFlow&) = delete;

    boost::asio::awaitable<std::error_code> open() override { return socket_->open(); }
    void closeRead() override { socket_->closeRead(); }
    void closeWrite() override { socket_->closeWrite(); }
    void closeWithError() override { socket_->closeWithError(); }
    std::optional<Bytes> sourceAuditToken() const override { return socket_->sourceAuditToken(); }
    std::optional<Endpoint> localEndpoint() const override { return socket_->localEndpoint(); }

    boost::asio::awaitable<UDPReadResult> readDatagrams() override {
        UDPReadResult batch = co_await socket_->readDatagrams();
        // The closed read side ends the read; once the sender is gone that end is its going.
        const bool ended = batch && batch->datagrams && batch->datagrams->empty();
        if (ended && gone_.load())
            batch = std::make_error_code(std::errc::connection_reset);
        co_return batch;
    }

    boost::asio::awaitable<std::error_code> writeDatagrams(
        std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints) override {
        return socket_->writeDatagrams(std::move(datagrams), std::move(endpoints));
    }

    void senderGone() {
        gone_.store(true);
        socket_->closeRead();
    }

  private:
    const std::shared_ptr<SocketUDPFlow> socket_;
    const std::function<void()> released_;
    std::atomic<bool> gone_{false};
};

namespace asio = boost::asio;
using Connection = asio::local::stream_protocol::socket;

// The life of a handed UDP flow's request connection, on the connection's strand.
struct Lifetime {
    bool waiting = false;   // untilSenderGone waits on the connection
    bool released = false;  // the flow has gone
};

// Until the sender closes the connection, sends on it or the connection fails, or the flow has
// gone. A readiness wait may wake with nothing to read: only what a read finds counts.
asio::awaitable<void> untilSenderGone(Connection& connection, Lifetime& lifetime) {
    while (!lifetime.released) {
        boost::system::error_code error;
        lifetime.waiting = true;
        co_await connection.async_wait(asio::socket_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, error));
        lifetime.waiting = false;
        if (error)
            co_return;
        char byte;
        const ssize_t n = retryOnInterrupt(
            [&] { return ::recv(connection.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            co_return;
    }
}

// A listening socket would hand the flow's carrier connections instead of bytes, and one that is
// connected to nothing has no bytes to carry: neither is a flow, and neither may cost an engine
// connection. What is no stream socket at all the flow itself refuses.
bool isConnectedStream(int fd) {
    int listening = 0;
    socklen_t size = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0)
        return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace

std::shared_ptr<AppProxyFlow> makeHandedFlow(boost::asio::any_io_executor executor, UniqueFd socket,
                                             const netext::FlowHandoff::Request& request,
                                             std::optional<Bytes> auditToken,
                                             std::function<void()> released) {
    using netext::FlowHandoff::Transport;
    // The flows refuse a descriptor that is no socket of their kind (std::system_error).
    try {
        if (request.transport == Transport::tcp) {
            if (!isConnectedStream(socket.get()))
                return nullptr;
            return SocketTCPFlow::create(std::move(executor), std::move(socket),
                                         {request.remote, std::move(auditToken)});
        }
        if (request.transport == Transport::udp) {
            SocketUDPFlowOptions options;
            if (!request.local.hostname.empty() || !request.local.port.empty())
                options.localEndpoint = request.local;
            options.destination = request.remote;
            options.auditToken = std::move(auditToken);
            return std::make_shared<HandedUDPFlow>(
                SocketUDPFlow::create(std::move(executor), std::move(socket), std::move(options)),
                std::move(released));
        }
    } catch (const std::system_error&) {
    }
    return nullptr;
}

asio::awaitable<void> carryHandedFlow(std::shared_ptr<Connection> connection, ByteView payload,
                                      UniqueFd flowSocket, std::optional<Bytes> auditToken,
                                      asio::any_io_executor flowExecutor, FlowOffer offer) {
    namespace FlowHandoff = netext::FlowHandoff;
    const auto request = FlowHandoff::decode(payload);
    if (!request)
        co_return;
    // The flow may go on any thread, even before the verdict is out: its going is noted on the
    // connection's strand, and cuts short only the wait for the sender, never the reply.
    const auto lifetime = std::make_shared<Lifetime>();
    auto released = [weak = std::weak_ptr<Connection>(connection), lifetime] {
        if (const auto strong = weak.lock()) {
            asio::post(strong->get_executor(), [strong, lifetime] {
                lifetime->released = true;
                if (lifetime->waiting)
                    strong->cancel();
            });
        }
    };
    auto flow = makeHandedFlow(std::move(flowExecutor), std::move(flowSocket), *request,
                               std::move(auditToken), std::move(released));
    if (!flow)
        co_return;
    // Weak from here on: the provider holds the flow for as long as it carries it.
    const std::weak_ptr<AppProxyFlow> handed = flow;
    const auto verdict =
        offer(std::move(flow)) ? FlowHandoff::Verdict::taken : FlowHandoff::Verdict::left;
    const Bytes reply = netext::ControlChannel::encodeReply(FlowHandoff::encodeVerdict(verdict));
    boost::system::error_code error;
    co_await asio::async_write(*connection, asio::buffer(reply),
                               asio::redirect_error(asio::use_awaitable, error));
    if (!error && verdict == FlowHandoff::Verdict::taken &&
        request->transport == FlowHandoff::Transport::udp) {
        co_await untilSenderGone(*connection, *lifetime);
        if (const auto carried = handed.lock())
            senderGone(*carried);
    }
    connection->close(error);
}

void senderGone(AppProxyFlow& flow) {
    if (auto* handed = dynamic_cast<HandedUDPFlow*>(&flow))
        handed->senderGone();
}

}  // namespace kestrova
