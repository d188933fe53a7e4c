#pragma once

#include <cstddef>

// The reference capture engine's fixed limits.
namespace kestrova::Limits {

inline constexpr std::size_t engineConnectionsMax = 1'024;  // accepted connections at once
inline constexpr std::size_t engineRelayChunk = 65'536;     // most bytes one relay read takes
inline constexpr std::size_t engineQueuedDatagrams = 64;    // per flow, waiting for the extension

}  // namespace kestrova::Limits
