#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova {

// Whether the engine of a session has switched interception on. The engine
// may switch it on (the single action "!" followed by its own process id in
// decimal) and end it (no actions); anything else ends it as well and is an
// error. Once closed, the scope ignores every later action list.
struct InterceptScope {
    std::uint32_t enginePID = 0;
    bool enabled = false;
    bool closed = false;

    // Throws IPCError::invalidFrame for an action list that is neither of the two.
    void apply(const std::vector<std::string>& actions);
};

}  // namespace kestrova
