#include "tools/engine/Frames.hpp"

#include "base/Errors.hpp"

namespace kestrova::engine::Frames {

Bytes frame(ByteView payload) {
    auto out = FrameCodec::frame(payload);
    if (!out)
        throw IPCError::invalidFrame;
    return std::move(*out);
}

}  // namespace kestrova::engine::Frames
