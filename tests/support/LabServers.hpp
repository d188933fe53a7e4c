#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "platform/UniqueFd.hpp"
#include "tests/support/NetworkLab.hpp"

// Servers in a NetworkLab's destination network and the clients that reach them, all with plain
// blocking sockets whose every wait ends after labGuard.
namespace kestrova::testing {

inline constexpr std::chrono::seconds labGuard{20};

using LabEndpoint = boost::asio::ip::udp::endpoint;  // any IP socket address
LabEndpoint labEndpoint(const char* host, std::uint16_t port);

// A blocking socket of this network whose reads and writes give up after labGuard.
UniqueFd clientSocket(int family, int type);
// connect() to `target`; true on success.
bool connectTo(int fd, const LabEndpoint& target);
// Everything until the end of the stream; stops early on an error, whose errno is kept.
std::string readAll(int fd, int* error = nullptr);

// A TCP server: answers each connection's request with "echo:" and the request once it has read
// a line feed or the end of the request, then ends its side and closes.
class EchoServer {
  public:
    EchoServer(const NetworkLab& lab, const char* host);
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

  private:
    void serve();

    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A UDP server that answers every datagram with "echo:" and the datagram.
class DatagramEcho {
  public:
    DatagramEcho(const NetworkLab& lab, const char* host);
    ~DatagramEcho();
    DatagramEcho(const DatagramEcho&) = delete;
    DatagramEcho& operator=(const DatagramEcho&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    UniqueFd socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kestrova::testing
