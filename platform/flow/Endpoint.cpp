#include "platform/flow/Endpoint.hpp"

#include <netdb.h>
#include <netinet/in.h>

namespace kestrova {

std::optional<HostEndpoint> numericHostEndpoint(const sockaddr* address, socklen_t length) {
    if (address == nullptr)
        return std::nullopt;
    const auto family =
        length >= static_cast<socklen_t>(sizeof(sa_family_t)) ? address->sa_family : AF_UNSPEC;
    if (family == AF_INET) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in)))
            return std::nullopt;
    } else if (family == AF_INET6) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in6)))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getnameinfo(address, length, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return std::nullopt;
    }
    return HostEndpoint{host, port};
}

}  // namespace kestrova
