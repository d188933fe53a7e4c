#include "lifecycle/ProviderConfiguration.hpp"

#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "lifecycle/HelperRequest.hpp"

namespace kestrova::ProviderConfiguration {
namespace {

const PropertyList* entry(const PropertyList::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

std::optional<Uuid> uuidEntry(const TunnelProviderProtocol& protocol, std::string_view key) {
    if (!protocol.providerConfiguration)
        return std::nullopt;
    const auto* value = entry(*protocol.providerConfiguration, key);
    const auto* text = value ? value->asText() : nullptr;
    return text ? Uuid::parse(*text) : std::nullopt;
}

std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const auto end = text.find(separator);
        const auto piece = text.substr(0, end);
        if (!piece.empty())
            result.push_back(piece);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return result;
}

// The user id is the third "-"-piece of the socket's folder name, as in
// "/private/tmp/kestrova-capture-501-<session>/engine.sock". Whether the whole
// path is the right one is left to the start-input rules that follow.
std::uint32_t socketUser(std::string_view socket) {
    const auto path = pieces(socket, '/');
    if (path.size() != 4)
        throw IPCError::invalidFrame;
    const auto name = pieces(path[2], '-');
    if (name.size() < 3)
        throw IPCError::invalidFrame;
    const auto digits = name[2];
    std::uint32_t uid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (error != std::errc{} || end != digits.data() + digits.size())
        throw IPCError::invalidFrame;
    return uid;
}

}  // namespace

TunnelProviderProtocol providerProtocol(const StartParameters& parameters, const Uuid& id) {
    PropertyList::Dictionary dictionary;
    dictionary.emplace(Key::owner, PropertyList::text(std::string(CaptureIdentity::owner)));
    dictionary.emplace(Key::configuration, PropertyList::text(id.uppercase()));
    dictionary.emplace(Key::session, PropertyList::text(parameters.session.lowercase()));
    dictionary.emplace(Key::enginePID, PropertyList::integer(parameters.enginePID));
    dictionary.emplace(Key::capability, PropertyList::text(parameters.capability));
    dictionary.emplace(Key::protocolVersion,
                       PropertyList::integer(CaptureIdentity::protocolVersion));
    return TunnelProviderProtocol{std::string(CaptureIdentity::provider), parameters.socket,
                                  std::move(dictionary)};
}

const TunnelProviderProtocol* ownedProtocol(const ProtocolConfiguration& configuration) {
    const auto* protocol = std::get_if<TunnelProviderProtocol>(&configuration);
    if (!protocol || protocol->providerBundleIdentifier != CaptureIdentity::provider ||
        !protocol->providerConfiguration) {
        return nullptr;
    }
    const auto* owner = entry(*protocol->providerConfiguration, Key::owner);
    const auto* text = owner ? owner->asText() : nullptr;
    return text && *text == CaptureIdentity::owner ? protocol : nullptr;
}

bool isOwned(const ProtocolConfiguration& configuration) {
    return ownedProtocol(configuration) != nullptr;
}

std::optional<Uuid> configurationId(const TunnelProviderProtocol& protocol) {
    return uuidEntry(protocol, Key::configuration);
}

std::optional<Uuid> sessionId(const TunnelProviderProtocol& protocol) {
    return uuidEntry(protocol, Key::session);
}

StartParameters startParameters(const ProtocolConfiguration& configuration) {
    const auto* protocol = ownedProtocol(configuration);
    if (!protocol)
        throw IPCError::unauthorized;
    const auto& dictionary = *protocol->providerConfiguration;

    // Only an integer in range is a process id; 42.0, true and "42" are not,
    // whatever number they spell.
    const auto* pidEntry = entry(dictionary, Key::enginePID);
    const auto pid = pidEntry ? pidEntry->asInteger() : std::nullopt;
    if (!pid || *pid < std::numeric_limits<std::int32_t>::min() ||
        *pid > std::numeric_limits<std::int32_t>::max()) {
        throw IPCError::unauthorized;
    }
    const auto enginePID = static_cast<std::int32_t>(*pid);
    if (!protocol->serverAddress)
        throw IPCError::unauthorized;
    // Session and capability are only required to be present here: the rebuilt
    // start input carries them unchanged, and its own rules refuse a wrong type.
    const auto* session = entry(dictionary, Key::session);
    const auto* capability = entry(dictionary, Key::capability);
    if (!session || !capability)
        throw IPCError::unauthorized;
    const auto* version = entry(dictionary, Key::protocolVersion);

    nlohmann::json input = nlohmann::json::object();
    input["protocolVersion"] = version ? version->toJson() : nlohmann::json(0);
    input["session"] = session->toJson();
    input["socket"] = *protocol->serverAddress;
    input["enginePID"] = enginePID;
    input["capability"] = capability->toJson();
    const auto text = input.dump();

    const auto uid = socketUser(*protocol->serverAddress);
    return HelperRequest::start(bytesOf(text), enginePID, uid);
}

}  // namespace kestrova::ProviderConfiguration
