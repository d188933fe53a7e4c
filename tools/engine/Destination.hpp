#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

// Where the engine may relay a captured flow. By default only to this
// machine's loopback addresses, and only to addresses written out: a host name
// would need a resolver, and resolving is itself traffic beyond loopback.
namespace kestrova::engine::Destination {

// The address a host text spells: a dotted IPv4 quad or an IPv6 text without a
// zone. Anything else (a name, an embedded NUL, "127.1") gives none.
std::optional<boost::asio::ip::address> literal(std::string_view host);

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6 (which the kernel sends
// over IPv4 loopback).
bool isLoopback(const boost::asio::ip::address& address);

// A port a datagram or connection can go to: 1 to 65535.
std::optional<std::uint16_t> port(std::uint32_t value);

}  // namespace kestrova::engine::Destination
