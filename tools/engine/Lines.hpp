#pragma once

#include <cstdint>
#include <string>

#include "base/Uuid.hpp"

// The start line the engine prints on standard output and gives its helper, without its line
// feed. The flows it relays go to its flow log (FlowLog.hpp).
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

}  // namespace kestrova::engine::Lines
