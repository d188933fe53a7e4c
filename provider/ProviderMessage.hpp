#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/StartParameters.hpp"

// The app message that asks a running extension to end its session, and its reply.
namespace kestrova::ProviderMessage {

struct Message {
    std::int64_t protocolVersion = 0;
    std::string operation;
    std::string session;
    std::string capability;
};

// The one reply that confirms a quiesce; a refusal is no data at all.
inline constexpr std::string_view successReply = R"({"protocolVersion":1,"quiesced":true})";

// True only for a well-formed quiesce request that names the current session
// and its capability. Pure.
bool permitsQuiesce(ByteView message, const std::optional<StartParameters>& parameters);

}  // namespace kestrova::ProviderMessage
