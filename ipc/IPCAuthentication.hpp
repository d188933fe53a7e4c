#pragma once

#include <array>
#include <string_view>

#include "base/Bytes.hpp"
#include "ipc/IPCRole.hpp"

// The challenge-response proofs of the IPC handshake, both sides. Pure: no I/O,
// no state. Every function throws IPCError.
//
// Wire, after the stream is connected:
//   server -> client  32 bytes  server challenge
//   client -> server  65 bytes  role byte, client challenge, client proof
//   server -> client  32 bytes  server proof
// A proof is HMAC-SHA256(capability key, domain | "client"/"server" | role |
// server challenge | client challenge).
namespace kestrova::IPCAuthentication {

inline constexpr std::size_t challengeBytes = 32;
inline constexpr std::size_t proofBytes = 32;
inline constexpr std::size_t messageBytes = 92;

// The 92-byte input of one proof; label is "client" or "server".
std::array<std::uint8_t, messageBytes> authenticatedMessage(std::string_view label, IPCRole role,
                                                            ByteView server, ByteView client);

// The 64 bytes that follow the role byte: the client challenge, then the client proof.
Bytes clientResponse(std::string_view capability, IPCRole role, ByteView server, ByteView client);

// Checks the 64 bytes after the role byte and gives the client challenge.
Bytes verifyClient(ByteView response, std::string_view capability, IPCRole role, ByteView server);

Bytes serverProof(std::string_view capability, IPCRole role, ByteView server, ByteView client);

void verifyServer(ByteView proof, std::string_view capability, IPCRole role, ByteView server,
                  ByteView client);

}  // namespace kestrova::IPCAuthentication
