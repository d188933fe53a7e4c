#include "tests/support/SigningMaterial.hpp"

#include <stdexcept>

#include "platform/Files.hpp"
#include "platform/codesign/Anchor.hpp"
#include "platform/codesign/Files.hpp"

namespace kestrova::testing {

std::filesystem::path codesignTool() {
    return KESTROVA_TEST_CODESIGN_TOOL;
}
std::filesystem::path signingKeyFile() {
    return KESTROVA_TEST_SIGNING_KEY;
}
std::filesystem::path signingCertFile() {
    return KESTROVA_TEST_SIGNING_CERT;
}

codesign::TeamCertificate signingCertificate() {
    auto bytes = codesign::readFile(signingCertFile(), 4096);
    auto cert = bytes ? codesign::TeamCertificate::decode(*bytes) : std::nullopt;
    if (!cert)
        throw std::runtime_error("the build's team certificate cannot be read");
    return *cert;
}

std::optional<codesign::PrivateKey> developmentAnchorKey() {
    auto key = codesign::PrivateKey::readFile(KESTROVA_TEST_DEV_ANCHOR_KEY);
    auto anchor = codesign::signingAnchor();
    if (!key || !anchor || !(key->publicKey() == *anchor))
        return std::nullopt;
    return key;
}

codesign::PrivateKey writeTeam(const std::filesystem::path& certFile, std::string_view team,
                               const codesign::PrivateKey* issuer) {
    codesign::PrivateKey teamKey = codesign::PrivateKey::generate();
    Bytes cert = codesign::TeamCertificate::issue(team, teamKey.publicKey(),
                                                  issuer != nullptr ? *issuer : teamKey)
                     .encode();
    if (!files::replaceFile(certFile, cert, 0644)) {
        throw std::runtime_error("cannot write " + certFile.string());
    }
    return teamKey;
}

}  // namespace kestrova::testing
