#pragma once

#include <chrono>

#include "base/Seconds.hpp"

// The helper's fixed limits and time-outs. Nothing configures them.
namespace kestrova::Limits {

inline constexpr Seconds operationLockTimeout{20.0};
inline constexpr std::chrono::milliseconds operationLockRetry{100};
inline constexpr std::chrono::milliseconds parentWatchInterval{200};
inline constexpr std::chrono::seconds activationTimeout{180};

}  // namespace kestrova::Limits
