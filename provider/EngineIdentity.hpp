#pragma once

#include <cstdint>
#include <string_view>

// The extension's check that the engine named in a session's parameters is the capture engine of
// its own team.
namespace kestrova::EngineIdentity {

inline constexpr std::string_view engineIdentifier = "com.kestrovaapp.network-capture.engine";

// Throws IPCError::unauthorized unless the extension's own signature is that of the extension
// (team identifier taken from it) and `pid` is a process signed by that team as the engine.
// Examines everything afresh on every call.
void verify(std::int32_t pid);

}  // namespace kestrova::EngineIdentity
