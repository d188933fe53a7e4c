#include "tools/engine/Lines.hpp"

#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"

namespace kestrova::engine::Lines {

namespace {

using Json = nlohmann::ordered_json;

// Replacing keeps a line printable even if a text is not UTF-8.
std::string text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string startLine(const StartInput& input, bool withCapability) {
    Json line{{"protocolVersion", CaptureIdentity::protocolVersion},
              {"session", input.session.lowercase()},
              {"socket", input.socket},
              {"enginePID", input.enginePID}};
    if (withCapability)
        line["capability"] = input.capability;
    return text(line);
}

}  // namespace kestrova::engine::Lines
