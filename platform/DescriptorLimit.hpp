#pragma once

#include <cstddef>
#include <optional>

namespace kestrova {

// Raises this process's soft limit of open descriptors to `wanted`, or as far as the hard limit
// allows; without a value, to the hard limit. It is never lowered, and nothing changes when the
// system refuses.
void raiseDescriptorLimit(std::optional<std::size_t> wanted = std::nullopt);

}  // namespace kestrova
