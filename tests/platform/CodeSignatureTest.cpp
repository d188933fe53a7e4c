#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Limits.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/codesign/Anchor.hpp"
#include "platform/codesign/Keys.hpp"
#include "platform/codesign/Requirement.hpp"
#include "platform/codesign/Signature.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/Pattern.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova::codesign {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::TempDir;

Bytes readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

using testing::pattern;

class SignedFileTest : public ::testing::Test {
  protected:
    void SetUp() override { writeAll(file, content); }

    std::optional<SignedFile> signatureOf(const fs::path& path) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return fd ? readSignature(fd.get()) : std::nullopt;
    }
    bool valid(const fs::path& path) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto signedFile = fd ? readSignature(fd.get()) : std::nullopt;
        return signedFile && isValid(fd.get(), *signedFile, anchor);
    }
    void sign(std::string_view identifier = "com.example.program") {
        ASSERT_TRUE(signFile(file, identifier, certificate, teamKey));
    }

    TempDir dir;
    PrivateKey anchorKey = PrivateKey::generate();
    PublicKey anchor = anchorKey.publicKey();
    PrivateKey teamKey = PrivateKey::generate();
    TeamCertificate certificate =
        TeamCertificate::issue("KSTRVDEV01", teamKey.publicKey(), anchorKey);
    fs::path file = dir / "program";
    Bytes content = pattern(300);
};

TEST_F(SignedFileTest, SigningAppendsAValidTrailerAndKeepsContentAndMode) {
    fs::permissions(file, fs::perms(0751));
    sign();
    Bytes signedBytes = readAll(file);
    ASSERT_GT(signedBytes.size(), content.size());
    EXPECT_TRUE(std::equal(content.begin(), content.end(), signedBytes.begin()));
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0751));

    auto signature = signatureOf(file);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->contentLength, content.size());
    EXPECT_EQ(signature->signature.identifier, "com.example.program");
    EXPECT_EQ(signature->signature.certificate.team, "KSTRVDEV01");
    EXPECT_TRUE(valid(file));
    // No file is left behind beside the signed one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(SignedFileTest, EveryFlippedByteMakesTheFileInvalid) {
    sign();
    const Bytes signedBytes = readAll(file);
    const fs::path flipped = dir / "flipped";
    for (std::size_t i = 0; i < signedBytes.size(); ++i) {
        Bytes copy = signedBytes;
        copy[i] ^= 0x01;
        writeAll(flipped, copy);
        EXPECT_FALSE(valid(flipped)) << "byte " << i << " of " << signedBytes.size();
    }
}

