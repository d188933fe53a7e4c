#include "tools/engine/Destination.hpp"

#include <string>

namespace kestrova::engine::Destination {

namespace ip = boost::asio::ip;

std::optional<ip::address> literal(std::string_view host) {
    // The longest IPv6 text with an embedded IPv4 quad is 45 characters. The
    // parser reads a C string, so a NUL would cut the text short unseen.
    if (host.empty() || host.size() > 45 || host.find('\0') != std::string_view::npos ||
        host.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code error;
    const auto address = ip::make_address(std::string(host), error);
    if (error)
        return std::nullopt;
    return address;
}

bool isLoopback(const ip::address& address) {
    if (address.is_v4())
        return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    if (v6.is_loopback())
        return true;
    return v6.is_v4_mapped() && ip::make_address_v4(ip::v4_mapped, v6).is_loopback();
}

std::optional<std::uint16_t> port(std::uint32_t value) {
    if (value < 1 || value > 65'535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace kestrova::engine::Destination
