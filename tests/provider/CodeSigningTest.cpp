// This test executable is itself signed as the capture extension: the own signing identity reads
// the running program's signature.
#include "ipc/CodeSigning.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/codesign/Files.hpp"
#include "platform/codesign/Signature.hpp"
#include "provider/EngineIdentity.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/SigningMaterial.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::PeerProcess;
using testing::runProgram;
using testing::TempDir;
using testing::testPeerPath;

constexpr std::string_view desktop = "com.kestrovaapp.desktop";

void expectUnauthorized(std::int32_t pid, const std::string& what) {
    try {
        EngineIdentity::verify(pid);
        ADD_FAILURE() << what << " passed";
    } catch (IPCError e) {
        EXPECT_EQ(e, IPCError::unauthorized) << what;
    }
}

class CodeSigningTest : public ::testing::Test {
  public:  // the cases of the tables make their programs with these
    // A copy of the engine peer in the test folder.
    fs::path peerCopy(std::string_view name, std::string_view role = "engine") {
        fs::path copy = dir / std::string(name);
        fs::copy_file(testPeerPath(role), copy);
        return copy;
    }
    // Signs `file` under `identifier` with a fresh team key certified for `team` by `issuer`,
    // or with the build's own team key when `team` is empty.
    void sign(const fs::path& file, std::string_view identifier, std::string_view team = {},
              const codesign::PrivateKey* issuer = nullptr, bool adHoc = false) {
        if (team.empty()) {
            auto key = codesign::PrivateKey::readFile(testing::signingKeyFile());
            ASSERT_TRUE(key);
            ASSERT_TRUE(codesign::signFile(file, identifier, testing::signingCertificate(), *key));
            return;
        }
        fs::path cert = dir / "team.cert";
        codesign::PrivateKey key = testing::writeTeam(cert, team, adHoc ? nullptr : issuer);
        auto bytes = codesign::readFile(cert, 4096);
        ASSERT_TRUE(bytes);
        ASSERT_TRUE(
            codesign::signFile(file, identifier, *codesign::TeamCertificate::decode(*bytes), key));
    }
    std::optional<codesign::PrivateKey> anchorKey() { return testing::developmentAnchorKey(); }

    TempDir dir;
    std::string team = testing::signingCertificate().team;
};

TEST_F(CodeSigningTest, RequirementTextIsTheTemplateWithNothingAround) {
    EXPECT_EQ(CodeSigning::requirementText("KSTRVDEV01", EngineIdentity::engineIdentifier),
              "anchor apple generic and certificate leaf[subject.OU] = \"KSTRVDEV01\" and "
              "identifier \"com.kestrovaapp.network-capture.engine\"");
}

TEST_F(CodeSigningTest, OwnSigningIdentityGivesTheTeamOnlyForTheOwnIdentifier) {
    EXPECT_EQ(CodeSigning::ownSigningIdentity(CaptureIdentity::provider), team);
    for (std::string_view other :
         {CaptureIdentity::helper, std::string_view(),
          std::string_view("com.kestrovaapp.network-capture.Extension"),
          std::string_view("com.kestrovaapp.network-capture.extension ")}) {
        EXPECT_THROW(CodeSigning::ownSigningIdentity(other), CodeSigning::Failure) << other;
    }
}

TEST_F(CodeSigningTest, TheSignedEngineIsAcceptedUntilItEnds) {
    auto engine = PeerProcess::announced(testPeerPath("engine"));
    EXPECT_NO_THROW(EngineIdentity::verify(engine.pid()));
    EXPECT_NO_THROW(CodeSigning::checkPeer(engine.pid(), team, EngineIdentity::engineIdentifier));
    // Nothing is remembered: the next check examines the process afresh.
    engine.killAndReap();
    expectUnauthorized(engine.pid(), "the engine after it ended");
}

struct CodeSigningEveryOtherProcessIsRefusedCase {
    const char* what;
    fs::path (*program)(CodeSigningTest& test);
    bool needsDevelopmentAnchor = false;
};

