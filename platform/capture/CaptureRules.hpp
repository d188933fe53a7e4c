#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/extension/NetworkSettings.hpp"

// The nftables rule set that hands the flows a transparent proxy's settings include to its
// listeners, and the marks and routing that go with it.
//
// Locally made packets of an included flow get the capture mark in the output hook; policy
// routing sends marked packets back in through the loopback device, where the prerouting hook
// hands them to the listeners with TPROXY. Packets to local addresses, and packets of sockets
// that carry the bypass mark (every socket the capture itself opens toward a destination), are
// never marked: without that exclusion the capture would loop into itself.
namespace kestrova::capture {

inline constexpr std::string_view tableName = "kestrova_capture";
inline constexpr std::uint32_t captureMark = 0x4b43;  // "KC"
inline constexpr std::uint32_t bypassMark = 0x4b53;   // "KS"
inline constexpr std::uint32_t routingTable = 0x4b43;
inline constexpr std::uint32_t routingPriority = 0x4b43;

// The nftables expression that matches the flows of one rule in the output hook: its
// protocol, its networks (a numeric address with a prefix), its direction. None for a rule that
// matches no locally made flow (inbound only).
std::optional<std::string> ruleMatch(const NetworkRule& rule);

// The whole transaction that installs, or atomically replaces, the capture table for
// `settings`, with TPROXY to `port` on 127.0.0.1 and ::1. The table is owned by the process
// whose netlink socket loads it. Settings must be valid (isValid).
std::string captureRuleset(const TransparentProxyNetworkSettings& settings, std::uint16_t port);

}  // namespace kestrova::capture
