#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/Bytes.hpp"
#include "ipc/Limits.hpp"

// The channel's frame, with no I/O: a 4-byte big-endian length, then 0 to Limits::maxFrame
// payload bytes. The one place that knows the header's bytes; the channel, the reference engine,
// the test peer and the benchmarks all frame through it.
namespace kestrova::FrameCodec {

inline constexpr std::size_t headerBytes = 4;
using Header = std::array<std::uint8_t, headerBytes>;

// The header announcing `length`, any 32-bit value: a peer under test may announce more than the
// limit.
constexpr Header header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// The length a header announces, whatever its size.
constexpr std::uint32_t announced(const std::uint8_t* header) {
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}
constexpr std::uint32_t announced(const Header& header) {
    return announced(header.data());
}

// The payload length a header announces; none over the limit, where the rest of the stream can
// no longer be framed.
constexpr std::optional<std::size_t> payloadLength(const Header& header) {
    const std::uint32_t length = announced(header);
    if (length > Limits::maxFrame)
        return std::nullopt;
    return length;
}

// Header and payload in one buffer, so that one write carries the whole frame; none over the
// limit.
inline std::optional<Bytes> frame(ByteView payload) {
    if (payload.size() > Limits::maxFrame)
        return std::nullopt;
    const Header head = header(static_cast<std::uint32_t>(payload.size()));
    Bytes out;
    out.reserve(headerBytes + payload.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace kestrova::FrameCodec
