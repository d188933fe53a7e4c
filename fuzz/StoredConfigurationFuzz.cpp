// A configuration record as it lies on disk, read the way the helper's store
// and the extension read it. Decoding never throws; a decoded record writes
// back to a record that decodes to the same one. The ownership rule holds
// exactly for the system's own configurations, the id and session readers
// give only what the entry says, and the extension's start reading fails only
// with the errors it documents: unauthorized for every foreign configuration,
// and whatever it accepts is a start input the helper would accept, with the
// session the store reads from the same record.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "lifecycle/Limits.hpp"
#include "lifecycle/ProviderConfiguration.hpp"
#include "platform/netext/PreferencesError.hpp"
#include "platform/netext/Records.hpp"

namespace {

using namespace kestrova;
namespace Key = ProviderConfiguration::Key;

const PropertyList* entry(const TunnelProviderProtocol& protocol, std::string_view key) {
    const auto found = protocol.providerConfiguration->find(key);
    return found == protocol.providerConfiguration->end() ? nullptr : &found->second;
}

// The ownership rule read straight off the record.
bool ownedByRule(const ProtocolConfiguration& configuration) {
    const auto* protocol = std::get_if<TunnelProviderProtocol>(&configuration);
    if (protocol == nullptr || protocol->providerBundleIdentifier != CaptureIdentity::provider ||
        !protocol->providerConfiguration) {
        return false;
    }
    const auto* owner = entry(*protocol, Key::owner);
    return owner != nullptr && owner->asText() != nullptr &&
           *owner->asText() == CaptureIdentity::owner;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An id the store read must be the entry's own text, in either letter case.
void checkUuidEntry(const TunnelProviderProtocol& protocol, std::string_view key,
                    const std::optional<Uuid>& read) {
    if (!read)
        return;
    const auto* value = entry(protocol, key);
    KESTROVA_FUZZ_CHECK(value != nullptr && value->asText() != nullptr);
    KESTROVA_FUZZ_CHECK(lowered(*value->asText()) == read->lowercase());
    KESTROVA_FUZZ_CHECK(Uuid::parse(read->uppercase()) == read);
}

// What the extension started with must be a session the helper would start:
// the stored values unchanged, the one socket path of some user for the
// session, a process id the helper accepts, a capability of 64 lower-case
// hexadecimal digits, and the protocol version 1.
void checkAccepted(const TunnelProviderProtocol& protocol, const StartParameters& parameters) {
    const std::string session = parameters.session.lowercase();
    const auto* storedSession = entry(protocol, Key::session);
    KESTROVA_FUZZ_CHECK(storedSession != nullptr && storedSession->asText() != nullptr &&
                        *storedSession->asText() == session);
    KESTROVA_FUZZ_CHECK(ProviderConfiguration::sessionId(protocol) == parameters.session);

    KESTROVA_FUZZ_CHECK(protocol.serverAddress == parameters.socket);
    KESTROVA_FUZZ_CHECK(parameters.socket.size() <= Limits::socketPathMax);
    constexpr std::string_view prefix = "/private/tmp/kestrova-capture-";
    KESTROVA_FUZZ_CHECK(parameters.socket.starts_with(prefix));
    const std::string_view afterPrefix = std::string_view(parameters.socket).substr(prefix.size());
    std::uint32_t uid = 0;
    const auto parsed =
        std::from_chars(afterPrefix.data(), afterPrefix.data() + afterPrefix.size(), uid);
    KESTROVA_FUZZ_CHECK(parsed.ec == std::errc{});
    KESTROVA_FUZZ_CHECK(parameters.socket == HelperRequest::engineSocketPath(uid, session));

    const auto* pid = entry(protocol, Key::enginePID);
    KESTROVA_FUZZ_CHECK(pid != nullptr && pid->asInteger() == parameters.enginePID);
    KESTROVA_FUZZ_CHECK(parameters.enginePID > 0);

    const auto* capability = entry(protocol, Key::capability);
    KESTROVA_FUZZ_CHECK(capability != nullptr && capability->asText() != nullptr &&
                        *capability->asText() == parameters.capability);
    KESTROVA_FUZZ_CHECK(fuzz::isCapabilityText(parameters.capability));

    const auto* version = entry(protocol, Key::protocolVersion);
    KESTROVA_FUZZ_CHECK(version != nullptr &&
                        version->asInteger() == CaptureIdentity::protocolVersion);
}

void checkReaders(const ProtocolConfiguration& configuration) {
    // The store's side: the ownership rule and the two ids it reads back.
    const auto* owned = ProviderConfiguration::ownedProtocol(configuration);
    KESTROVA_FUZZ_CHECK((owned != nullptr) == ownedByRule(configuration));
    KESTROVA_FUZZ_CHECK(ProviderConfiguration::isOwned(configuration) == (owned != nullptr));
    if (owned != nullptr) {
        KESTROVA_FUZZ_CHECK(owned == std::get_if<TunnelProviderProtocol>(&configuration));
        checkUuidEntry(*owned, Key::configuration, ProviderConfiguration::configurationId(*owned));
        checkUuidEntry(*owned, Key::session, ProviderConfiguration::sessionId(*owned));
    }

    // The extension's side.
    try {
        const auto parameters = ProviderConfiguration::startParameters(configuration);
        KESTROVA_FUZZ_CHECK(owned != nullptr);
        checkAccepted(*owned, parameters);
    } catch (IPCError error) {
        KESTROVA_FUZZ_CHECK(error == IPCError::unauthorized || error == IPCError::invalidFrame);
        KESTROVA_FUZZ_CHECK(owned != nullptr || error == IPCError::unauthorized);
    } catch (RequestError error) {
        KESTROVA_FUZZ_CHECK(error == RequestError::invalid);
        KESTROVA_FUZZ_CHECK(owned != nullptr);
    }
    // No JSON error may leave it either: every stored value came out of JSON
    // text, so the start input rebuilt from them can always be written and read.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto record = netext::decodeConfiguration(textOf({data, size}));
    if (!record)
        return 0;

    std::optional<std::string> written;
    try {
        written = netext::encodeConfiguration(*record);
    } catch (const PreferencesError&) {
    }
    KESTROVA_FUZZ_CHECK(written.has_value());
    const auto reread = netext::decodeConfiguration(*written);
    KESTROVA_FUZZ_CHECK(reread == record);
    KESTROVA_FUZZ_CHECK(netext::encodeConfiguration(*reread) == *written);

    if (record->protocolConfiguration)
        checkReaders(*record->protocolConfiguration);
    return 0;
}
