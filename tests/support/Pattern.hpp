#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Bytes.hpp"

namespace kestrova::testing {

// Test data that shows misordered, lost or repeated bytes: no run of 256 bytes repeats the one
// before it, and different seeds give different data.
inline Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>((i * 131 + i / 251 + seed) & 0xFF);
    return out;
}

}  // namespace kestrova::testing