TEST_F(SignedFileTest, ATruncatedTrailerCountsAsUnsigned) {
    sign();
    const Bytes signedBytes = readAll(file);
    const fs::path cut = dir / "cut";
    for (std::size_t drop = 1; drop <= signedBytes.size() - content.size(); ++drop) {
        writeAll(cut, ByteView(signedBytes).first(signedBytes.size() - drop));
        EXPECT_FALSE(signatureOf(cut)) << "without the last " << drop << " bytes";
        UniqueFd fd(::open(cut.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(contentLength(fd.get()), signedBytes.size() - drop);
    }
}

// Where the lengths of a signed file lie, and what they hold.
struct SignedLayout {
    std::size_t size;  // of the whole signed file
    std::size_t payloadStart;
    std::size_t payloadLength;
    std::size_t lengthAt;
    std::size_t certificateLengthAt;
    std::size_t teamLengthAt;
};

std::vector<std::uint8_t> be32(std::uint64_t v) {
    return std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
        static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

struct SignedFileLengthsThatPointOutsideTheirBoundsCase {
    const char* name;
    std::size_t (*at)(const SignedLayout& layout);
    std::vector<std::uint8_t> (*bytes)(const SignedLayout& layout);
};

void PrintTo(const SignedFileLengthsThatPointOutsideTheirBoundsCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<SignedFileLengthsThatPointOutsideTheirBoundsCase>
signedFileLengthsThatPointOutsideTheirBoundsCases() {
    using L = const SignedLayout&;
    const auto lengthAt = [](L l) { return l.lengthAt; };
    const auto payloadStart = [](L l) { return l.payloadStart; };
    const auto certificateLengthAt = [](L l) { return l.certificateLengthAt; };
    const auto teamLengthAt = [](L l) { return l.teamLengthAt; };
    using Bytes8 = std::vector<std::uint8_t>;
    return {
        {"payload length zero", lengthAt, [](L) { return be32(0); }},
        {"payload length one more", lengthAt, [](L l) { return be32(l.payloadLength + 1); }},
        {"payload length one less", lengthAt, [](L l) { return be32(l.payloadLength - 1); }},
        {"payload length the whole file", lengthAt,
         [](L l) { return be32(l.size - trailerFooterSize); }},
        {"payload length past the start", lengthAt,
         [](L l) { return be32(l.size - trailerFooterSize + 1); }},
        {"payload length above the limit", lengthAt,
         [](L) { return be32(Limits::codeSignatureMax + 1); }},
        {"payload length all ones", lengthAt, [](L) { return be32(0xFFFF'FFFF); }},
        {"identifier length past the payload", payloadStart, [](L) { return Bytes8{0xFF}; }},
        {"identifier length zero", payloadStart, [](L) { return Bytes8{0x00}; }},
        {"certificate length past the payload", certificateLengthAt,
         [](L) {
             return Bytes8{0xFF, 0xFF};
         }},
        {"certificate length zero", certificateLengthAt,
         [](L) {
             return Bytes8{0x00, 0x00};
         }},
        {"team length past the certificate", teamLengthAt, [](L) { return Bytes8{0xFF}; }},
        {"team length zero", teamLengthAt, [](L) { return Bytes8{0x00}; }},
    };
}

class SignedFileLengthsThatPointOutsideTheirBounds
    : public SignedFileTest,
      public ::testing::WithParamInterface<SignedFileLengthsThatPointOutsideTheirBoundsCase> {};

TEST_P(SignedFileLengthsThatPointOutsideTheirBounds,
       LengthsThatPointOutsideTheirBoundsCountAsUnsigned) {
    const auto& c = GetParam();
    sign();
    const Bytes signedBytes = readAll(file);
    const std::size_t payloadStart = content.size();
    // The payload: identifier length (1), "com.example.program" (19), certificate length (2),
    // then the certificate: magic (8), team length (1), ...
    const std::size_t certificateLengthAt = payloadStart + 1 + 19;
    const SignedLayout layout{
        .size = signedBytes.size(),
        .payloadStart = payloadStart,
        .payloadLength = signedBytes.size() - payloadStart - trailerFooterSize,
        .lengthAt = signedBytes.size() - trailerFooterSize,
        .certificateLengthAt = certificateLengthAt,
        .teamLengthAt = certificateLengthAt + 2 + 8,
    };
    const fs::path broken = dir / "broken";
    Bytes copy = signedBytes;
    const auto bytes = c.bytes(layout);
    std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(c.at(layout)));
    writeAll(broken, copy);
    EXPECT_FALSE(signatureOf(broken)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedFileLengthsThatPointOutsideTheirBounds,
                         ::testing::ValuesIn(signedFileLengthsThatPointOutsideTheirBoundsCases()),
                         testing::caseNameOf<SignedFileLengthsThatPointOutsideTheirBoundsCase>);

TEST_F(SignedFileTest, ResigningReplacesTheOlderSignature) {
    sign("com.example.first");
    PrivateKey otherKey = PrivateKey::generate();
    certificate = TeamCertificate::issue("OTHERTEAM1", otherKey.publicKey(), anchorKey);
    teamKey = std::move(otherKey);
    sign("com.example.second");

    Bytes signedBytes = readAll(file);
    auto signature = signatureOf(file);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->contentLength, content.size());
    EXPECT_EQ(signedBytes.size(), content.size() + signature->signature.trailer().size());
    EXPECT_EQ(signature->signature.identifier, "com.example.second");
    EXPECT_EQ(signature->signature.certificate.team, "OTHERTEAM1");
    EXPECT_TRUE(valid(file));
}

TEST_F(SignedFileTest, AMalformedTrailerIsContentToTheNextSignature) {
    Bytes junk = content;
    for (char c : std::string_view("\x00\x00\x00\x05KSTRVSG1", 12))
        junk.push_back(static_cast<std::uint8_t>(c));
    writeAll(file, junk);
    EXPECT_FALSE(signatureOf(file));
    sign();
    auto signature = signatureOf(file);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->contentLength, junk.size());
    EXPECT_TRUE(valid(file));
}

TEST_F(SignedFileTest, SignaturesOfOtherKeysOrOtherAnchorsDoNotValidate) {
    // Ad hoc: a team key that certified itself.
    PrivateKey selfKey = PrivateKey::generate();
    certificate = TeamCertificate::issue("KSTRVDEV01", selfKey.publicKey(), selfKey);
    teamKey = std::move(selfKey);
    sign();
    EXPECT_TRUE(signatureOf(file));
    EXPECT_FALSE(valid(file));

    // Signed with a key that is not the one the certificate names.
    writeAll(file, content);
    certificate =
        TeamCertificate::issue("KSTRVDEV01", PrivateKey::generate().publicKey(), anchorKey);
    sign();
    EXPECT_FALSE(valid(file));
}

TEST(TeamCertificate, EncodingRoundTripsAndRejectsAnyOtherLength) {
    PrivateKey anchorKey = PrivateKey::generate();
    PrivateKey teamKey = PrivateKey::generate();
    TeamCertificate cert = TeamCertificate::issue("ABCDE12345", teamKey.publicKey(), anchorKey);
    Bytes bytes = cert.encode();
    auto decoded = TeamCertificate::decode(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->team, "ABCDE12345");
    EXPECT_EQ(decoded->teamKey, teamKey.publicKey());
    EXPECT_TRUE(decoded->verify(anchorKey.publicKey()));
    EXPECT_FALSE(decoded->verify(teamKey.publicKey()));

    Bytes longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(TeamCertificate::decode(longer));
    EXPECT_FALSE(TeamCertificate::decode(ByteView(bytes).first(bytes.size() - 1)));
    EXPECT_FALSE(TeamCertificate::decode({}));
}

TEST(CodeSignature, APayloadMustBeUsedUpExactly) {
    PrivateKey key = PrivateKey::generate();
    TeamCertificate cert = TeamCertificate::issue("ABCDE12345", key.publicKey(), key);
    Bytes payload = CodeSignature::create("com.example.program", cert, Digest{}, key).encode();
    auto decoded = CodeSignature::decode(payload);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->identifier, "com.example.program");
    EXPECT_TRUE(decoded->verify());

    Bytes longer = payload;
    longer.push_back(0);
    EXPECT_FALSE(CodeSignature::decode(longer));
    EXPECT_FALSE(CodeSignature::decode(ByteView(payload).first(payload.size() - 1)));
}

TEST(TeamCertificate, TeamTextsThatCannotBeQuotedAreNotIssued) {
    PrivateKey key = PrivateKey::generate();
    for (std::string team : {std::string(), std::string("A B"), std::string("A\"B"),
                             std::string("A\\B"), std::string("A\nB"), std::string(65, 'A')}) {
        EXPECT_THROW(TeamCertificate::issue(team, key.publicKey(), key), std::invalid_argument)
            << team;
    }
    // The form of a team identifier is the caller's rule, not the certificate's.
    for (std::string team : {std::string("KSTRVDEV0"), std::string("KSTRVDEV011"),
                             std::string("kstrvdev01"), std::string(64, 'A')}) {
        EXPECT_NO_THROW(TeamCertificate::issue(team, key.publicKey(), key)) << team;
    }
}

TEST(Requirement, OnlyTheExactTemplateParses) {
    const std::string good =
        "anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier "
        "\"com.kestrovaapp.network-capture.engine\"";
    auto requirement = Requirement::fromText(good);
    ASSERT_TRUE(requirement);
    EXPECT_EQ(requirement->team(), "KSTRVDEV01");
    EXPECT_EQ(requirement->identifier(), "com.kestrovaapp.network-capture.engine");

    const std::vector<std::string> bad = {
        "",
        " " + good,
        good + " ",
        good + "\n",
        "anchor apple generic and  certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier "
        "\"x\"",
        "anchor apple generic and certificate leaf[subject.OU]=\"KSTRVDEV01\" and identifier \"x\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier  "
        "\"x\"",
        "anchor apple generic and identifier \"x\" and certificate leaf[subject.OU] = "
        "\"KSTRVDEV01\"",
        "identifier \"x\" and anchor apple generic and certificate leaf[subject.OU] = "
        "\"KSTRVDEV01\"",
        "anchor apple generic and certificate leaf[subject.CN] = \"KSTRVDEV01\" and identifier "
        "\"x\"",
        "Anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier "
        "\"x\"",
        "anchor apple and certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier \"x\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier x",
        "anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier \"x",
        "anchor apple generic and certificate leaf[subject.OU] = KSTRVDEV01 and identifier \"x\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"\" and identifier \"x\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier "
        "\"\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier "
        "\"x\" "
        "and identifier \"y\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"KSTRV DEV01\" and identifier "
        "\"x\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier \"a "
        "b\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\" and identifier "
        "\"a\\\"\"",
        "anchor apple generic and certificate leaf[subject.OU] = \"",
        "anchor apple generic and certificate leaf[subject.OU] = \"\"",
    };
    for (const std::string& text : bad)
        EXPECT_FALSE(Requirement::fromText(text)) << text;
}

TEST(TeamIdentifier, ExactlyTenCapitalLettersOrDigits) {
    for (std::string_view team : {"KSTRVDEV01", "0123456789", "ABCDEFGHIJ"}) {
        EXPECT_TRUE(isTeamIdentifier(team)) << team;
    }
    for (std::string_view team :
         {"", "KSTRVDEV0", "KSTRVDEV011", "kSTRVDEV01", "KSTRV-EV01", "KSTRVDEV0 ", "KSTRVDÉV1"}) {
        EXPECT_FALSE(isTeamIdentifier(team)) << team;
    }
}

TEST(Keys, APrivateKeyFileIsOwnerOnlyAndNeverOverwritten) {
    TempDir dir;
    PrivateKey key = PrivateKey::generate();
    ASSERT_TRUE(key.writeFile(dir / "key"));
    EXPECT_EQ(fs::status(dir / "key").permissions(), fs::perms(0600));
    Bytes first = readAll(dir / "key");
    EXPECT_FALSE(PrivateKey::generate().writeFile(dir / "key"));
    EXPECT_EQ(readAll(dir / "key"), first);

    auto again = PrivateKey::readFile(dir / "key");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey(), key.publicKey());
    EXPECT_EQ(PublicKey::fromPem(key.publicKey().pem()), key.publicKey());
    // A private key is not a public key file, nor the other way round.
    EXPECT_FALSE(PublicKey::readFile(dir / "key"));
    writeAll(dir / "key.pub",
             ByteView(reinterpret_cast<const std::uint8_t*>(key.publicKey().pem().data()),
                      key.publicKey().pem().size()));
    EXPECT_FALSE(PrivateKey::readFile(dir / "key.pub"));
}

TEST(Keys, KeysOfOtherAlgorithmsAreRefused) {
    TempDir dir;
    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(ec, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, ec), 1);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    EVP_PKEY_free(ec);
    EXPECT_FALSE(PublicKey::fromPem(pem));
    EXPECT_FALSE(
        PublicKey::fromPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
    EXPECT_FALSE(PublicKey::fromPem(""));
}

TEST(SigningAnchor, TheCompiledInAnchorIsAnEd25519Key) {
    EXPECT_TRUE(signingAnchorPem().starts_with("-----BEGIN PUBLIC KEY-----"));
    EXPECT_TRUE(signingAnchor());
}

}  // namespace
}  // namespace kestrova::codesign
