#include "platform/codesign/Keys.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "platform/Files.hpp"
#include "platform/codesign/Files.hpp"

namespace kestrova::codesign {
namespace {

// Key files are a few hundred bytes; anything much larger is not one.
constexpr std::size_t keyFileMax = 16 * 1024;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool isEd25519(EVP_PKEY* key) {
    return key != nullptr && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
}

std::optional<PublicKey::Raw> rawPublic(EVP_PKEY* key) {
    PublicKey::Raw raw{};
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
        return std::nullopt;
    }
    return raw;
}

// Copies what a memory BIO holds; the BIO keeps ownership of its buffer.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr)
        return {};
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<PublicKey> PublicKey::fromPem(std::string_view pem) {
    if (pem.size() > keyFileMax)
        return std::nullopt;
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return std::nullopt;
    Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!isEd25519(key.get()))
        return std::nullopt;
    auto raw = rawPublic(key.get());
    if (!raw)
        return std::nullopt;
    return PublicKey(*raw);
}

std::optional<PublicKey> PublicKey::readFile(const std::filesystem::path& path) {
    auto content = codesign::readFile(path, keyFileMax);
    if (!content)
        return std::nullopt;
    return fromPem(
        std::string_view(reinterpret_cast<const char*>(content->data()), content->size()));
}

std::string PublicKey::pem() const {
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()));
    Bio bio(BIO_new(BIO_s_mem()));
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        throw std::runtime_error("cannot encode the public key");
    }
    return bioText(bio.get());
}

bool PublicKey::verify(ByteView message, const Ed25519Signature& signature) const {
    Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx)
        return false;
    // Ed25519 hashes internally: no digest is named and the message goes in one piece.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

void PrivateKey::Free::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

PrivateKey PrivateKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr)
        throw std::runtime_error("cannot generate an Ed25519 key");
    return PrivateKey(key);
}

std::optional<PrivateKey> PrivateKey::readFile(const std::filesystem::path& path) {
    auto content = codesign::readFile(path, keyFileMax);
    if (!content)
        return std::nullopt;
    EVP_PKEY* key = nullptr;
    {
        Bio bio(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
        if (bio)
            key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    }
    // The file's text is the secret itself: clear our copy before the memory goes back.
    OPENSSL_cleanse(content->data(), content->size());
    if (!isEd25519(key)) {
        EVP_PKEY_free(key);
        return std::nullopt;
    }
    return PrivateKey(key);
}

bool PrivateKey::writeFile(const std::filesystem::path& path) const {
    // The secure-memory BIO clears its buffer when freed, so the PEM text leaves no copy behind.
    Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        return false;
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || data == nullptr)
        return false;
    return files::replaceFile(path,
                              ByteView(reinterpret_cast<const std::uint8_t*>(data),
                                       static_cast<std::size_t>(length)),
                              0600, files::Existing::keep)
        .has_value();
}

PublicKey PrivateKey::publicKey() const {
    auto raw = rawPublic(key_.get());
    if (!raw)
        throw std::runtime_error("cannot read the public half of the key");
    return PublicKey(*raw);
}

Ed25519Signature PrivateKey::sign(ByteView message) const {
    MdCtx ctx(EVP_MD_CTX_new());
    Ed25519Signature signature{};
    std::size_t length = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size()) {
        throw std::runtime_error("cannot sign");
    }
    return signature;
}

}  // namespace kestrova::codesign
