#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/flow/Endpoint.hpp"

// The network settings a transparent proxy applies: which flows the system hands to it.
namespace kestrova {

// The platform's values (NENetworkRuleProtocol, NETrafficDirection).
enum class NetworkRuleProtocol { any = 0, tcp = 1, udp = 2 };
enum class TrafficDirection { any = 0, inbound = 1, outbound = 2 };

// Flows that match every given part: an absent network matches every address (its prefix is then
// 0); a network is a numeric address whose prefix is at most its bit length.
struct NetworkRule {
    std::optional<HostEndpoint> remoteNetwork;
    int remotePrefix = 0;
    std::optional<HostEndpoint> localNetwork;
    int localPrefix = 0;
    NetworkRuleProtocol protocol = NetworkRuleProtocol::any;
    TrafficDirection direction = TrafficDirection::any;

    friend bool operator==(const NetworkRule&, const NetworkRule&) = default;
};

struct TransparentProxyNetworkSettings {
    std::string tunnelRemoteAddress;  // a numeric IPv4 or IPv6 address
    std::vector<NetworkRule> includedNetworkRules;

    friend bool operator==(const TransparentProxyNetworkSettings&,
                           const TransparentProxyNetworkSettings&) = default;
};

// Settings the platform could apply: the tunnel address and every rule's networks are numeric
// addresses, and every prefix fits its network (0 without one).
bool isValid(const TransparentProxyNetworkSettings& settings);

}  // namespace kestrova
