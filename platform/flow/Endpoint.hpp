#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <variant>

namespace kestrova {

// A destination or source as the platform names it: host name and port, both
// texts exactly as given (the port in decimal). Nothing here checks them; the
// data path decides what it accepts.
struct HostEndpoint {
    std::string hostname;
    std::string port;
    friend bool operator==(const HostEndpoint&, const HostEndpoint&) = default;
};

// Any endpoint that is not a host endpoint (a service name, a URL). The data
// path refuses these; the description only tells test failures apart.
struct OtherEndpoint {
    std::string description;
    friend bool operator==(const OtherEndpoint&, const OtherEndpoint&) = default;
};

using Endpoint = std::variant<HostEndpoint, OtherEndpoint>;

inline Endpoint endpointWithHostname(std::string hostname, std::string port) {
    return HostEndpoint{std::move(hostname), std::move(port)};
}

// The host endpoint inside, or null.
inline const HostEndpoint* hostEndpoint(const Endpoint& endpoint) {
    return std::get_if<HostEndpoint>(&endpoint);
}

// An IPv4 or IPv6 socket address as a host endpoint with numeric texts
// ("127.0.0.1", "::1", "fe80::1%lo"; port "443"); none for any other family or
// a length too short for its family.
std::optional<HostEndpoint> numericHostEndpoint(const sockaddr* address, socklen_t length);

}  // namespace kestrova
