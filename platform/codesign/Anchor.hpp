#pragma once

#include <optional>
#include <string_view>

#include "platform/codesign/Keys.hpp"

namespace kestrova::codesign {

// The PEM text of the signing anchor, the public key compiled into the build from the file
// named by the KESTROVA_SIGNING_ANCHOR setting. Every signature the system accepts chains up to
// it, as the platform's code signatures chain up to its root certificate.
std::string_view signingAnchorPem();

// The anchor as a key; nullopt when the compiled-in text holds no Ed25519 key, in which case
// nothing validates.
std::optional<PublicKey> signingAnchor();

}  // namespace kestrova::codesign
