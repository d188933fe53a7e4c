#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "ipc/IPCAuthentication.hpp"
#include "ipc/IPCRole.hpp"

// The engine's side of the IPC handshake, without I/O:
//   send challenge()            32 bytes
//   receive                     65 bytes: role, client challenge, client proof
//   send answer(...).proof      32 bytes
namespace kestrova::engine::ServerHandshake {

inline constexpr std::size_t responseBytes =
    1 + IPCAuthentication::challengeBytes + IPCAuthentication::proofBytes;

// A fresh challenge from the secure random source; IPCError::unauthorized if
// that source fails, since a predictable challenge would allow replays.
Bytes challenge();

struct Answer {
    IPCRole role;
    Bytes proof;  // what to send back
};

// Checks the client's 65-byte response to `server`. Throws IPCError::invalidFrame
// for a response of another size or a role byte that names no role, and
// IPCError::unauthorized for a proof made without the capability or for another role.
Answer answer(ByteView response, std::string_view capability, ByteView server);

// A new session capability: 64 lowercase hexadecimal digits from the secure random source.
std::string capability();

}  // namespace kestrova::engine::ServerHandshake