void PrintTo(const CodeSigningEveryOtherProcessIsRefusedCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<CodeSigningEveryOtherProcessIsRefusedCase>
codeSigningEveryOtherProcessIsRefusedCases() {
    using T = CodeSigningTest&;
    return {
        {"the desktop app", [](T) { return testPeerPath("desktop"); }},
        {"another identifier of the team", [](T) { return testPeerPath("other"); }},
        {"an unsigned program", [](T) { return fs::path("/bin/cat"); }},
        {"the engine without its signature",
         [](T t) {
             fs::path stripped = t.peerCopy("stripped");
             UniqueFd fd(::open(stripped.c_str(), O_RDONLY | O_CLOEXEC));
             auto content = codesign::contentLength(fd.get());
             EXPECT_TRUE(content);
             if (!content)
                 return fs::path();
             fs::resize_file(stripped, *content);
             return stripped;
         }},
        // A byte of the ELF header's padding: the loader ignores it, the digest does not.
        {"the engine with one byte changed",
         [](T t) {
             fs::path flipped = t.peerCopy("flipped");
             std::fstream file(flipped, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(10);
             file.put('\x5a');
             return flipped;
         }},
        {"an engine of another team",
         [](T t) {
             fs::path otherTeam = t.peerCopy("other-team");
             const auto anchor = t.anchorKey();
             t.sign(otherTeam, EngineIdentity::engineIdentifier, "OTHERTEAM1", &*anchor);
             return otherTeam;
         },
         true},
        {"an ad-hoc signed engine",
         [](T t) {
             fs::path adHoc = t.peerCopy("ad-hoc");
             t.sign(adHoc, EngineIdentity::engineIdentifier, t.team, nullptr, true);
             return adHoc;
         },
         true},
    };
}

class CodeSigningEveryOtherProcessIsRefused
    : public CodeSigningTest,
      public ::testing::WithParamInterface<CodeSigningEveryOtherProcessIsRefusedCase> {};

TEST_P(CodeSigningEveryOtherProcessIsRefused, EveryOtherProcessIsRefused) {
    const auto& c = GetParam();
    if (c.needsDevelopmentAnchor && !anchorKey()) {
        ADD_FAILURE() << "the build's signing anchor is not the development anchor: "
                         "the other-team and ad-hoc cases cannot be built";
        return;
    }
    const fs::path program = c.program(*this);
    if (program.empty() || HasFatalFailure())
        return;
    PeerProcess peer(program);
    expectUnauthorized(peer.pid(), c.what);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodeSigningEveryOtherProcessIsRefused,
                         ::testing::ValuesIn(codeSigningEveryOtherProcessIsRefusedCases()),
                         testing::caseNameOf<CodeSigningEveryOtherProcessIsRefusedCase>);

TEST_F(CodeSigningTest, EveryProcessThatIsNoLongerOrNeverWasIsRefused) {
    auto zombie = PeerProcess::announced(testPeerPath("engine"));
    zombie.killLeavingZombie();
    expectUnauthorized(zombie.pid(), "an engine that has ended but is not reaped");
    for (std::int32_t pid : {1, 0, -1})
        expectUnauthorized(pid, "process id " + std::to_string(pid));
}

// A validly signed engine whose process runs code from elsewhere as well: a library its
// environment asks the dynamic loader for, or a debugger attached to it.
struct CodeSigningAnEngineRunningCodeFromElsewhereIsRefusedCase {
    std::string what;
    std::vector<std::string> variables;
    bool traced = false;
    bool accepted = false;
};

void PrintTo(const CodeSigningAnEngineRunningCodeFromElsewhereIsRefusedCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<CodeSigningAnEngineRunningCodeFromElsewhereIsRefusedCase>
codeSigningAnEngineRunningCodeFromElsewhereIsRefusedCases() {
    return {
        {"an untouched engine", {}, false, true},
        {"one with LD_PRELOAD", {"LD_PRELOAD=/nonexistent/kestrova-inject.so"}},
        {"one with LD_AUDIT", {"LD_AUDIT=/nonexistent/kestrova-audit.so"}},
        {"one with LD_LIBRARY_PATH", {"LD_LIBRARY_PATH=/nonexistent"}},
        {"one traced by a debugger", {}, true},
    };
}

class CodeSigningAnEngineRunningCodeFromElsewhereIsRefused
    : public CodeSigningTest,
      public ::testing::WithParamInterface<
          CodeSigningAnEngineRunningCodeFromElsewhereIsRefusedCase> {};

TEST_P(CodeSigningAnEngineRunningCodeFromElsewhereIsRefused,
       AnEngineRunningCodeFromElsewhereIsRefused) {
    const auto& c = GetParam();
    PeerProcess engine = PeerProcess::announced(testPeerPath("engine"), c.variables);
    std::optional<testing::Tracer> tracer;
    if (c.traced)
        tracer.emplace(engine.pid());
    if (c.accepted)
        EXPECT_NO_THROW(EngineIdentity::verify(engine.pid())) << c.what;
    else
        expectUnauthorized(engine.pid(), c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodeSigningAnEngineRunningCodeFromElsewhereIsRefused,
    ::testing::ValuesIn(codeSigningAnEngineRunningCodeFromElsewhereIsRefusedCases()),
    testing::caseNameOf<CodeSigningAnEngineRunningCodeFromElsewhereIsRefusedCase>);

// The extension's own bytes must be the ones signed: a copy with one byte changed, or without its
// signature, names no team of its own, and so accepts no engine.
struct CodeSigningAProgramChangedAfterSigningHasNoOwnIdentityCase {
    std::string what;
    std::function<void(const fs::path&)> change;
    int status;
};

void PrintTo(const CodeSigningAProgramChangedAfterSigningHasNoOwnIdentityCase& c,
             std::ostream* out) {
    *out << c.what;
}

std::vector<CodeSigningAProgramChangedAfterSigningHasNoOwnIdentityCase>
codeSigningAProgramChangedAfterSigningHasNoOwnIdentityCases() {
    return {
        {"the signed copy", [](const fs::path&) {}, 0},
        {"a copy with one byte changed",
         [](const fs::path& file) {
             // A byte of the ELF header's padding: the loader ignores it, the digest not.
             std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
             bytes.seekp(10);
             bytes.put('\x5a');
         },
         1},
        {"a copy without its signature",
         [](const fs::path& file) {
             UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
             const auto content = codesign::contentLength(fd.get());
             ASSERT_TRUE(content);
             fs::resize_file(file, *content);
         },
         1},
    };
}

class CodeSigningAProgramChangedAfterSigningHasNoOwnIdentity
    : public CodeSigningTest,
      public ::testing::WithParamInterface<
          CodeSigningAProgramChangedAfterSigningHasNoOwnIdentityCase> {};

TEST_P(CodeSigningAProgramChangedAfterSigningHasNoOwnIdentity,
       AProgramChangedAfterSigningHasNoOwnIdentity) {
    const auto& c = GetParam();
    auto engine = PeerProcess::announced(testPeerPath("engine"));
    fs::path extension = dir / "extension";
    fs::remove(extension);
    fs::copy_file(testPeerPath("engine"), extension);
    sign(extension, CaptureIdentity::provider);
    c.change(extension);
    const auto own =
        runProgram(extension, {"own-identity", std::string(CaptureIdentity::provider)});
    EXPECT_EQ(own.status, c.status) << c.what;
    const auto check = runProgram(extension, {"verify-engine", std::to_string(engine.pid())});
    EXPECT_EQ(check.status, c.status) << c.what << " checking the engine";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodeSigningAProgramChangedAfterSigningHasNoOwnIdentity,
    ::testing::ValuesIn(codeSigningAProgramChangedAfterSigningHasNoOwnIdentityCases()),
    testing::caseNameOf<CodeSigningAProgramChangedAfterSigningHasNoOwnIdentityCase>);

struct CodeSigningThePeerCheckUsesExactlyTheTeamAndIdentifierGivenCase {
    const char* what;
    // From the build's team and the engine's identifier.
    std::string (*team)(const std::string& team, const std::string& id);
    std::string (*identifier)(const std::string& team, const std::string& id);
};

void PrintTo(const CodeSigningThePeerCheckUsesExactlyTheTeamAndIdentifierGivenCase& c,
             std::ostream* out) {
    *out << c.what;
}

std::vector<CodeSigningThePeerCheckUsesExactlyTheTeamAndIdentifierGivenCase>
codeSigningThePeerCheckUsesExactlyTheTeamAndIdentifierGivenCases() {
    using S = const std::string&;
    const auto theTeam = [](S team, S) { return team; };
    const auto theId = [](S, S id) { return id; };
    return {
        {"another team", [](S, S) { return std::string("ZZZZZZZZZZ"); }, theId},
        {"a letter more", theTeam, [](S, S id) { return id + "x"; }},
        {"another letter case", theTeam,
         [](S, S) { return std::string("com.kestrovaapp.network-capture.ENGINE"); }},
        // Quotes that would change what the requirement says.
        {"a team that quotes an identifier in",
         [](S team, S id) { return team + "\" and identifier \"" + id; }, theId},
        {"an identifier that quotes another in", theTeam,
         [](S, S id) { return id + "\" and identifier \"" + id; }},
    };
}

class CodeSigningThePeerCheckUsesExactlyTheTeamAndIdentifierGiven
    : public CodeSigningTest,
      public ::testing::WithParamInterface<
          CodeSigningThePeerCheckUsesExactlyTheTeamAndIdentifierGivenCase> {};

TEST_P(CodeSigningThePeerCheckUsesExactlyTheTeamAndIdentifierGiven,
       ThePeerCheckUsesExactlyTheTeamAndIdentifierGiven) {
    const auto& c = GetParam();
    auto engine = PeerProcess::announced(testPeerPath("engine"));
    const std::string id(EngineIdentity::engineIdentifier);
    const std::string t = c.team(team, id);
    const std::string i = c.identifier(team, id);
    EXPECT_THROW(CodeSigning::checkPeer(engine.pid(), t, i), CodeSigning::Failure) << t << " " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodeSigningThePeerCheckUsesExactlyTheTeamAndIdentifierGiven,
    ::testing::ValuesIn(codeSigningThePeerCheckUsesExactlyTheTeamAndIdentifierGivenCases()),
    testing::caseNameOf<CodeSigningThePeerCheckUsesExactlyTheTeamAndIdentifierGivenCase>);

TEST_F(CodeSigningTest, AGuestNamesItsIdentifierBeforeItIsValidated) {
    auto desktopPeer = PeerProcess::announced(testPeerPath("desktop"));
    CodeSigning::Guest guest(desktopPeer.pid());
    EXPECT_EQ(guest.signingIdentifier(), desktop);
    EXPECT_NO_THROW(guest.checkValidity(team, desktop));
    EXPECT_THROW(guest.checkValidity(team, EngineIdentity::engineIdentifier), CodeSigning::Failure);

    PeerProcess cat("/bin/cat");
    CodeSigning::Guest unsignedGuest(cat.pid());
    EXPECT_THROW(unsignedGuest.signingIdentifier(), CodeSigning::Failure);

    desktopPeer.killLeavingZombie();
    EXPECT_THROW(guest.signingIdentifier(), CodeSigning::Failure);
    EXPECT_THROW(CodeSigning::Guest{desktopPeer.pid()}, CodeSigning::Failure);
    EXPECT_THROW(CodeSigning::Guest{0}, CodeSigning::Failure);
}

struct CodeSigningOwnTeamIdentifiersCase {
    const char* what;
    std::string team;
    bool accepted;
};

void PrintTo(const CodeSigningOwnTeamIdentifiersCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<CodeSigningOwnTeamIdentifiersCase> codeSigningOwnTeamIdentifiersCases() {
    return {
        {"capitals and digits", "KSTRVDEV01", true},
        {"digits only", "0123456789", true},
        {"nine", "KSTRVDEV0", false},
        {"eleven", "KSTRVDEV011", false},
        {"a small letter", "kSTRVDEV01", false},
        {"a dash", "KSTRV-EV01", false},
    };
}

class CodeSigningOwnTeamIdentifiers
    : public CodeSigningTest,
      public ::testing::WithParamInterface<CodeSigningOwnTeamIdentifiersCase> {};

TEST_P(CodeSigningOwnTeamIdentifiers, OwnTeamIdentifiersOtherThanTenCapitalsOrDigitsFail) {
    const auto& c = GetParam();
    auto anchor = anchorKey();
    if (!anchor)
        GTEST_SKIP() << "the build's signing anchor is not the development anchor";
    fs::path peer = peerCopy("own-" + c.team);
    sign(peer, desktop, c.team, &*anchor);
    auto result = runProgram(peer, {"own-identity", std::string(desktop)});
    EXPECT_EQ(result.status, c.accepted ? 0 : 1) << c.team;
    EXPECT_EQ(result.out, c.accepted ? c.team + "\n" : "") << c.team;
}

INSTANTIATE_TEST_SUITE_P(Cases, CodeSigningOwnTeamIdentifiers,
                         ::testing::ValuesIn(codeSigningOwnTeamIdentifiersCases()),
                         testing::caseNameOf<CodeSigningOwnTeamIdentifiersCase>);

TEST_F(CodeSigningTest, OwnIdentityUnderAnotherIdentifierFails) {
    auto wrongIdentifier =
        runProgram(testPeerPath("desktop"), {"own-identity", std::string(CaptureIdentity::helper)});
    EXPECT_EQ(wrongIdentifier.status, 1);
}

// An engine and another signed program of the team that an extension may be asked to check.
struct CheckedPeers {
    std::int32_t engine;
    std::int32_t desktop;
};

struct CodeSigningOnlyAnExtensionSignedAsTheExtensionAcceptsTheEngineCase {
    const char* what;
    std::string identifier;
    std::string (*pid)(const CheckedPeers& peers);
    int status;
};

void PrintTo(const CodeSigningOnlyAnExtensionSignedAsTheExtensionAcceptsTheEngineCase& c,
             std::ostream* out) {
    *out << c.what;
}

std::vector<CodeSigningOnlyAnExtensionSignedAsTheExtensionAcceptsTheEngineCase>
codeSigningOnlyAnExtensionSignedAsTheExtensionAcceptsTheEngineCases() {
    using C = const CheckedPeers&;
    const auto engine = [](C p) { return std::to_string(p.engine); };
    return {
        {"the extension checking the engine", std::string(CaptureIdentity::provider), engine, 0},
        {"the extension checking the desktop app", std::string(CaptureIdentity::provider),
         [](C p) { return std::to_string(p.desktop); }, 1},
        {"the extension checking process 1", std::string(CaptureIdentity::provider),
         [](C) { return std::string("1"); }, 1},
        {"signed as the helper", std::string(CaptureIdentity::helper), engine, 1},
        {"signed as the desktop app", std::string(desktop), engine, 1},
        {"signed as the extension with a letter more", std::string(CaptureIdentity::provider) + "s",
         engine, 1},
    };
}

class CodeSigningOnlyAnExtensionSignedAsTheExtensionAcceptsTheEngine
    : public CodeSigningTest,
      public ::testing::WithParamInterface<
          CodeSigningOnlyAnExtensionSignedAsTheExtensionAcceptsTheEngineCase> {};

TEST_P(CodeSigningOnlyAnExtensionSignedAsTheExtensionAcceptsTheEngine,
       OnlyAnExtensionSignedAsTheExtensionAcceptsTheEngine) {
    const auto& c = GetParam();
    auto engine = PeerProcess::announced(testPeerPath("engine"));
    auto desktopPeer = PeerProcess::announced(testPeerPath("desktop"));
    const std::string pid = c.pid(CheckedPeers{engine.pid(), desktopPeer.pid()});
    fs::path extension = dir / "extension";
    fs::copy_file(testPeerPath("engine"), extension);
    sign(extension, c.identifier);
    auto result = runProgram(extension, {"verify-engine", pid});
    EXPECT_EQ(result.status, c.status) << c.identifier << " checking " << pid;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodeSigningOnlyAnExtensionSignedAsTheExtensionAcceptsTheEngine,
    ::testing::ValuesIn(codeSigningOnlyAnExtensionSignedAsTheExtensionAcceptsTheEngineCases()),
    testing::caseNameOf<CodeSigningOnlyAnExtensionSignedAsTheExtensionAcceptsTheEngineCase>);

}  // namespace
}  // namespace kestrova
