#include "provider/ProviderMessage.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"
#include "lifecycle/JsonValues.hpp"
#include "provider/Limits.hpp"

namespace kestrova::ProviderMessage {
namespace {

std::optional<Message> decode(const nlohmann::json& object) {
    constexpr const char* names[] = {"protocolVersion", "operation", "session", "capability"};
    if (object.size() != std::size(names))
        return std::nullopt;
    for (const char* name : names) {
        if (!object.contains(name))
            return std::nullopt;
    }
    const auto version = JsonValues::integer(object.at("protocolVersion"));
    const auto& operation = object.at("operation");
    const auto& session = object.at("session");
    const auto& capability = object.at("capability");
    if (!version || !operation.is_string() || !session.is_string() || !capability.is_string()) {
        return std::nullopt;
    }
    return Message{*version, operation.get<std::string>(), session.get<std::string>(),
                   capability.get<std::string>()};
}

// The capability is a secret: compare it without leaking where it differs.
bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool permitsQuiesce(ByteView message, const std::optional<StartParameters>& parameters) {
    if (message.size() > Limits::appMessageMax)
        return false;
    if (!parameters)
        return false;
    const auto object = nlohmann::json::parse(textOf(message), nullptr, false);
    if (!object.is_object())
        return false;
    const auto request = decode(object);
    if (!request)
        return false;
    return request->protocolVersion == CaptureIdentity::protocolVersion &&
           request->operation == "quiesce" && request->session == parameters->session.lowercase() &&
           sameSecret(request->capability, parameters->capability);
}

}  // namespace kestrova::ProviderMessage
