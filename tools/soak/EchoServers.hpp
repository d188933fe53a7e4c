#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tools/soak/Event.hpp"

// Loopback echo servers: TCP and UDP on one port per destination kind, on a thread of their own, so
// that the applications' side of hundreds of flows on the soak's io_context cannot hold accepts,
// streams or datagrams back for longer than the flows wait for them.
// The TCP server reads a stream's header, echoes the whole stream and then ends its side, so a
// flow ends by itself once its echo is complete; it tells which flows' connections the system
// has closed. The half-close destination instead answers only once the application's end has
// reached it: it takes the whole stream up to that end, and then echoes it and ends its side.
namespace kestrova::soak {

enum class Destination { normal, cut, pause, halfClose };

class EchoServers {
  public:
    // Binds 127.0.0.1 ports (TCP and UDP on the same number) and starts serving. Throws
    // std::system_error.
    explicit EchoServers(boost::asio::io_context& io);
    ~EchoServers();
    EchoServers(const EchoServers&) = delete;
    EchoServers& operator=(const EchoServers&) = delete;

    std::uint16_t port(Destination destination) const;

    // True once the connection that carried flow `flow`'s stream has ended (the system closed
    // it), false when `timeout` passed first. A flow whose header never arrived is never seen.
    boost::asio::awaitable<bool> awaitClosed(std::uint64_t flow, Clock::duration timeout);
    void forget(std::uint64_t flow);

    // Closes every server and ends their thread. Called from the soak's io_context thread.
    void close();

    // Datagrams the UDP servers took and echoed, probes included.
    std::atomic<std::uint64_t> datagramsIn = 0;
    std::atomic<std::uint64_t> datagramsOut = 0;

    // Called by a connection as it ends, on the servers' thread; the news reaches the soak's
    // io_context.
    void closed(std::uint64_t flow);

  private:
    struct Port {
        std::uint16_t number = 0;
        std::unique_ptr<boost::asio::ip::tcp::acceptor> tcp;
        std::unique_ptr<boost::asio::ip::udp::socket> udp;
    };

    boost::asio::io_context& io_;
    boost::asio::io_context serverIo_;  // before ports_: its sockets go first
    std::map<Destination, Port> ports_;
    std::thread serverThread_;
    // Touched on io_ only. News from the servers' thread that arrives after the servers went
    // finds the token gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::map<std::uint64_t, std::unique_ptr<Event>> closedFlows_;
};

}  // namespace kestrova::soak
