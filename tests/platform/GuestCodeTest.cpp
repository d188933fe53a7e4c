#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/UniqueFd.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/codesign/Signature.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/SigningMaterial.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova::codesign {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::PeerProcess;
using kestrova::testing::runProgram;
using kestrova::testing::TempDir;
using kestrova::testing::testPeerPath;

constexpr std::string_view engine = "com.kestrovaapp.network-capture.engine";

Requirement requirement(std::string_view team, std::string_view identifier) {
    auto r = Requirement::fromText("anchor apple generic and certificate leaf[subject.OU] = \"" +
                                   std::string(team) + "\" and identifier \"" +
                                   std::string(identifier) + "\"");
    EXPECT_TRUE(r);
    return *r;
}

class GuestCodeTest : public ::testing::Test {
  protected:
    // Signs a copy of `program` in the test folder with the build's team key.
    fs::path signedCopy(const fs::path& program, std::string_view name,
                        std::string_view identifier) {
        fs::path copy = dir / std::string(name);
        fs::copy_file(program, copy);
        auto key = PrivateKey::readFile(kestrova::testing::signingKeyFile());
        EXPECT_TRUE(key);
        EXPECT_TRUE(signFile(copy, identifier, certificate, *key));
        return copy;
    }

    TempDir dir;
    TeamCertificate certificate = kestrova::testing::signingCertificate();
    std::string team = certificate.team;
};

TEST_F(GuestCodeTest, ARunningSignedPeerShowsItsSignatureAndMeetsOnlyItsOwnRequirement) {
    PeerProcess peer(testPeerPath("engine"));
    auto guest = GuestCode::forProcess(peer.pid());
    ASSERT_TRUE(guest);
    auto information = guest->signingInformation();
    ASSERT_TRUE(information);
    EXPECT_EQ(information->team, team);
    EXPECT_EQ(information->identifier, engine);

    EXPECT_TRUE(guest->checkValidity(requirement(team, engine)));
    EXPECT_FALSE(guest->checkValidity(requirement(team, "com.kestrovaapp.desktop")));
    EXPECT_FALSE(guest->checkValidity(requirement("ZZZZZZZZZZ", engine)));
    EXPECT_FALSE(guest->checkValidity(requirement(team, std::string(engine) + "x")));
    EXPECT_EQ(peer.finish(), 0);
}

TEST_F(GuestCodeTest, AProcessThatEndsAfterItWasLookedUpNoLongerPasses) {
    PeerProcess peer(testPeerPath("engine"));
    auto guest = GuestCode::forProcess(peer.pid());
    ASSERT_TRUE(guest);
    peer.killLeavingZombie();
    EXPECT_FALSE(guest->checkValidity(requirement(team, engine)));
    EXPECT_FALSE(guest->signingInformation());
    peer.killAndReap();
    EXPECT_FALSE(guest->checkValidity(requirement(team, engine)));
}

TEST_F(GuestCodeTest, NoGuestForEndedOrImpossibleProcesses) {
    PeerProcess zombie(testPeerPath("engine"));
    zombie.killLeavingZombie();
    EXPECT_FALSE(GuestCode::forProcess(zombie.pid()));

    PeerProcess reaped(testPeerPath("engine"));
    pid_t gone = reaped.pid();
    reaped.killAndReap();
    EXPECT_FALSE(GuestCode::forProcess(gone));

    for (std::int32_t pid : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
        EXPECT_FALSE(GuestCode::forProcess(pid)) << pid;
    }
}

TEST_F(GuestCodeTest, AnUnsignedProgramIsAGuestWithoutSignature) {
    PeerProcess cat("/bin/cat");
    auto guest = GuestCode::forProcess(cat.pid());
    ASSERT_TRUE(guest);
    EXPECT_FALSE(guest->signingInformation());
    EXPECT_FALSE(guest->checkValidity(requirement(team, engine)));
}

TEST_F(GuestCodeTest, TheFileThatRunsCountsNotTheOneNowAtItsPath) {
    // Signed when started, then an unsigned file is renamed over its path.
    fs::path path = signedCopy(testPeerPath("engine"), "peer", engine);
    PeerProcess signedPeer(path);
    fs::copy_file("/bin/cat", dir / "unsigned");
    fs::rename(dir / "unsigned", path);
    auto guest = GuestCode::forProcess(signedPeer.pid());
    ASSERT_TRUE(guest);
    EXPECT_TRUE(guest->checkValidity(requirement(team, engine)));

    // Unsigned when started, then a signed copy is renamed over its path.
    PeerProcess unsignedPeer(path);
    fs::path other = signedCopy(testPeerPath("engine"), "signed", engine);
    fs::rename(other, path);
    auto unsignedGuest = GuestCode::forProcess(unsignedPeer.pid());
    ASSERT_TRUE(unsignedGuest);
    EXPECT_FALSE(unsignedGuest->checkValidity(requirement(team, engine)));
}

// The signature is a trailer the loader never sees: a signed copy of an executable built
// elsewhere (no program of this build, and no interpreter that would run whatever it is told)
// still runs as before, and validates while it runs.
TEST_F(GuestCodeTest, ASignedCopyOfAForeignExecutableStillRunsAndValidates) {
    fs::path cat = signedCopy(fs::canonical("/bin/cat"), "cat", engine);
    auto result = runProgram(cat, {"--version"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("cat"), std::string::npos) << result.out;

    UniqueFd fd(::open(cat.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(codesign::checkValidity(fd.get(), requirement(team, engine)));

    PeerProcess running(cat);
    auto guest = GuestCode::forProcess(running.pid());
    ASSERT_TRUE(guest);
    EXPECT_TRUE(guest->checkValidity(requirement(team, engine)));
    EXPECT_EQ(running.finish(), 0);
}

TEST(OwnSigningInformation, AnUnsignedTestProgramHasNone) {
    // This test executable is not signed; the signed case runs in the signed provider tests.
    EXPECT_FALSE(ownSigningInformation());
}

}  // namespace
}  // namespace kestrova::codesign
