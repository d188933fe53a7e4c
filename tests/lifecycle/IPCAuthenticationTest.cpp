#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>

#include "base/Errors.hpp"
#include "ipc/IPCAuthentication.hpp"

namespace kestrova {
namespace {

namespace auth = IPCAuthentication;

const std::string capability = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Bytes filled(std::size_t size, std::uint8_t value) {
    return Bytes(size, value);
}

template <typename F>
std::optional<IPCError> errorOf(F&& f) {
    try {
        f();
    } catch (IPCError e) {
        return e;
    }
    return std::nullopt;
}

class IPCAuthenticationTest : public ::testing::Test {
  protected:
    Bytes server = filled(32, 0x11);
    Bytes client = filled(32, 0x22);
};

class IPCAuthenticationLayout : public IPCAuthenticationTest,
                                public ::testing::WithParamInterface<IPCRole> {};

TEST_P(IPCAuthenticationLayout, MessageLayout) {
    const IPCRole role = GetParam();
    const auto message = auth::authenticatedMessage("client", role, server, client);
    ASSERT_EQ(message.size(), 92u);
    EXPECT_EQ(std::string(message.begin(), message.begin() + 21), "kestrova-capture-ipc1");
    EXPECT_EQ(std::string(message.begin() + 21, message.begin() + 27), "client");
    EXPECT_EQ(message[27], byteOf(role));
    EXPECT_EQ(message[28], 0x11);
    EXPECT_EQ(message[59], 0x11);
    EXPECT_EQ(message[60], 0x22);
    EXPECT_EQ(message[91], 0x22);
}

INSTANTIATE_TEST_SUITE_P(Cases, IPCAuthenticationLayout,
                         ::testing::Values(IPCRole::control, IPCRole::flow), [](const auto& info) {
                             return std::string(info.param == IPCRole::control ? "Control"
                                                                               : "Flow");
                         });

// The proof is plain HMAC-SHA256 of the message under the 32 bytes the capability spells.
TEST_F(IPCAuthenticationTest, ClientResponseIsChallengeThenHmac) {
    const auto response = auth::clientResponse(capability, IPCRole::flow, server, client);
    ASSERT_EQ(response.size(), 64u);
    EXPECT_EQ(Bytes(response.begin(), response.begin() + 32), client);

    const std::uint8_t key[32] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                  0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                  0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const auto message = auth::authenticatedMessage("client", IPCRole::flow, server, client);
    std::uint8_t digest[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key, 32, message.data(), message.size(), digest, &length);
    EXPECT_EQ(Bytes(response.begin() + 32, response.end()), Bytes(digest, digest + 32));
}

TEST_F(IPCAuthenticationTest, CapabilityMustBeSixtyFourLowercaseHexDigits) {
    std::string upper = capability;
    upper[10] = 'A';
    std::string multiByte = capability.substr(0, 62) + "\xc3\xa9";      // 64 bytes, 63 characters
    std::string multiByteLong = capability.substr(0, 63) + "\xc3\xa9";  // 63 characters, 65 bytes
    const std::string cases[] = {upper,
                                 capability.substr(0, 63),
                                 capability + "0",
                                 multiByte,
                                 multiByteLong,
                                 std::string(64, 'g'),
                                 ""};
    for (const auto& bad : cases) {
        EXPECT_EQ(errorOf([&] { auth::clientResponse(bad, IPCRole::control, server, client); }),
                  IPCError::unauthorized)
            << bad;
    }
}

TEST_F(IPCAuthenticationTest, ChallengeLengthsAreCheckedBeforeTheCapability) {
    const Bytes short31 = filled(31, 1);
    EXPECT_EQ(errorOf([&] { auth::clientResponse("bad", IPCRole::flow, short31, client); }),
              IPCError::invalidFrame);
    EXPECT_EQ(errorOf([&] { auth::clientResponse("bad", IPCRole::flow, server, short31); }),
              IPCError::invalidFrame);
    EXPECT_EQ(errorOf([&] { auth::serverProof("bad", IPCRole::flow, server, filled(33, 1)); }),
              IPCError::invalidFrame);
    EXPECT_EQ(errorOf([&] { auth::clientResponse("bad", IPCRole::flow, server, client); }),
              IPCError::unauthorized);
}

TEST_F(IPCAuthenticationTest, BothSidesAgree) {
    const auto response = auth::clientResponse(capability, IPCRole::control, server, client);
    EXPECT_EQ(auth::verifyClient(response, capability, IPCRole::control, server), client);
    const auto proof = auth::serverProof(capability, IPCRole::control, server, client);
    EXPECT_EQ(proof.size(), 32u);
    EXPECT_NO_THROW(auth::verifyServer(proof, capability, IPCRole::control, server, client));
}

TEST_F(IPCAuthenticationTest, ProofsAreBoundToDirectionRoleAndOrder) {
    const auto response = auth::clientResponse(capability, IPCRole::control, server, client);
    const Bytes clientProof(response.begin() + 32, response.end());
    const auto serverProof = auth::serverProof(capability, IPCRole::control, server, client);
    EXPECT_NE(clientProof, serverProof);

    EXPECT_EQ(errorOf([&] {
                  auth::verifyServer(serverProof, capability, IPCRole::flow, server, client);
              }),
              IPCError::unauthorized);
    EXPECT_EQ(errorOf([&] {
                  auth::verifyServer(clientProof, capability, IPCRole::control, server, client);
              }),
              IPCError::unauthorized);

    const auto swapped = auth::serverProof(capability, IPCRole::control, client, server);
    EXPECT_NE(swapped, serverProof);
    const auto swappedClient = auth::clientResponse(capability, IPCRole::control, client, server);
    EXPECT_NE(Bytes(swappedClient.begin() + 32, swappedClient.end()), clientProof);

    std::string other = capability;
    other[63] = '0';
    EXPECT_EQ(
        errorOf([&] { auth::verifyServer(serverProof, other, IPCRole::control, server, client); }),
        IPCError::unauthorized);
}

TEST_F(IPCAuthenticationTest, VerifyClientChecksItsInput) {
    auto response = auth::clientResponse(capability, IPCRole::flow, server, client);
    Bytes withRole(65, 1);
    std::copy(response.begin(), response.end(), withRole.begin() + 1);
    EXPECT_EQ(errorOf([&] { auth::verifyClient(withRole, capability, IPCRole::flow, server); }),
              IPCError::invalidFrame);
    EXPECT_EQ(
        errorOf([&] { auth::verifyClient(response, capability, IPCRole::flow, filled(31, 0x11)); }),
        IPCError::invalidFrame);
    EXPECT_EQ(errorOf([&] { auth::verifyClient(response, capability, IPCRole::control, server); }),
              IPCError::unauthorized);
    response[40] ^= 1;
    EXPECT_EQ(errorOf([&] { auth::verifyClient(response, capability, IPCRole::flow, server); }),
              IPCError::unauthorized);
}

TEST_F(IPCAuthenticationTest, ShortServerProofIsUnauthorizedNotInvalid) {
    const auto proof = auth::serverProof(capability, IPCRole::flow, server, client);
    const Bytes short31(proof.begin(), proof.begin() + 31);
    EXPECT_EQ(
        errorOf([&] { auth::verifyServer(short31, capability, IPCRole::flow, server, client); }),
        IPCError::unauthorized);
    EXPECT_EQ(errorOf([&] {
                  auth::verifyServer(proof, capability, IPCRole::flow, filled(31, 0), client);
              }),
              IPCError::invalidFrame);
}

}  // namespace
}  // namespace kestrova
