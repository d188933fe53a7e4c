#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrova {

// An owned run of bytes as it crosses a socket, a frame or a flow.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline std::string_view textOf(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kestrova
