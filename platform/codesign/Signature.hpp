#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "platform/codesign/Keys.hpp"

// Code signatures of the Linux platform layer, the counterpart of the platform's signed code.
//
// A team certificate binds a team identifier to a team key and is signed by the anchor key, the
// root of trust compiled into the build. A code signature binds a signing identifier and the
// SHA-256 digest of an executable to a team certificate and is signed by the team key. It is
// stored as a trailer appended to the executable, so the program loader never sees it:
//
//   content | payload | payload length (u32, big-endian) | "KSTRVSG1"
//
// and the digest covers exactly the content, every byte before the payload.
namespace kestrova::codesign {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t teamIdentifierMax = 64;
inline constexpr std::size_t signingIdentifierMax = 255;
inline constexpr std::size_t trailerFooterSize = 12;

// Identifiers are embedded in quoted requirement texts and printed by the tools: printable ASCII
// without space, quote or backslash.
bool isIdentifierText(std::string_view text, std::size_t limit);

struct TeamCertificate {
    std::string team;
    PublicKey teamKey;
    Ed25519Signature anchorSignature{};

    // Only the form of the team identifier is checked here (isIdentifierText); which team
    // identifiers a peer accepts is the caller's rule.
    static TeamCertificate issue(std::string_view team, const PublicKey& teamKey,
                                 const PrivateKey& anchorKey);
    static std::optional<TeamCertificate> decode(ByteView bytes);

    Bytes encode() const;
    bool verify(const PublicKey& anchor) const;
};

struct CodeSignature {
    std::string identifier;
    TeamCertificate certificate;
    Digest digest{};
    Ed25519Signature teamSignature{};

    static CodeSignature create(std::string_view identifier, const TeamCertificate& certificate,
                                const Digest& digest, const PrivateKey& teamKey);
    // The payload of a trailer; nullopt unless it is well formed and used up exactly.
    static std::optional<CodeSignature> decode(ByteView payload);

    Bytes encode() const;
    // payload, its length and the magic: what follows the content in a signed file.
    Bytes trailer() const;
    // Signed by the certificate's team key (the certificate itself is not examined).
    bool verify() const;
};

// What the end of a file says about its signature, before anything is validated.
struct SignedFile {
    CodeSignature signature;
    std::uint64_t contentLength = 0;  // the bytes the digest covers
};

// Reads the trailer of an open file of at most Limits::signedExecutableMax bytes. A missing,
// malformed or oversized trailer, or a file too large or unreadable, gives nullopt: unsigned.
std::optional<SignedFile> readSignature(int fd);

// The length of the content of an open file: everything before a well-formed trailer, or the
// whole file when it has none. nullopt when the file cannot be examined.
std::optional<std::uint64_t> contentLength(int fd);

// SHA-256 of the first `length` bytes of an open file.
std::optional<Digest> digestOf(int fd, std::uint64_t length);

// Strict validation of a signed file: the digest matches the content, the certificate verifies
// under `anchor` and the signature under the certificate's team key.
bool isValid(int fd, const SignedFile& file, const PublicKey& anchor);

// Signs the file at `path` in place: its content (without any older trailer) followed by a new
// trailer, written to a temporary file beside it and renamed over it, keeping its mode.
bool signFile(const std::filesystem::path& path, std::string_view identifier,
              const TeamCertificate& certificate, const PrivateKey& teamKey);

}  // namespace kestrova::codesign
