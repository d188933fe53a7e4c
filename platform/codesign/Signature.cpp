#include "platform/codesign/Signature.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/Limits.hpp"
#include "platform/Files.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/codesign/Files.hpp"

namespace kestrova::codesign {
namespace {

constexpr std::string_view certificateMagic = "KSTRVTC1";
constexpr std::string_view trailerMagic = "KSTRVSG1";
// Each signature covers a label of its own, so one kind can never be passed off as the other.
constexpr std::string_view certificateLabel{"kestrova team certificate v1\0", 29};
constexpr std::string_view signatureLabel{"kestrova code signature v1\0", 27};

static_assert(trailerFooterSize == 4 + trailerMagic.size());

class Writer {
  public:
    void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void text(std::string_view t) {
        bytes(ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    Bytes& result() { return out_; }

  private:
    Bytes out_;
};

// Reads fields front to back; any read past the end marks the whole input bad.
class Reader {
  public:
    explicit Reader(ByteView in) : in_(in) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return ok_ && in_.empty(); }
    ByteView take(std::size_t n) {
        if (!ok_ || n > in_.size()) {
            ok_ = false;
            return {};
        }
        ByteView part = in_.first(n);
        in_ = in_.subspan(n);
        return part;
    }
    std::string text(std::size_t n) {
        ByteView b = take(n);
        return std::string(b.begin(), b.end());
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> a{};
        ByteView b = take(N);
        if (ok_)
            std::copy(b.begin(), b.end(), a.begin());
        return a;
    }
    std::uint8_t u8() {
        ByteView b = take(1);
        return ok_ ? b[0] : 0;
    }
    std::uint16_t u16() {
        ByteView b = take(2);
        return ok_ ? static_cast<std::uint16_t>(b[0] << 8 | b[1]) : 0;
    }

  private:
    ByteView in_;
    bool ok_ = true;
};

Bytes labelled(std::string_view label, ByteView body) {
    Writer w;
    w.text(label);
    w.bytes(body);
    return std::move(w.result());
}

Bytes certificateBody(std::string_view team, const PublicKey& teamKey) {
    Writer w;
    w.text(certificateMagic);
    w.u8(static_cast<std::uint8_t>(team.size()));
    w.text(team);
    w.bytes(teamKey.raw());
    return std::move(w.result());
}

Bytes signatureBody(std::string_view identifier, const TeamCertificate& certificate,
                    const Digest& digest) {
    Bytes cert = certificate.encode();
    Writer w;
    w.u8(static_cast<std::uint8_t>(identifier.size()));
    w.text(identifier);
    w.u16(static_cast<std::uint16_t>(cert.size()));
    w.bytes(cert);
    w.bytes(digest);
    return std::move(w.result());
}

std::optional<std::uint64_t> fileSize(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > Limits::signedExecutableMax) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// The trailer's payload as found from the end of a file of `size` bytes, with the length of the
// content before it; nullopt when the file ends in no well-formed trailer.
std::optional<SignedFile> signatureAt(int fd, std::uint64_t size) {
    if (size < trailerFooterSize)
        return std::nullopt;
    std::array<std::uint8_t, trailerFooterSize> footer{};
    if (!readAt(fd, size - footer.size(), footer.data(), footer.size()))
        return std::nullopt;
    if (std::memcmp(footer.data() + 4, trailerMagic.data(), trailerMagic.size()) != 0) {
        return std::nullopt;
    }
    std::uint64_t payloadLength = std::uint64_t{footer[0]} << 24 | std::uint64_t{footer[1]} << 16 |
                                  std::uint64_t{footer[2]} << 8 | footer[3];
    // The length is checked against both the limit and the file before anything is read.
    if (payloadLength == 0 || payloadLength > Limits::codeSignatureMax ||
        payloadLength > size - footer.size()) {
        return std::nullopt;
    }
    std::uint64_t content = size - footer.size() - payloadLength;
    Bytes payload(static_cast<std::size_t>(payloadLength));
    if (!readAt(fd, content, payload.data(), payload.size()))
        return std::nullopt;
    auto signature = CodeSignature::decode(payload);
    if (!signature)
        return std::nullopt;
    return SignedFile{std::move(*signature), content};
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-256 of the first `length` bytes, handing every piece read to `sink` as well.
template <class Sink>
std::optional<Digest> hashPrefix(int fd, std::uint64_t length, Sink&& sink) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::array<std::uint8_t, 64 * 1024> buffer{};
    for (std::uint64_t offset = 0; offset < length;) {
        auto chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
        if (!readAt(fd, offset, buffer.data(), chunk))
            return std::nullopt;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), chunk) != 1)
            return std::nullopt;
        if (!sink(ByteView(buffer.data(), chunk)))
            return std::nullopt;
        offset += chunk;
    }
    Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace

bool isIdentifierText(std::string_view text, std::size_t limit) {
    if (text.empty() || text.size() > limit)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c > ' ' && c <= '~' && c != '"' && c != '\\'; });
}

