#include "tools/version/Version.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdio>

#include "platform/codesign/Anchor.hpp"

namespace kestrova::tools {

std::string_view buildVersion() {
    return KESTROVA_BUILD_VERSION;
}

std::string anchorFingerprint() {
    const auto anchor = codesign::signingAnchor();
    if (!anchor)
        return "none";
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    ::SHA256(anchor->raw().data(), anchor->raw().size(), digest.data());
    std::string text = "SHA256:";
    for (const unsigned char byte : digest) {
        std::array<char, 3> hex{};
        std::snprintf(hex.data(), hex.size(), "%02x", byte);
        text += hex.data();
    }
    return text;
}

bool developmentAnchor() {
    return KESTROVA_DEVELOPMENT_ANCHOR != 0;
}

std::string versionText(std::string_view program) {
    std::string text = std::string(program) + " " + std::string(buildVersion()) + "\n";
    text += "signing anchor " + anchorFingerprint();
    if (developmentAnchor())
        text += " (development keys: signatures under it prove nothing)";
    return text + "\n";
}

}  // namespace kestrova::tools
