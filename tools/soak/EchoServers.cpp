#include "tools/soak/EchoServers.hpp"

#include <sys/socket.h>

#include <array>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/Limits.hpp"
#include "tools/engine/Limits.hpp"
#include "tools/soak/Constants.hpp"
#include "tools/soak/Payload.hpp"

namespace kestrova::soak {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using Udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// Every datagram flow of the soak sends to one socket per port: its queue must hold a burst of
// all of them, or datagrams would be lost in the soak rather than in the system.
constexpr int udpServerBuffer = 16 * 1024 * 1024;
constexpr int bindAttempts = 32;

std::uint64_t bigEndian(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// Everything up to the application's end, then all of it back and the end of ours.
asio::awaitable<void> answerTheEnd(EchoServers* servers, Tcp::socket socket,
                                   std::array<std::uint8_t, streamHeader> header,
                                   std::uint64_t flow, std::uint64_t length) {
    std::vector<std::uint8_t> stream(header.begin(), header.end());
    std::vector<std::uint8_t> chunk(Limits::engineRelayChunk);
    error_code error;
    while (!error && stream.size() <= streamHeader + length) {
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
        stream.insert(stream.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Anything but the end right after the stream is no half-close: nothing comes back.
    if (error == asio::error::eof && stream.size() == streamHeader + length) {
        co_await asio::async_write(socket, asio::buffer(stream),
                                   asio::redirect_error(asio::use_awaitable, error));
        if (!error)
            socket.shutdown(Tcp::socket::shutdown_send, error);
    }
    servers->closed(flow);
}

asio::awaitable<void> serveStream(EchoServers* servers, Tcp::socket socket, bool halfClose) {
    std::array<std::uint8_t, streamHeader> header{};
    error_code error;
    co_await asio::async_read(socket, asio::buffer(header),
                              asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return;
    const std::uint64_t flow = bigEndian(header.data());
    const std::uint64_t length = bigEndian(header.data() + 8);
    if (halfClose) {
        if (length <= halfCloseMax)
            co_await answerTheEnd(servers, std::move(socket), header, flow, length);
        else
            servers->closed(flow);
        co_return;
    }
    co_await asio::async_write(socket, asio::buffer(header),
                               asio::redirect_error(asio::use_awaitable, error));
    std::vector<std::uint8_t> chunk(Limits::engineRelayChunk);
    std::uint64_t left = length;
    while (!error && left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left));
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(chunk.data(), want), asio::redirect_error(asio::use_awaitable, error));
        if (error)
            break;
        co_await asio::async_write(socket, asio::buffer(chunk.data(), n),
                                   asio::redirect_error(asio::use_awaitable, error));
        left -= n;
    }
    if (!error) {
        // The whole stream came back: the end of ours ends the flow's inbound direction. What the
        // application sends after that is read and dropped until the system closes the flow.
        socket.shutdown(Tcp::socket::shutdown_send, error);
        while (!error) {
            co_await socket.async_read_some(asio::buffer(chunk),
                                            asio::redirect_error(asio::use_awaitable, error));
        }
    }
    servers->closed(flow);
}

asio::awaitable<void> acceptLoop(EchoServers* servers, Tcp::acceptor* acceptor, bool halfClose) {
    for (;;) {
        error_code error;
        Tcp::socket socket =
            co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted || !acceptor->is_open())
            co_return;
        if (error)
            continue;
        asio::co_spawn(acceptor->get_executor(), serveStream(servers, std::move(socket), halfClose),
                       asio::detached);
    }
}

asio::awaitable<void> datagramLoop(EchoServers* servers, Udp::socket* socket) {
    std::vector<std::uint8_t> datagram(Limits::datagramLimit);
    Udp::endpoint sender;
    for (;;) {
        error_code error;
        const std::size_t n = co_await socket->async_receive_from(
            asio::buffer(datagram), sender, asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::operation_aborted || !socket->is_open())
            co_return;
        if (error)
            continue;
        ++servers->datagramsIn;
        co_await socket->async_send_to(asio::buffer(datagram.data(), n), sender,
                                       asio::redirect_error(asio::use_awaitable, error));
        if (!error)
            ++servers->datagramsOut;
    }
}

}  // namespace

EchoServers::EchoServers(asio::io_context& io) : io_(io) {
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    for (const auto destination :
         {Destination::normal, Destination::cut, Destination::pause, Destination::halfClose}) {
        Port port;
        for (int attempt = 0; attempt < bindAttempts && !port.udp; ++attempt) {
            auto acceptor = std::make_unique<Tcp::acceptor>(serverIo_);
            acceptor->open(Tcp::v4());
            acceptor->set_option(Tcp::acceptor::reuse_address(true));
            acceptor->bind(Tcp::endpoint(loopback, 0));
            acceptor->listen(asio::socket_base::max_listen_connections);
            const auto number = acceptor->local_endpoint().port();
            auto udp = std::make_unique<Udp::socket>(serverIo_);
            udp->open(Udp::v4());
            error_code error;
            udp->bind(Udp::endpoint(loopback, number), error);
            if (error)
                continue;  // the number is taken for UDP: another one
            // Forced where the soak may (as root), else as large as the system allows.
            const int size = udpServerBuffer;
            for (const auto& [force, plain] :
                 {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
                if (::setsockopt(udp->native_handle(), SOL_SOCKET, force, &size, sizeof size) != 0)
                    ::setsockopt(udp->native_handle(), SOL_SOCKET, plain, &size, sizeof size);
            }
            port.number = number;
            port.tcp = std::move(acceptor);
            port.udp = std::move(udp);
        }
        if (!port.udp)
            throw std::system_error(EADDRINUSE, std::generic_category(), "echo server ports");
        asio::co_spawn(serverIo_,
                       acceptLoop(this, port.tcp.get(), destination == Destination::halfClose),
                       asio::detached);
        asio::co_spawn(serverIo_, datagramLoop(this, port.udp.get()), asio::detached);
        ports_.emplace(destination, std::move(port));
    }
    serverThread_ = std::thread([this] { serverIo_.run(); });
}

EchoServers::~EchoServers() {
    close();
}

std::uint16_t EchoServers::port(Destination destination) const {
    return ports_.at(destination).number;
}

void EchoServers::close() {
    // The servers belong to their thread: closed there. Streams still open then are left to the
    // end of the io_context.
    asio::post(serverIo_, [this] {
        for (auto& [destination, port] : ports_) {
            error_code ignored;
            if (port.tcp)
                port.tcp->close(ignored);
            if (port.udp)
                port.udp->close(ignored);
        }
        serverIo_.stop();
    });
    if (serverThread_.joinable())
        serverThread_.join();
}

void EchoServers::closed(std::uint64_t flow) {
    asio::post(io_, [this, alive = std::weak_ptr<bool>(alive_), flow] {
        if (!alive.lock())
            return;
        auto& event = closedFlows_.try_emplace(flow, std::make_unique<Event>()).first->second;
        event->set();
    });
}

asio::awaitable<bool> EchoServers::awaitClosed(std::uint64_t flow, Clock::duration timeout) {
    auto& event = closedFlows_.try_emplace(flow, std::make_unique<Event>()).first->second;
    Event* waiting = event.get();
    co_return co_await waiting->wait(timeout);
}

void EchoServers::forget(std::uint64_t flow) {
    closedFlows_.erase(flow);
}

}  // namespace kestrova::soak
