#include "lifecycle/HelperRequest.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "lifecycle/CaptureIdentity.hpp"
#include "lifecycle/Errors.hpp"
#include "lifecycle/JsonValues.hpp"
#include "lifecycle/Limits.hpp"

namespace kestrova::HelperRequest {
namespace {

constexpr std::array<std::string_view, 1> engineCallers{"com.kestrovaapp.network-capture.engine"};
constexpr std::array<std::string_view, 2> appCallers{
    "com.kestrovaapp.desktop",
    "com.kestrovaapp.desktop.networkcapture.local",
};

constexpr std::array<const char*, 5> memberNames{"protocolVersion", "session", "socket",
                                                 "enginePID", "capability"};

constexpr std::size_t capabilityLength = 64;

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Reads the input and notes whether the top-level object names a member twice.
// The reader keeps only the last of such members, so a text that says two
// different things about, say, the socket would otherwise pass on whichever
// value happens to come last.
nlohmann::json parse(std::string_view text, bool& repeatedMember) {
    std::set<std::string, std::less<>> names;
    repeatedMember = false;
    const nlohmann::json::parser_callback_t watch =
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            // Keys at depth 1 are the member names of a top-level object, and only those.
            if (depth == 1 && event == nlohmann::json::parse_event_t::key &&
                !names.insert(parsed.get<std::string>()).second) {
                repeatedMember = true;
            }
            return true;
        };
    auto value = nlohmann::json::parse(text.begin(), text.end(), watch);
    if (!value.is_object() && !value.is_array()) {
        // The start input is always a structured value; a lone scalar is as
        // malformed as broken text and is reported the same way.
        const auto first = text.find_first_not_of(" \t\n\r\xEF\xBB\xBF");
        throw nlohmann::json::parse_error::create(
            101, first == std::string_view::npos ? 0 : first + 1,
            "syntax error while parsing value - the top-level value must be an object or an "
            "array",
            nullptr);
    }
    return value;
}

struct StartInput {
    std::int64_t protocolVersion;
    std::string session;
    std::string socket;
    std::int32_t enginePID;
    std::string capability;
};

std::optional<StartInput> decode(const nlohmann::json& object) {
    const auto version = JsonValues::integer(object.at("protocolVersion"));
    const auto pid = JsonValues::integer32(object.at("enginePID"));
    const auto& session = object.at("session");
    const auto& socket = object.at("socket");
    const auto& capability = object.at("capability");
    if (!version || !pid || !session.is_string() || !socket.is_string() ||
        !capability.is_string()) {
        return std::nullopt;
    }
    return StartInput{*version, session.get<std::string>(), socket.get<std::string>(), *pid,
                      capability.get<std::string>()};
}

}  // namespace

void validateParent(std::string_view identifier, HelperOperation operation) {
    const auto permitted = [&](const auto& callers) {
        return std::find(callers.begin(), callers.end(), identifier) != callers.end();
    };
    const bool allowed =
        operation == HelperOperation::start ? permitted(engineCallers) : permitted(appCallers);
    if (!allowed)
        throw RequestError::unauthorized;
}

StartParameters start(ByteView input, std::int32_t parentPID, std::uint32_t uid) {
    if (input.size() > Limits::startInputMax)
        throw RequestError::invalid;

    bool repeatedMember = false;
    const auto request = parse(textOf(input), repeatedMember);
    if (request.is_array())
        throw RequestError::invalid;

    if (repeatedMember || request.size() != memberNames.size())
        throw RequestError::invalid;
    for (const char* name : memberNames) {
        if (!request.contains(name))
            throw RequestError::invalid;
    }

    const auto fields = decode(request);
    if (!fields)
        throw RequestError::invalid;

    if (fields->protocolVersion != CaptureIdentity::protocolVersion)
        throw RequestError::invalid;

    const auto session = Uuid::parse(fields->session);
    if (!session || session->lowercase() != fields->session)
        throw RequestError::invalid;

    if (fields->socket != engineSocketPath(uid, fields->session))
        throw RequestError::invalid;
    // Cannot fire while the path rule above holds (its longest form, for the
    // largest user id, is 89 bytes); kept so that the limit the engine's
    // socket must meet does not depend on the shape of that rule.
    if (fields->socket.size() > Limits::socketPathMax)
        throw RequestError::invalid;

    if (fields->enginePID != parentPID || parentPID < 2)
        throw RequestError::invalid;

    if (fields->capability.size() != capabilityLength ||
        !std::all_of(fields->capability.begin(), fields->capability.end(), isLowerHex)) {
        throw RequestError::invalid;
    }

    return StartParameters{*session, fields->socket, parentPID, fields->capability};
}

std::string engineSocketPath(std::uint32_t uid, std::string_view session) {
    std::string path = "/private/tmp/kestrova-capture-";
    path += std::to_string(uid);
    path += '-';
    path += session;
    path += "/engine.sock";
    return path;
}

}  // namespace kestrova::HelperRequest
