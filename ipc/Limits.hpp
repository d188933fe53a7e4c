#pragma once

#include <chrono>
#include <cstddef>

#include "base/Seconds.hpp"

// The IPC channel's fixed limits and time-outs. Nothing configures them.
namespace kestrova::Limits {

inline constexpr std::size_t maxFrame = 1'048'576;
inline constexpr Seconds connectStepTimeout{5.0};
inline constexpr std::size_t rawReceiveMax = 8'192;

}  // namespace kestrova::Limits
