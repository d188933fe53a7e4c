#include "provider/InterceptScope.hpp"

#include "base/Errors.hpp"

namespace kestrova {
namespace {

// Comparing with the canonical decimal text rejects signs, leading zeros and
// anything around the number.
bool isInterceptionMessage(const std::string& action, std::uint32_t enginePID) {
    const std::string digits = std::to_string(enginePID);
    return action.size() == digits.size() + 1 && action.front() == '!' &&
           action.compare(1, std::string::npos, digits) == 0;
}

}  // namespace

void InterceptScope::apply(const std::vector<std::string>& actions) {
    if (closed)
        return;
    if (actions.empty()) {
        enabled = false;
        closed = true;
        return;
    }
    if (actions.size() == 1 && isInterceptionMessage(actions.front(), enginePID)) {
        enabled = true;
        return;
    }
    enabled = false;
    closed = true;
    throw IPCError::invalidFrame;
}

}  // namespace kestrova
