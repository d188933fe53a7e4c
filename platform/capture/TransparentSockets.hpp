#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "platform/UniqueFd.hpp"
#include "platform/flow/Endpoint.hpp"

// The sockets of the capture, all non-blocking and close-on-exec. Transparent sockets
// (IP_TRANSPARENT) may be bound to addresses that are not this machine's: that is how the
// listeners receive flows to any destination, and how replies reach an application from the
// address it sent to. Every socket toward a destination carries the bypass mark, so that the
// capture's own traffic is never captured again.
namespace kestrova::capture {

using UdpEndpoint = boost::asio::ip::udp::endpoint;
using TcpEndpoint = boost::asio::ip::tcp::endpoint;

// The four listeners that TPROXY hands the captured flows to, on one port: TCP and UDP on
// 127.0.0.1 and on ::1. The UDP ones report each datagram's original destination.
struct Listeners {
    UniqueFd tcp4;
    UniqueFd tcp6;
    UniqueFd udp4;
    UniqueFd udp6;
    std::uint16_t port = 0;
};

// Picks a free port for all four. Throws std::system_error (operation_not_permitted without
// CAP_NET_RAW or CAP_NET_ADMIN).
Listeners openListeners();

// A UDP socket bound to `local` (any address, with the transparent option) and connected to
// `peer`: what it sends reaches `peer` from `local`, and the kernel hands it the datagrams that
// `peer` sends to `local`. Throws std::system_error.
UniqueFd transparentDatagramSocket(const UdpEndpoint& local, const UdpEndpoint& peer);

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) for the family of `destination`, with the
// bypass mark, not yet connected. Throws std::system_error.
UniqueFd bypassSocket(const boost::asio::ip::address& destination, int type);

// Sets SO_LINGER: `reset` true makes the socket's close reset the connection (also when the
// process dies), false restores the orderly close. Errors are ignored: the socket may be gone.
void resetOnClose(int fd, bool reset) noexcept;

// A socket's own address and its peer's; none for a socket that is not IPv4 or IPv6.
std::optional<UdpEndpoint> localAddress(int fd);
std::optional<UdpEndpoint> peerAddress(int fd);

// An IPv4-mapped IPv6 address as the IPv4 address it maps; anything else unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// The endpoint as the engine names it: numeric host text and decimal port.
HostEndpoint hostEndpointOf(const UdpEndpoint& endpoint);

// A host endpoint whose host is a numeric address and whose port is decimal, as an endpoint;
// none for anything else (a name cannot be a socket address).
std::optional<UdpEndpoint> socketEndpointOf(const Endpoint& endpoint);

}  // namespace kestrova::capture
