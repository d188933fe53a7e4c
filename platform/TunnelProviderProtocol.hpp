#pragma once

#include <optional>
#include <string>
#include <variant>

#include "platform/PropertyList.hpp"

namespace kestrova {

// The protocol of a proxy configuration that hands its traffic to a provider
// extension. Every setting may be missing in a configuration the system did not
// make, so each is optional and a reader must check it.
struct TunnelProviderProtocol {
    std::optional<std::string> providerBundleIdentifier;
    std::optional<std::string> serverAddress;
    std::optional<PropertyList::Dictionary> providerConfiguration;

    friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

// Any other kind of protocol a configuration on the machine may carry (a VPN
// protocol such as IKEv2, say). The system never makes one; it keeps the kind
// only so that such a configuration survives being listed and stays foreign.
struct OtherProtocol {
    std::string kind;

    friend bool operator==(const OtherProtocol&, const OtherProtocol&) = default;
};

// A manager's protocol configuration.
using ProtocolConfiguration = std::variant<TunnelProviderProtocol, OtherProtocol>;

}  // namespace kestrova
