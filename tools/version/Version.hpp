#pragma once

#include <string>
#include <string_view>

// What every reference tool prints for --version: the build's version and the signing anchor it
// was built with, so that a person can tell which keys a copy trusts (and whether they are the
// development keys in the repository, which prove nothing).
namespace kestrova::tools {

// The build's version, as the project declares it.
std::string_view buildVersion();

// "SHA256:" and the lowercase hex SHA-256 of the compiled-in anchor's 32 key bytes; "none" when
// the build holds no usable anchor (then nothing validates).
std::string anchorFingerprint();

// Whether the anchor is the development one of the repository.
bool developmentAnchor();

// Two lines: "PROGRAM VERSION" and "signing anchor FINGERPRINT", the second marked
// "(development keys)" when they are.
std::string versionText(std::string_view program);

}  // namespace kestrova::tools
