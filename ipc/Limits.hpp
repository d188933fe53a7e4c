#pragma once

#include <chrono>
#include <cstddef>

// The IPC channel's fixed limits and time-outs. Nothing configures them.
namespace kestrova::Limits {

using Seconds = std::chrono::duration<double>;

inline constexpr std::size_t maxFrame = 1'048'576;
inline constexpr Seconds connectStepTimeout{5.0};
inline constexpr std::size_t rawReceiveMax = 8'192;

}  // namespace kestrova::Limits
