#pragma once

#include <optional>
#include <string_view>

#include "base/StartParameters.hpp"
#include "base/Uuid.hpp"
#include "platform/TunnelProviderProtocol.hpp"

// The settings by which a session's parameters travel from the helper to the
// extension inside a proxy configuration, and the rule by which both sides
// tell the system's own configurations from every other one on the machine.
namespace kestrova::ProviderConfiguration {

// Keys of the provider-configuration dictionary. The socket path has no key:
// it travels only as the protocol's server address.
namespace Key {
inline constexpr std::string_view owner = "owner";
inline constexpr std::string_view configuration = "configuration";
inline constexpr std::string_view session = "session";
inline constexpr std::string_view enginePID = "enginePID";
inline constexpr std::string_view capability = "capability";
inline constexpr std::string_view protocolVersion = "protocolVersion";
}  // namespace Key

// The description every configuration the system creates carries.
inline constexpr std::string_view localizedDescription = "Kestrova Network Capture";

// The protocol of a new configuration with this id for this session: the
// extension as provider, the socket as server address, and the six entries
// (the id in upper case, the session in lower case, the two numbers as integers).
TunnelProviderProtocol providerProtocol(const StartParameters& parameters, const Uuid& id);

// The configuration's tunnel-provider protocol when the configuration is the
// system's own: a tunnel-provider protocol for the extension whose dictionary
// holds the owner tag as text. Null for every foreign configuration.
const TunnelProviderProtocol* ownedProtocol(const ProtocolConfiguration& configuration);
// The result points into the argument, which must outlive it.
const TunnelProviderProtocol* ownedProtocol(const ProtocolConfiguration&&) = delete;

bool isOwned(const ProtocolConfiguration& configuration);

// The entry read back as a UUID, in either letter case; none when it is
// missing, not text, or not UUID text.
std::optional<Uuid> configurationId(const TunnelProviderProtocol& protocol);
std::optional<Uuid> sessionId(const TunnelProviderProtocol& protocol);

// The extension's reading of the configuration it was started with: the
// ownership checks, then the stored values rebuilt into a start input and
// validated like the helper's own, for the user named in the socket path.
// Throws IPCError::unauthorized when the configuration is not the system's or
// lacks an entry, the JSON library's error when the stored values cannot be
// written as JSON, IPCError::invalidFrame when the socket path names no user,
// and otherwise whatever HelperRequest::start throws.
StartParameters startParameters(const ProtocolConfiguration& configuration);

}  // namespace kestrova::ProviderConfiguration
