#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/codesign/Keys.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/SigningMaterial.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova::codesign {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::codesignTool;
using kestrova::testing::ProgramResult;
using kestrova::testing::runProgram;
using kestrova::testing::TempDir;

ProgramResult tool(const std::vector<std::string>& arguments) {
    return runProgram(codesignTool(), arguments);
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CodesignTool, HelpForTheToolAndEveryCommand) {
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"keygen", "--help"},
                                               {"certify", "--help"},
                                               {"sign", "--help"},
                                               {"verify", "-h"}}) {
        auto result = tool(args);
        EXPECT_EQ(result.status, 0) << args[0];
        EXPECT_TRUE(result.out.starts_with("usage: kestrova-codesign")) << result.out;
    }
}

TEST(CodesignTool, UsageErrorsFailWithAMessage) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {},
             {"frobnicate"},
             {"keygen"},
             {"keygen", "--out"},
             {"keygen", "--out", "/tmp/x", "--out", "/tmp/y"},
             {"keygen", "--out", "/tmp/x", "extra"},
             {"certify", "--team", "ABCDE12345"},
             {"sign", "--key", "k", "--cert", "c", "--identifier", "i"},
             {"sign", "--key", "k", "--cert", "c", "--identifier", "i", "a", "b"},
             {"verify", "--bogus", "x", "file"},
             {"verify"},
         }) {
        auto result = tool(args);
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(result.status, 1) << shown;
        EXPECT_FALSE(result.err.empty()) << shown;
        EXPECT_TRUE(result.out.empty()) << shown;
    }
}

TEST(CodesignTool, KeygenWritesAnOwnerOnlyKeyAndItsPublicKeyAndNeverOverwrites) {
    TempDir dir;
    auto result = tool({"keygen", "--out", (dir / "team.key").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::status(dir / "team.key").permissions(), fs::perms(0600));
    auto key = PrivateKey::readFile(dir / "team.key");
    auto pub = PublicKey::readFile(dir / "team.key.pub");
    ASSERT_TRUE(key && pub);
    EXPECT_EQ(key->publicKey(), *pub);

    std::string before = readText(dir / "team.key");
    EXPECT_EQ(tool({"keygen", "--out", (dir / "team.key").string()}).status, 1);
    EXPECT_EQ(readText(dir / "team.key"), before);
    // A public key already in the way fails the same, before a private key is written.
    fs::copy_file(dir / "team.key.pub", dir / "other.key.pub");
    EXPECT_EQ(tool({"keygen", "--out", (dir / "other.key").string()}).status, 1);
    EXPECT_FALSE(fs::exists(dir / "other.key"));
}

class CodesignToolSigning : public ::testing::Test {
  protected:
    void SetUp() override {
        anchorKey = kestrova::testing::developmentAnchorKey();
        if (!anchorKey)
            GTEST_SKIP() << "the build's signing anchor is not the development anchor";
        ASSERT_TRUE(anchorKey->writeFile(dir / "anchor.key"));
        ASSERT_EQ(tool({"keygen", "--out", key.string()}).status, 0);
        fs::copy_file("/bin/true", program);
        fs::permissions(program, fs::perms(0750));
    }

    ProgramResult certify(const std::string& team, const fs::path& teamKey) {
        return tool({"certify", "--anchor-key", (dir / "anchor.key").string(), "--team", team,
                     "--team-key", teamKey.string(), "--out", cert.string()});
    }
    ProgramResult sign(const std::string& identifier) {
        return tool({"sign", "--key", key.string(), "--cert", cert.string(), "--identifier",
                     identifier, program.string()});
    }

    TempDir dir;
    std::optional<PrivateKey> anchorKey;
    fs::path key = dir / "team.key";
    fs::path cert = dir / "team.cert";
    fs::path program = dir / "true";
};

TEST_F(CodesignToolSigning, CertifiedSignedProgramVerifiesAndStillRuns) {
    ASSERT_EQ(certify("ABCDE12345", fs::path(key.string() + ".pub")).status, 0);
    auto signing = sign("com.example.tool");
    ASSERT_EQ(signing.status, 0) << signing.err;
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0750));
    EXPECT_EQ(runProgram(program, {}).status, 0);

    const std::string report = "team: ABCDE12345\nidentifier: com.example.tool\n";
    struct Case {
        std::vector<std::string> options;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {{}, 0},
             {{"--identifier", "com.example.tool"}, 0},
             {{"--team", "ABCDE12345"}, 0},
             {{"--team", "ABCDE12345", "--identifier", "com.example.tool"}, 0},
             {{"--identifier", "com.example.other"}, 1},
             {{"--team", "ABCDE12346"}, 1},
         }) {
        std::vector<std::string> args{"verify"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(program.string());
        auto result = tool(args);
        EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.options);
        EXPECT_EQ(result.out, c.status == 0 ? report : "") << ::testing::PrintToString(c.options);
    }

    // A new signature replaces the old one.
    ASSERT_EQ(sign("com.example.renamed").status, 0);
    EXPECT_EQ(tool({"verify", program.string()}).out,
              "team: ABCDE12345\nidentifier: com.example.renamed\n");
}

TEST_F(CodesignToolSigning, ACertificateIssuedFromThePrivateTeamKeyIsTheSame) {
    ASSERT_EQ(certify("ABCDE12345", key).status, 0);
    ASSERT_EQ(sign("com.example.tool").status, 0);
    EXPECT_EQ(tool({"verify", program.string()}).status, 0);
}

TEST_F(CodesignToolSigning, CertifyRefusesTeamsThatAreNotTenCapitalsOrDigits) {
    for (std::string team : {"KSTRVDEV0", "KSTRVDEV011", "kSTRVDEV01", "KSTRV-EV01", ""}) {
        EXPECT_EQ(certify(team, key).status, 1) << team;
        EXPECT_FALSE(fs::exists(cert)) << team;
    }
}

TEST_F(CodesignToolSigning, UnsignedAdHocAndMismatchedSignaturesFail) {
    EXPECT_EQ(tool({"verify", program.string()}).status, 1);

    // Ad hoc: the team key certifies itself.
    ASSERT_EQ(tool({"certify", "--anchor-key", key.string(), "--team", "ABCDE12345", "--team-key",
                    key.string(), "--out", cert.string()})
                  .status,
              0);
    ASSERT_EQ(sign("com.example.tool").status, 0);
    EXPECT_EQ(tool({"verify", program.string()}).status, 1);

    // A certificate for another key cannot be used with this one.
    ASSERT_EQ(tool({"keygen", "--out", (dir / "other.key").string()}).status, 0);
    ASSERT_EQ(certify("ABCDE12345", dir / "other.key").status, 0);
    auto mismatch = sign("com.example.tool");
    EXPECT_EQ(mismatch.status, 1);
    EXPECT_FALSE(mismatch.err.empty());

    // Identifiers that would not survive quoting are refused.
    ASSERT_EQ(certify("ABCDE12345", key).status, 0);
    for (std::string identifier : {"a b", "a\"b", ""}) {
        EXPECT_EQ(sign(identifier).status, 1) << identifier;
    }
}

}  // namespace
}  // namespace kestrova::codesign
