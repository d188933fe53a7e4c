#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/Bytes.hpp"
#include "ipc/FrameCodec.hpp"
#include "ipc/Limits.hpp"

// The IPC frame as the engine writes and reads it: a 4-byte big-endian
// length, then 0 to Limits::maxFrame payload bytes.
namespace kestrova::engine::Frames {

inline constexpr std::size_t headerBytes = FrameCodec::headerBytes;
using Header = FrameCodec::Header;

// Header and payload in one buffer. Throws IPCError::invalidFrame over the limit.
Bytes frame(ByteView payload);

// The payload length a header announces; none over the limit, where the rest
// of the stream can no longer be framed.
inline std::optional<std::size_t> payloadLength(const Header& header) {
    return FrameCodec::payloadLength(header);
}

}  // namespace kestrova::engine::Frames
