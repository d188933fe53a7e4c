#pragma once

#include <chrono>
#include <cstddef>

#include "base/Seconds.hpp"

// The lifecycle's fixed limits and time-outs. Nothing configures them.
namespace kestrova::Limits {

// Helper requests.
inline constexpr std::size_t startInputMax = 4'096;
inline constexpr std::size_t socketPathMax = 103;

// App messages.
inline constexpr std::size_t appReplyMax = 128;
inline constexpr Seconds appReplyTimeout{2.0};

// The wait for a provider to reach a state.
inline constexpr Seconds stateWaitTimeout{15.0};
inline constexpr std::chrono::milliseconds statePollPause{100};

}  // namespace kestrova::Limits
