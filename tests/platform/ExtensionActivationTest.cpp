// Activation of the extension by a real, signed program that ships it beside itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "lifecycle/CaptureIdentity.hpp"
#include "lifecycle/Limits.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/codesign/Files.hpp"
#include "platform/codesign/Keys.hpp"
#include "platform/codesign/Signature.hpp"
#include "platform/netext/StateRoot.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "tests/platform/NetextTestSupport.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/SigningMaterial.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using SystemExtension::ActivationError;

Bytes contentOf(const fs::path& path) {
    auto bytes = codesign::readFile(path, Limits::signedExecutableMax);
    return bytes ? *bytes : Bytes{};
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

codesign::PrivateKey buildTeamKey() {
    auto key = codesign::PrivateKey::readFile(testing::signingKeyFile());
    if (!key)
        throw std::runtime_error("the build's team key cannot be read");
    return std::move(*key);
}

class ExtensionActivationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::copy_file(testing::besideTests("kestrova-test-activator"), activator);
        fs::copy_file(testing::besideTests("kestrova-test-extension"), shipped);
    }

    std::string codeOf(ActivationError error) {
        return std::to_string(static_cast<int>(error)) + "\n";
    }

    testing::ProgramResult activate(const std::vector<std::string>& options = {}) {
        auto arguments = options;
        arguments.emplace_back(CaptureIdentity::provider);
        return testing::runProgram(activator, arguments);
    }

    fs::path installed() const { return home.root() / CaptureIdentity::provider; }

    testing::StateHome home;
    testing::TempDir app;
    const fs::path activator = app / "com.kestrovaapp.network-capture";
    const fs::path shipped = app / std::string(CaptureIdentity::provider);
};

TEST_F(ExtensionActivationTest, InstallsAVerifiedRunnableCopy) {
    const auto result = activate();
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(contentOf(installed()), contentOf(shipped));
    struct stat st {};
    ASSERT_EQ(::stat(installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700);
    // Only the copy is left in the root: no temporary file beside it.
    for (const auto& entry : fs::directory_iterator(home.root())) {
        EXPECT_EQ(entry.path().filename(), CaptureIdentity::provider);
    }
    // It runs: the extension host refuses a command line without a configuration.
    EXPECT_EQ(testing::runProgram(installed(), {}).status, 2);
}

TEST_F(ExtensionActivationTest, AnythingNotSignedByTheSameTeamAsTheExtensionIsRefused) {
    const auto teamKey = buildTeamKey();
    const auto certificate = testing::signingCertificate();
    const auto anchorKey = testing::developmentAnchorKey();
    struct Case {
        const char* name;
        std::function<void()> spoil;
        ActivationError expected;
        bool needsDevelopmentAnchor = false;
    };
    const Case cases[] = {
        {"nothing shipped", [&] { fs::remove(shipped); }, ActivationError::extensionNotFound},
        {"a changed byte",
         [&] {
             auto bytes = contentOf(shipped);
             bytes[bytes.size() / 2] ^= 0x01;
             writeBytes(shipped, bytes);
         },
         ActivationError::codeSignatureInvalid},
        {"another identifier",
         [&] {
             ASSERT_TRUE(
                 codesign::signFile(shipped, "com.kestrovaapp.other", certificate, teamKey));
         },
         ActivationError::codeSignatureInvalid},
        {"ad-hoc signature of the same team",
         [&] {
             const auto key = codesign::PrivateKey::generate();
             const auto selfIssued =
                 codesign::TeamCertificate::issue(certificate.team, key.publicKey(), key);
             ASSERT_TRUE(codesign::signFile(shipped, CaptureIdentity::provider, selfIssued, key));
         },
         ActivationError::codeSignatureInvalid},
        {"another team",
         [&] {
             const auto key = codesign::PrivateKey::generate();
             const auto other =
                 codesign::TeamCertificate::issue("OTHERTEAM1", key.publicKey(), *anchorKey);
             ASSERT_TRUE(codesign::signFile(shipped, CaptureIdentity::provider, other, key));
         },
         ActivationError::codeSignatureInvalid, true},
        {"an unsigned activating program",
         [&] {
             auto bytes = contentOf(activator);
             UniqueFd fd(::open(activator.c_str(), O_RDONLY | O_CLOEXEC));
             const auto length = codesign::contentLength(fd.get());
             ASSERT_TRUE(length);
             bytes.resize(*length);
             writeBytes(activator, bytes);
         },
         ActivationError::codeSignatureInvalid},
    };
    // A copy installed earlier stays as it was whenever an activation fails.
    ASSERT_EQ(activate().status, 0);
    const Bytes before = contentOf(installed());
    const Bytes pristineShipped = contentOf(shipped);
    const Bytes pristineActivator = contentOf(activator);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Certifying another team needs the anchor's private key, which only development has.
        if (c.needsDevelopmentAnchor && !anchorKey)
            continue;
        writeBytes(shipped, pristineShipped);
        writeBytes(activator, pristineActivator);
        ::chmod(activator.c_str(), 0700);
        c.spoil();
        const auto result = activate();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, codeOf(c.expected));
        EXPECT_EQ(contentOf(installed()), before);
    }
}

TEST_F(ExtensionActivationTest, TheDelegateDecidesAboutReplacing) {
    struct Case {
        const char* name;
        bool installedBefore;
        const char* answer;
        std::string out;
        bool replaced;
    };
    const Case cases[] = {
        {"first installation", false, "cancel", "finished 0\n", true},
        {"replace", true, "replace", "replace?\nfinished 0\n", true},
        {"cancel", true, "cancel", "replace?\nfailed 11\n", false},
    };
    const Bytes older = bytesOf("an older extension");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(installed());
        if (c.installedBefore) {
            netext::StateFolder::openRoot();
            writeBytes(installed(), older);
        }
        const auto result = activate({"--delegate", c.answer});
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, c.replaced ? 0 : 1);
        EXPECT_EQ(contentOf(installed()), c.replaced ? contentOf(shipped) : older);
    }
}

TEST(ShippedExtensionTest, LiesBesideTheRunningExecutable) {
    const auto path = SystemExtension::shippedExtensionPath(CaptureIdentity::provider);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, testing::besideTests(std::string(CaptureIdentity::provider)));
    for (const char* refused : {"", ".", "..", "a/b", "../x", "with space", "quote\""}) {
        EXPECT_FALSE(SystemExtension::shippedExtensionPath(refused)) << refused;
    }
}

}  // namespace
}  // namespace kestrova
