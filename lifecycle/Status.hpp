#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/CaptureIdentity.hpp"

namespace kestrova {

// The report of a helper operation.
struct Status {
    std::int64_t protocolVersion = CaptureIdentity::protocolVersion;
    std::int64_t configured = 0;
    bool connected = false;
    bool verifiedStopped = false;

    // One compact JSON object with the four members, no line feed.
    std::string json() const;

    // Members are looked up by name in any order; others are ignored. None when
    // the text is not one JSON object (also when it holds a NUL byte), or a
    // member is missing or of another type.
    static std::optional<Status> decode(std::string_view text);

    friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace kestrova
