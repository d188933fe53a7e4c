#pragma once

#include <chrono>

// The helper's fixed limits and time-outs. Nothing configures them.
namespace kestrova::Limits {

using Seconds = std::chrono::duration<double>;

inline constexpr Seconds operationLockTimeout{20.0};
inline constexpr std::chrono::milliseconds operationLockRetry{100};
inline constexpr std::chrono::milliseconds parentWatchInterval{200};
inline constexpr std::chrono::seconds activationTimeout{180};

}  // namespace kestrova::Limits
