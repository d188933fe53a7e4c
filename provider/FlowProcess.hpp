#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova {

// The source process of a captured flow, as the engine is told about it.
struct FlowProcess {
    std::uint32_t pid = 0;
    // Absent when the executable path could not be read.
    std::optional<std::string> path;

    friend bool operator==(const FlowProcess&, const FlowProcess&) = default;
};

}  // namespace kestrova
