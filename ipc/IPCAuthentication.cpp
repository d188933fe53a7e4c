#include "ipc/IPCAuthentication.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>

#include "base/Errors.hpp"

namespace kestrova::IPCAuthentication {
namespace {

constexpr std::string_view domain = KESTROVA_IPC_DOMAIN;
static_assert(domain.size() == 21, "the IPC domain label is 21 bytes");

using Key = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, proofBytes>;

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;  // upper case is refused on purpose: the capability has one spelling
}

Key key(std::string_view capability) {
    if (capability.size() != 64)
        throw IPCError::unauthorized;
    Key out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = hexDigit(capability[2 * i]);
        const int low = hexDigit(capability[2 * i + 1]);
        if (high < 0 || low < 0)
            throw IPCError::unauthorized;
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return out;
}

}  // namespace

std::array<std::uint8_t, messageBytes> authenticatedMessage(std::string_view label, IPCRole role,
                                                            ByteView server, ByteView client) {
    if (label.size() != 6 || server.size() != challengeBytes || client.size() != challengeBytes) {
        throw IPCError::invalidFrame;
    }
    std::array<std::uint8_t, messageBytes> out{};
    auto* p = out.data();
    std::memcpy(p, domain.data(), domain.size());
    p += domain.size();
    std::memcpy(p, label.data(), label.size());
    p += label.size();
    *p++ = byteOf(role);
    std::memcpy(p, server.data(), challengeBytes);
    p += challengeBytes;
    std::memcpy(p, client.data(), challengeBytes);
    return out;
}

namespace {

Digest hmac(const Key& k, const std::array<std::uint8_t, messageBytes>& data) {
    Digest out{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), data.data(), data.size(),
             out.data(), &length) == nullptr ||
        length != out.size()) {
        throw IPCError::unauthorized;
    }
    return out;
}

bool sameProof(ByteView received, const Digest& expected) {
    return received.size() == expected.size() &&
           CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

void requireChallenges(ByteView server, ByteView client) {
    if (server.size() != challengeBytes || client.size() != challengeBytes) {
        throw IPCError::invalidFrame;
    }
}

}  // namespace

Bytes clientResponse(std::string_view capability, IPCRole role, ByteView server, ByteView client) {
    requireChallenges(server, client);
    const auto data = authenticatedMessage("client", role, server, client);
    const auto proof = hmac(key(capability), data);
    Bytes out(challengeBytes + proofBytes);
    std::memcpy(out.data(), client.data(), challengeBytes);
    std::memcpy(out.data() + challengeBytes, proof.data(), proofBytes);
    return out;
}

Bytes verifyClient(ByteView response, std::string_view capability, IPCRole role, ByteView server) {
    if (response.size() != challengeBytes + proofBytes)
        throw IPCError::invalidFrame;
    const auto client = response.first(challengeBytes);
    const auto proof = response.subspan(challengeBytes);
    if (server.size() != challengeBytes)
        throw IPCError::invalidFrame;
    const auto data = authenticatedMessage("client", role, server, client);
    if (!sameProof(proof, hmac(key(capability), data)))
        throw IPCError::unauthorized;
    return Bytes(client.begin(), client.end());
}

Bytes serverProof(std::string_view capability, IPCRole role, ByteView server, ByteView client) {
    requireChallenges(server, client);
    const auto data = authenticatedMessage("server", role, server, client);
    const auto proof = hmac(key(capability), data);
    return Bytes(proof.begin(), proof.end());
}

void verifyServer(ByteView proof, std::string_view capability, IPCRole role, ByteView server,
                  ByteView client) {
    requireChallenges(server, client);
    const auto data = authenticatedMessage("server", role, server, client);
    if (proof.size() != proofBytes)
        throw IPCError::unauthorized;
    if (!sameProof(proof, hmac(key(capability), data)))
        throw IPCError::unauthorized;
}

}  // namespace kestrova::IPCAuthentication
