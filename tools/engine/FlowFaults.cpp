#include "tools/engine/FlowFaults.hpp"

#include <algorithm>
#include <limits>

namespace kestrova::engine {

namespace {

constexpr auto unlimited = std::numeric_limits<std::size_t>::max();

std::size_t left(std::uint64_t count, std::uint64_t after) {
    if (count >= after)
        return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(after - count, unlimited));
}

}  // namespace

std::size_t FlowFaults::untilDue(std::uint16_t port) const {
    if (!cut_ && options_.cutFlowsTo == port)
        return left(cutCount_, options_.faultAfter);
    if (!paused_ && options_.pauseFlowsTo == port)
        return left(pauseCount_, options_.faultAfter);
    return unlimited;
}

FlowFaults::Step FlowFaults::relayed(std::uint16_t port, std::size_t bytes) {
    if (!cut_ && options_.cutFlowsTo == port) {
        cutCount_ += bytes;
        if (cutCount_ >= options_.faultAfter) {
            cut_ = true;
            return {Kind::cut, {}};
        }
    } else if (!paused_ && options_.pauseFlowsTo == port) {
        pauseCount_ += bytes;
        if (pauseCount_ >= options_.faultAfter) {
            paused_ = true;
            return {Kind::pause, options_.pauseFor};
        }
    }
    return {};
}

}  // namespace kestrova::engine
