#include "lifecycle/HelperRequest.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "lifecycle/JsonValues.hpp"
#include "lifecycle/Limits.hpp"
#include "platform/netext/Diagnosis.hpp"

namespace kestrova::HelperRequest {
namespace {

// Which rule refused the input, for the diagnostics; never the values themselves, since the
// input carries the session's capability.
void noteRefusal(std::string_view rule, std::string_view error = errorName(RequestError::invalid)) {
    diagnosis::note({"check the start input", std::string(error), 0, {}, std::string(rule)});
}

[[noreturn]] void refuse(std::string_view rule) {
    noteRefusal(rule);
    throw RequestError::invalid;
}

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
    // The reader takes a NUL byte for the end of its input and would accept a valid object
    // followed by a NUL and anything at all. A NUL is no JSON text anywhere, so it fails the way
    // other malformed text fails.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        noteRefusal("a NUL byte in the text", "JSON error 101");
        throw nlohmann::json::parse_error::create(
            101, nul + 1, "syntax error while parsing value - invalid literal (a NUL byte)",
            nullptr);
    }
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
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text.begin(), text.end(), watch);
    } catch (const nlohmann::json::exception& error) {
        noteRefusal("not JSON text", "JSON error " + std::to_string(error.id));
        throw;
    }
    if (!value.is_object() && !value.is_array()) {
        noteRefusal("a bare value at the top level", "JSON error 101");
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
        refuse("longer than 4096 bytes");

    bool repeatedMember = false;
    const auto request = parse(textOf(input), repeatedMember);
    if (request.is_array())
        refuse("an array, not an object");

    if (repeatedMember || request.size() != memberNames.size())
        refuse("not exactly the five members");
    for (const char* name : memberNames) {
        if (!request.contains(name))
            refuse("not exactly the five members");
    }

    const auto fields = decode(request);
    if (!fields)
        refuse("a member of the wrong type");

    if (fields->protocolVersion != CaptureIdentity::protocolVersion)
        refuse("protocolVersion is not 1");

    const auto session = Uuid::parse(fields->session);
    if (!session || session->lowercase() != fields->session)
        refuse("session is not a UUID in lower-case canonical form");

    if (fields->socket != engineSocketPath(uid, fields->session))
        refuse("socket is not this user's engine socket for the session");
    // Cannot fire while the path rule above holds (its longest form, for the
    // largest user id, is 89 bytes); kept so that the limit the engine's
    // socket must meet does not depend on the shape of that rule.
    if (fields->socket.size() > Limits::socketPathMax)
        refuse("socket is longer than 103 bytes");

    if (fields->enginePID != parentPID || parentPID < 2)
        refuse("enginePID is not the calling process");

    if (fields->capability.size() != capabilityLength ||
        !std::all_of(fields->capability.begin(), fields->capability.end(), isLowerHex)) {
        refuse("capability is not 64 lower-case hexadecimal digits");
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
