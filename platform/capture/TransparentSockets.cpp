#include "platform/capture/TransparentSockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "platform/capture/CaptureRules.hpp"

namespace kestrova::capture {
namespace {

namespace ip = boost::asio::ip;

[[noreturn]] void fail() {
    throw std::system_error(errno, std::system_category());
}

void setOption(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
        fail();
}

UniqueFd openSocket(int family, int type) {
    UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        fail();
    return fd;
}

void makeTransparent(int fd, int family) {
    if (family == AF_INET6) {
        setOption(fd, SOL_IPV6, IPV6_TRANSPARENT, 1);
        // An IPv6 socket that takes IPv4 flows as well would meet them twice.
        setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    } else {
        setOption(fd, SOL_IP, IP_TRANSPARENT, 1);
    }
}

void bindTo(int fd, const UdpEndpoint& endpoint) {
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
        fail();
}

// One listener; false when the port is taken, so that the caller tries another.
bool listenOn(UniqueFd& out, int type, const ip::address& address, std::uint16_t port) {
    const int family = address.is_v4() ? AF_INET : AF_INET6;
    UniqueFd fd = openSocket(family, type);
    makeTransparent(fd.get(), family);
    setOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (type == SOCK_DGRAM) {
        if (family == AF_INET6) {
            setOption(fd.get(), SOL_IPV6, IPV6_RECVORIGDSTADDR, 1);
        } else {
            setOption(fd.get(), SOL_IP, IP_RECVORIGDSTADDR, 1);
        }
    }
    const UdpEndpoint endpoint(address, port);
    if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        if (errno == EADDRINUSE)
            return false;
        fail();
    }
    if (type == SOCK_STREAM && ::listen(fd.get(), SOMAXCONN) != 0)
        fail();
    out = std::move(fd);
    return true;
}

std::optional<UdpEndpoint> addressOf(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    const int result =
        peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length);
    if (result != 0 || (storage.ss_family != AF_INET && storage.ss_family != AF_INET6))
        return std::nullopt;
    UdpEndpoint endpoint;
    if (length > endpoint.capacity())
        return std::nullopt;
    std::memcpy(endpoint.data(), &storage, length);
    endpoint.resize(length);
    return endpoint;
}

}  // namespace

Listeners openListeners() {
    const auto v4 = ip::make_address("127.0.0.1");
    const auto v6 = ip::make_address("::1");
    // The kernel picks a free TCP port; the three others may find it taken, then all four move on.
    for (int attempt = 0; attempt < 32; ++attempt) {
        Listeners listeners;
        if (!listenOn(listeners.tcp4, SOCK_STREAM, v4, 0))
            continue;
        const auto bound = localAddress(listeners.tcp4.get());
        if (!bound)
            fail();
        listeners.port = bound->port();
        if (listenOn(listeners.tcp6, SOCK_STREAM, v6, listeners.port) &&
            listenOn(listeners.udp4, SOCK_DGRAM, v4, listeners.port) &&
            listenOn(listeners.udp6, SOCK_DGRAM, v6, listeners.port)) {
            return listeners;
        }
    }
    throw std::system_error(std::make_error_code(std::errc::address_in_use));
}

UniqueFd transparentDatagramSocket(const UdpEndpoint& local, const UdpEndpoint& peer) {
    const int family = local.address().is_v4() ? AF_INET : AF_INET6;
    UniqueFd fd = openSocket(family, SOCK_DGRAM);
    makeTransparent(fd.get(), family);
    // Every flow that talks to one remote endpoint has a socket bound to it.
    setOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    bindTo(fd.get(), local);
    if (::connect(fd.get(), peer.data(), static_cast<socklen_t>(peer.size())) != 0)
        fail();
    return fd;
}

UniqueFd bypassSocket(const ip::address& destination, int type) {
    UniqueFd fd = openSocket(destination.is_v4() ? AF_INET : AF_INET6, type);
    setOption(fd.get(), SOL_SOCKET, SO_MARK, static_cast<int>(bypassMark));
    return fd;
}

void resetOnClose(int fd, bool reset) noexcept {
    const linger value{reset ? 1 : 0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

std::optional<UdpEndpoint> localAddress(int fd) {
    return addressOf(fd, false);
}

std::optional<UdpEndpoint> peerAddress(int fd) {
    return addressOf(fd, true);
}

ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

HostEndpoint hostEndpointOf(const UdpEndpoint& endpoint) {
    return {unmapped(endpoint.address()).to_string(), std::to_string(endpoint.port())};
}

std::optional<UdpEndpoint> socketEndpointOf(const Endpoint& endpoint) {
    const HostEndpoint* host = hostEndpoint(endpoint);
    if (host == nullptr)
        return std::nullopt;
    boost::system::error_code error;
    const auto address = ip::make_address(host->hostname, error);
    std::uint16_t port = 0;
    const auto& text = host->port;
    const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error || text.empty() || parsed != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return UdpEndpoint(address, port);
}

}  // namespace kestrova::capture
