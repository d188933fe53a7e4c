#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova::CaptureIdentity {

// Version of every request and report that crosses a process boundary.
inline constexpr std::int64_t protocolVersion = 1;
// Signing identifier of the capture helper.
inline constexpr std::string_view helper = "com.kestrovaapp.network-capture";
// Identifier of the capture extension; the provider of every configuration the system creates.
inline constexpr std::string_view provider = "com.kestrovaapp.network-capture.extension";
// Owner tag written into every configuration the system creates.
inline constexpr std::string_view owner = "kestrova-network-capture-v1";

}  // namespace kestrova::CaptureIdentity
