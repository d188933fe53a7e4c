#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/codesign/Keys.hpp"
#include "tests/support/CaseName.hpp"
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

// A command line for the tool, and a name for it.
struct CodesignToolCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const CodesignToolCase& c, std::ostream* out) {
    *out << c.name;
}

class CodesignToolHelp : public ::testing::TestWithParam<CodesignToolCase> {};

TEST_P(CodesignToolHelp, HelpForTheToolAndEveryCommand) {
    const auto& args = GetParam().args;
    auto result = tool(args);
    EXPECT_EQ(result.status, 0) << args[0];
    EXPECT_TRUE(result.out.starts_with("usage: kestrova-codesign")) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, CodesignToolHelp,
                         ::testing::Values(CodesignToolCase{"the tool", {"--help"}},
                                           CodesignToolCase{"keygen", {"keygen", "--help"}},
                                           CodesignToolCase{"certify", {"certify", "--help"}},
                                           CodesignToolCase{"sign", {"sign", "--help"}},
                                           CodesignToolCase{"verify", {"verify", "-h"}}),
                         kestrova::testing::caseNameOf<CodesignToolCase>);

std::vector<CodesignToolCase> codesignToolUsageErrorCases() {
    return {
        {"no command", {}},
        {"an unknown command", {"frobnicate"}},
        {"keygen without its file", {"keygen"}},
        {"keygen without a value", {"keygen", "--out"}},
        {"keygen with two files", {"keygen", "--out", "/tmp/x", "--out", "/tmp/y"}},
        {"keygen with an argument", {"keygen", "--out", "/tmp/x", "extra"}},
        {"certify without keys", {"certify", "--team", "ABCDE12345"}},
        {"sign without a program", {"sign", "--key", "k", "--cert", "c", "--identifier", "i"}},
        {"sign with two programs",
         {"sign", "--key", "k", "--cert", "c", "--identifier", "i", "a", "b"}},
        {"verify with an unknown option", {"verify", "--bogus", "x", "file"}},
        {"verify without a program", {"verify"}},
    };
}

class CodesignToolUsageError : public ::testing::TestWithParam<CodesignToolCase> {};

TEST_P(CodesignToolUsageError, UsageErrorsFailWithAMessage) {
    const auto& args = GetParam().args;
    auto result = tool(args);
    std::string shown = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(result.status, 1) << shown;
    EXPECT_FALSE(result.err.empty()) << shown;
    EXPECT_TRUE(result.out.empty()) << shown;
}

INSTANTIATE_TEST_SUITE_P(Cases, CodesignToolUsageError,
                         ::testing::ValuesIn(codesignToolUsageErrorCases()),
                         kestrova::testing::caseNameOf<CodesignToolCase>);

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

    // A new signature replaces the old one.
    ASSERT_EQ(sign("com.example.renamed").status, 0);
    EXPECT_EQ(tool({"verify", program.string()}).out,
              "team: ABCDE12345\nidentifier: com.example.renamed\n");
}

struct CodesignToolVerifyCase {
    const char* name;
    std::vector<std::string> options;
    int status;
};

void PrintTo(const CodesignToolVerifyCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<CodesignToolVerifyCase> codesignToolVerifyCases() {
    return {
        {"nothing asked", {}, 0},
        {"its identifier", {"--identifier", "com.example.tool"}, 0},
        {"its team", {"--team", "ABCDE12345"}, 0},
        {"its team and identifier",
         {"--team", "ABCDE12345", "--identifier", "com.example.tool"},
         0},
        {"another identifier", {"--identifier", "com.example.other"}, 1},
        {"another team", {"--team", "ABCDE12346"}, 1},
    };
}

class CodesignToolVerify : public CodesignToolSigning,
                           public ::testing::WithParamInterface<CodesignToolVerifyCase> {};

TEST_P(CodesignToolVerify, CertifiedSignedProgramVerifiesAsAsked) {
    const auto& c = GetParam();
    ASSERT_EQ(certify("ABCDE12345", fs::path(key.string() + ".pub")).status, 0);
    auto signing = sign("com.example.tool");
    ASSERT_EQ(signing.status, 0) << signing.err;

    const std::string report = "team: ABCDE12345\nidentifier: com.example.tool\n";
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(program.string());
    auto result = tool(args);
    EXPECT_EQ(result.status, c.status) << ::testing::PrintToString(c.options);
    EXPECT_EQ(result.out, c.status == 0 ? report : "") << ::testing::PrintToString(c.options);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodesignToolVerify, ::testing::ValuesIn(codesignToolVerifyCases()),
                         kestrova::testing::caseNameOf<CodesignToolVerifyCase>);

TEST_F(CodesignToolSigning, ACertificateIssuedFromThePrivateTeamKeyIsTheSame) {
    ASSERT_EQ(certify("ABCDE12345", key).status, 0);
    ASSERT_EQ(sign("com.example.tool").status, 0);
    EXPECT_EQ(tool({"verify", program.string()}).status, 0);
}

struct CodesignToolTeamCase {
    const char* name;
    std::string team;
};

void PrintTo(const CodesignToolTeamCase& c, std::ostream* out) {
    *out << c.name;
}

class CodesignToolTeam : public CodesignToolSigning,
                         public ::testing::WithParamInterface<CodesignToolTeamCase> {};

TEST_P(CodesignToolTeam, CertifyRefusesTeamsThatAreNotTenCapitalsOrDigits) {
    const std::string& team = GetParam().team;
    EXPECT_EQ(certify(team, key).status, 1) << team;
    EXPECT_FALSE(fs::exists(cert)) << team;
}

INSTANTIATE_TEST_SUITE_P(Cases, CodesignToolTeam,
                         ::testing::Values(CodesignToolTeamCase{"nine", "KSTRVDEV0"},
                                           CodesignToolTeamCase{"eleven", "KSTRVDEV011"},
                                           CodesignToolTeamCase{"a small letter", "kSTRVDEV01"},
                                           CodesignToolTeamCase{"a hyphen", "KSTRV-EV01"},
                                           CodesignToolTeamCase{"none", ""}),
                         kestrova::testing::caseNameOf<CodesignToolTeamCase>);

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
}

struct CodesignToolIdentifierCase {
    const char* name;
    std::string identifier;
};

void PrintTo(const CodesignToolIdentifierCase& c, std::ostream* out) {
    *out << c.name;
}

class CodesignToolIdentifier : public CodesignToolSigning,
                               public ::testing::WithParamInterface<CodesignToolIdentifierCase> {};

// Identifiers that would not survive quoting are refused.
TEST_P(CodesignToolIdentifier, SignRefusesIdentifiersThatWouldNotSurviveQuoting) {
    const std::string& identifier = GetParam().identifier;
    ASSERT_EQ(certify("ABCDE12345", key).status, 0);
    EXPECT_EQ(sign(identifier).status, 1) << identifier;
}

INSTANTIATE_TEST_SUITE_P(Cases, CodesignToolIdentifier,
                         ::testing::Values(CodesignToolIdentifierCase{"a blank", "a b"},
                                           CodesignToolIdentifierCase{"a quote", "a\"b"},
                                           CodesignToolIdentifierCase{"none", ""}),
                         kestrova::testing::caseNameOf<CodesignToolIdentifierCase>);

}  // namespace
}  // namespace kestrova::codesign
