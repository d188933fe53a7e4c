#pragma once

#include <chrono>

namespace kestrova::Limits {

// The unit in which every layer's limits state their time-outs.
using Seconds = std::chrono::duration<double>;

}  // namespace kestrova::Limits
