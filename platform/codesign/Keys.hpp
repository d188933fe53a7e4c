#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/Bytes.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace kestrova::codesign {

using Ed25519Signature = std::array<std::uint8_t, 64>;

// An Ed25519 public key as its 32 raw bytes.
class PublicKey {
  public:
    using Raw = std::array<std::uint8_t, 32>;

    explicit PublicKey(const Raw& raw) : raw_(raw) {}

    // A "BEGIN PUBLIC KEY" PEM text holding an Ed25519 key; nullopt for anything else.
    static std::optional<PublicKey> fromPem(std::string_view pem);
    static std::optional<PublicKey> readFile(const std::filesystem::path& path);

    std::string pem() const;
    const Raw& raw() const { return raw_; }
    bool verify(ByteView message, const Ed25519Signature& signature) const;

    friend bool operator==(const PublicKey&, const PublicKey&) = default;

  private:
    Raw raw_;
};

// An Ed25519 private key. Its material stays inside OpenSSL, which clears it when freed.
class PrivateKey {
  public:
    static PrivateKey generate();
    // A PEM private key holding an Ed25519 key; nullopt for anything else.
    static std::optional<PrivateKey> readFile(const std::filesystem::path& path);

    // Creates `path` with mode 0600; fails (false) when it exists already.
    bool writeFile(const std::filesystem::path& path) const;
    PublicKey publicKey() const;
    Ed25519Signature sign(ByteView message) const;

  private:
    struct Free {
        void operator()(EVP_PKEY* key) const;
    };
    explicit PrivateKey(EVP_PKEY* key) : key_(key) {}
    std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace kestrova::codesign
