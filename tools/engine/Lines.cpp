#include "tools/engine/Lines.hpp"

#include <nlohmann/json.hpp>

#include "lifecycle/CaptureIdentity.hpp"

namespace kestrova::engine::Lines {

namespace {

using Json = nlohmann::ordered_json;

// Texts from the wire have been checked as UTF-8 by the decoder; replacing
// keeps a line printable even if a future field is not.
std::string text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json address(const ZuzovidevIpc_Address& address) {
    return Json{{"host", address.host()}, {"port", address.port()}};
}

void describeProcess(Json& line, const ZuzovidevIpc_TunnelInfo& info) {
    if (info.has_pid())
        line["pid"] = info.pid();
    if (info.has_process_name())
        line["path"] = info.process_name();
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

std::optional<std::string> flowLine(const ZuzovidevIpc_NewFlow& flow) {
    Json line;
    if (flow.has_tcp()) {
        line["kind"] = "tcp";
        describeProcess(line, flow.tcp().tunnel_info());
        if (flow.tcp().has_remote_address())
            line["remote"] = address(flow.tcp().remote_address());
    } else if (flow.has_udp()) {
        line["kind"] = "udp";
        describeProcess(line, flow.udp().tunnel_info());
        if (flow.udp().has_local_address())
            line["local"] = address(flow.udp().local_address());
    } else {
        return std::nullopt;
    }
    return text(line);
}

}  // namespace kestrova::engine::Lines