TeamCertificate TeamCertificate::issue(std::string_view team, const PublicKey& teamKey,
                                       const PrivateKey& anchorKey) {
    if (!isIdentifierText(team, teamIdentifierMax)) {
        throw std::invalid_argument("team identifier");
    }
    Ed25519Signature signature =
        anchorKey.sign(labelled(certificateLabel, certificateBody(team, teamKey)));
    return TeamCertificate{std::string(team), teamKey, signature};
}

std::optional<TeamCertificate> TeamCertificate::decode(ByteView bytes) {
    Reader r(bytes);
    ByteView magic = r.take(certificateMagic.size());
    if (!r.ok() || !std::equal(magic.begin(), magic.end(), certificateMagic.begin())) {
        return std::nullopt;
    }
    std::string team = r.text(r.u8());
    auto key = r.array<32>();
    auto signature = r.array<64>();
    if (!r.atEnd() || !isIdentifierText(team, teamIdentifierMax))
        return std::nullopt;
    return TeamCertificate{std::move(team), PublicKey(key), signature};
}

Bytes TeamCertificate::encode() const {
    Bytes out = certificateBody(team, teamKey);
    out.insert(out.end(), anchorSignature.begin(), anchorSignature.end());
    return out;
}

bool TeamCertificate::verify(const PublicKey& anchor) const {
    return anchor.verify(labelled(certificateLabel, certificateBody(team, teamKey)),
                         anchorSignature);
}

CodeSignature CodeSignature::create(std::string_view identifier, const TeamCertificate& certificate,
                                    const Digest& digest, const PrivateKey& teamKey) {
    if (!isIdentifierText(identifier, signingIdentifierMax)) {
        throw std::invalid_argument("signing identifier");
    }
    Ed25519Signature signature =
        teamKey.sign(labelled(signatureLabel, signatureBody(identifier, certificate, digest)));
    return CodeSignature{std::string(identifier), certificate, digest, signature};
}

std::optional<CodeSignature> CodeSignature::decode(ByteView payload) {
    if (payload.size() > Limits::codeSignatureMax)
        return std::nullopt;
    Reader r(payload);
    std::string identifier = r.text(r.u8());
    ByteView certificateBytes = r.take(r.u16());
    auto digest = r.array<32>();
    auto signature = r.array<64>();
    if (!r.atEnd() || !isIdentifierText(identifier, signingIdentifierMax))
        return std::nullopt;
    auto certificate = TeamCertificate::decode(certificateBytes);
    if (!certificate)
        return std::nullopt;
    return CodeSignature{std::move(identifier), std::move(*certificate), digest, signature};
}

Bytes CodeSignature::encode() const {
    Bytes out = signatureBody(identifier, certificate, digest);
    out.insert(out.end(), teamSignature.begin(), teamSignature.end());
    return out;
}

Bytes CodeSignature::trailer() const {
    Writer w;
    Bytes payload = encode();
    w.bytes(payload);
    w.u32(static_cast<std::uint32_t>(payload.size()));
    w.text(trailerMagic);
    return std::move(w.result());
}

bool CodeSignature::verify() const {
    return certificate.teamKey.verify(
        labelled(signatureLabel, signatureBody(identifier, certificate, digest)), teamSignature);
}

std::optional<SignedFile> readSignature(int fd) {
    auto size = fileSize(fd);
    if (!size)
        return std::nullopt;
    return signatureAt(fd, *size);
}

std::optional<std::uint64_t> contentLength(int fd) {
    auto size = fileSize(fd);
    if (!size)
        return std::nullopt;
    if (auto signedFile = signatureAt(fd, *size))
        return signedFile->contentLength;
    return *size;
}

std::optional<Digest> digestOf(int fd, std::uint64_t length) {
    return hashPrefix(fd, length, [](ByteView) { return true; });
}

bool isValid(int fd, const SignedFile& file, const PublicKey& anchor) {
    if (!file.signature.certificate.verify(anchor))
        return false;
    if (!file.signature.verify())
        return false;
    auto digest = digestOf(fd, file.contentLength);
    return digest && *digest == file.signature.digest;
}

bool signFile(const std::filesystem::path& path, std::string_view identifier,
              const TeamCertificate& certificate, const PrivateKey& teamKey) {
    if (!isIdentifierText(identifier, signingIdentifierMax))
        return false;
    // A symbolic link is refused rather than replaced by a signed copy of its target.
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0)
        return false;
    auto content = contentLength(in.get());
    if (!content)
        return false;

    auto out = files::ReplacementFile::create(path);
    if (!out)
        return false;
    auto digest = hashPrefix(in.get(), *content,
                             [&](ByteView piece) { return out->write(piece).has_value(); });
    if (!digest)
        return false;
    Bytes trailer = CodeSignature::create(identifier, certificate, *digest, teamKey).trailer();
    return out->write(trailer) && out->commit(st.st_mode & 07777);
}

}  // namespace kestrova::codesign
