#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lifecycle/Uuid.hpp"
#include "provider/EngineMessages.hpp"

// The JSON lines the engine prints on standard output, each without its line feed.
namespace kestrova::engine::Lines {

struct StartInput {
    Uuid session;
    std::string socket;
    std::int32_t enginePID = 0;
    std::string capability;
};

// The start input the capture helper reads: protocolVersion, session, socket,
// enginePID and capability. The capability is the session's secret; without
// withCapability the member is left out and the line only describes the session.
std::string startLine(const StartInput& input, bool withCapability);

// One captured flow: {"kind":"tcp","pid":..,"path":..,"remote":{"host":..,"port":..}}
// or {"kind":"udp",...,"local":{...}}; members whose field is unset are left
// out. None for a NewFlow that names neither kind.
std::optional<std::string> flowLine(const ZuzovidevIpc_NewFlow& flow);

}  // namespace kestrova::engine::Lines
