#include "provider/InterceptScope.hpp"

#include "lifecycle/Errors.hpp"

namespace kestrova {

void InterceptScope::apply(const std::vector<std::string>& actions) {
    if (closed)
        return;
    if (actions.empty()) {
        enabled = false;
        closed = true;
        return;
    }
    // Comparing with the canonical decimal text rejects signs, leading zeros
    // and anything around the number.
    if (actions.size() == 1 && actions.front() == "!" + std::to_string(enginePID)) {
        enabled = true;
        return;
    }
    enabled = false;
    closed = true;
    throw IPCError::invalidFrame;
}

}  // namespace kestrova
