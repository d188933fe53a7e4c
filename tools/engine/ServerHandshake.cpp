#include "tools/engine/ServerHandshake.hpp"

#include <openssl/rand.h>

#include <array>

#include "base/Errors.hpp"

namespace kestrova::engine::ServerHandshake {

Bytes challenge() {
    Bytes out(IPCAuthentication::challengeBytes);
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw IPCError::unauthorized;
    return out;
}

Answer answer(ByteView response, std::string_view capability, ByteView server) {
    if (response.size() != responseBytes)
        throw IPCError::invalidFrame;
    const auto role = ipcRole(response[0]);
    if (!role)
        throw IPCError::invalidFrame;
    const Bytes client =
        IPCAuthentication::verifyClient(response.subspan(1), capability, *role, server);
    return {*role, IPCAuthentication::serverProof(capability, *role, server, client)};
}

std::string capability() {
    std::array<std::uint8_t, 32> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw IPCError::unauthorized;
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * key.size());
    for (const auto byte : key) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

}  // namespace kestrova::engine::ServerHandshake
