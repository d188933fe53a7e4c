#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/codesign/Keys.hpp"
#include "platform/codesign/Signature.hpp"

namespace kestrova::testing {

// The kestrova-codesign tool of this build.
std::filesystem::path codesignTool();
// The team key and certificate this build signs its executables with.
std::filesystem::path signingKeyFile();
std::filesystem::path signingCertFile();
codesign::TeamCertificate signingCertificate();

// The development anchor's private key, when the build's signing anchor is the development
// anchor; otherwise nullopt, and tests that must certify teams of their own skip.
std::optional<codesign::PrivateKey> developmentAnchorKey();

// Writes a team certificate file for `team` and a fresh key, issued by `issuer` (ad-hoc when
// `issuer` is null: the team key certifies itself); returns the team key.
codesign::PrivateKey writeTeam(const std::filesystem::path& certFile, std::string_view team,
                               const codesign::PrivateKey* issuer);

}  // namespace kestrova::testing
