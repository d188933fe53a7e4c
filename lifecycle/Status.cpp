#include "lifecycle/Status.hpp"

#include <nlohmann/json.hpp>

#include "lifecycle/JsonValues.hpp"

namespace kestrova {

std::string Status::json() const {
    nlohmann::ordered_json object;
    object["protocolVersion"] = protocolVersion;
    object["configured"] = configured;
    object["connected"] = connected;
    object["verifiedStopped"] = verifiedStopped;
    return object.dump();
}

std::optional<Status> Status::decode(std::string_view text) {
    const auto object = JsonValues::parse(text);
    if (!object.is_object())
        return std::nullopt;

    const auto* version = JsonValues::member(object, "protocolVersion");
    const auto* configured = JsonValues::member(object, "configured");
    const auto* connected = JsonValues::member(object, "connected");
    const auto* stopped = JsonValues::member(object, "verifiedStopped");
    if (!version || !configured || !connected || !stopped)
        return std::nullopt;

    const auto versionValue = JsonValues::integer(*version);
    const auto configuredValue = JsonValues::integer(*configured);
    if (!versionValue || !configuredValue || !connected->is_boolean() || !stopped->is_boolean()) {
        return std::nullopt;
    }
    return Status{*versionValue, *configuredValue, connected->get<bool>(), stopped->get<bool>()};
}

}  // namespace kestrova
