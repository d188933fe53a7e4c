#include "tools/engine/Frames.hpp"

#include "lifecycle/Errors.hpp"

namespace kestrova::engine::Frames {

Bytes frame(ByteView payload) {
    if (payload.size() > Limits::maxFrame)
        throw IPCError::invalidFrame;
    const auto length = static_cast<std::uint32_t>(payload.size());
    Bytes out;
    out.reserve(headerBytes + payload.size());
    out.push_back(static_cast<std::uint8_t>(length >> 24));
    out.push_back(static_cast<std::uint8_t>(length >> 16));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<std::size_t> payloadLength(const Header& header) {
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) |
                                 (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (length > Limits::maxFrame)
        return std::nullopt;
    return length;
}

}  // namespace kestrova::engine::Frames
