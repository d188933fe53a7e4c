// Activation of the extension by a real, signed program that ships it beside itself: as root it
// installs a capable copy for the capture group into the system folder (this test process's own,
// IsolatedNetwork.hpp); as a user it only finds an approved copy, or waits for one. And what the
// installed extension may do once a member of the group launches it.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "platform/Limits.hpp"
#include "platform/Pipe.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/Spawn.hpp"
#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/codesign/Files.hpp"
#include "platform/codesign/Keys.hpp"
#include "platform/codesign/Signature.hpp"
#include "platform/extension/Privileges.hpp"
#include "platform/preferences/FilePreferences.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "tests/platform/NetextTestSupport.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/SigningMaterial.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using SystemExtension::ActivationError;

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;
// Far beyond what the slowest build needs; reaching it means the awaited event never came.
constexpr auto deadline = std::chrono::seconds(60);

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

struct CapFree {
    void operator()(cap_t caps) const { cap_free(caps); }
};
using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

// The file's capabilities in libcap's text form ("" when it has none).
std::string capabilitiesOf(const fs::path& path) {
    const Caps caps(cap_get_file(path.c_str()));
    if (!caps)
        return "";
    char* text = cap_to_text(caps.get(), nullptr);
    std::string result = text != nullptr ? text : "?";
    cap_free(text);
    return result;
}

// Sets the file's capabilities from libcap's text form; "" removes them.
void setCapabilities(const fs::path& path, const std::string& text) {
    if (text.empty()) {
        ASSERT_EQ(cap_set_file(path.c_str(), nullptr), 0) << std::strerror(errno);
        return;
    }
    const Caps caps(cap_from_text(text.c_str()));
    ASSERT_TRUE(caps) << text;
    ASSERT_EQ(cap_set_file(path.c_str(), caps.get()), 0) << std::strerror(errno);
}

const std::string captureText =
    "cap_net_bind_service,cap_net_admin,cap_net_raw,cap_perfmon,cap_bpf=ep";

std::uint64_t maskOf(std::initializer_list<int> capabilities) {
    std::uint64_t mask = 0;
    for (const int capability : capabilities)
        mask |= std::uint64_t{1} << capability;
    return mask;
}

const std::uint64_t captureMask =
    maskOf({CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE, CAP_BPF, CAP_PERFMON});

// The Cap* lines of /proc/PID/status (or of "self"), by name, as masks.
std::map<std::string, std::uint64_t> capabilityLines(const std::string& status) {
    std::map<std::string, std::uint64_t> lines;
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Cap") || line.starts_with("NoNewPrivs")) {
            const auto colon = line.find(':');
            lines[line.substr(0, colon)] =
                std::stoull(line.substr(colon + 1), nullptr, line.starts_with("Cap") ? 16 : 10);
        }
    }
    return lines;
}

std::string statusOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::optional<gid_t> captureGroup() {
    const auto group = SystemExtension::captureGroupId();
    return group ? std::optional{*group} : std::nullopt;
}

// A program run as the user nobody, with the capture group as its only group when `member`.
std::vector<std::string> asNobody(std::vector<std::string> command, bool member = true) {
    std::vector<std::string> arguments{"--reuid=" + std::to_string(nobody),
                                       "--regid=" + std::to_string(nogroup)};
    const auto group = captureGroup();
    if (member && group)
        arguments.push_back("--groups=" + std::to_string(*group));
    else
        arguments.push_back("--clear-groups");
    arguments.push_back("--");
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

const fs::path setpriv = "/usr/bin/setpriv";

// A program whose standard output the test reads line by line while it runs. The destructor
// kills and reaps a child that is still there.
class Running {
  public:
    Running(const fs::path& program, const std::vector<std::string>& arguments) {
        using Stream = SpawnRequest::Stream;
        Pipe out = makePipe();
        pid_ = spawnProcess({program, arguments, std::nullopt, Stream::null(),
                             Stream::from(out.write.get()), Stream::null()});
        out_ = std::move(out.read);
    }
    ~Running() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // The next whole line, or none when the output ends or the deadline passes first.
    std::optional<std::string> nextLine() {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (true) {
            const auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd readable{out_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1)
                return std::nullopt;
            char bytes[512];
            const ssize_t n = ::read(out_.get(), bytes, sizeof bytes);
            if (n <= 0)
                return std::nullopt;
            buffered_.append(bytes, static_cast<std::size_t>(n));
        }
    }

    // Waits for the child: its exit status, or -1 when a signal ended it.
    int finish() {
        int status = 0;
        retryOnInterrupt([&] { return ::waitpid(pid_, &status, 0); });
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd out_;
    std::string buffered_;
};

class ExtensionActivationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTROVA_REQUIRE_PRIVATE_INSTALLATION();
        // The user nobody runs the activator from here too.
        fs::permissions(app.path(), fs::perms(0755));
        fs::copy_file(testing::besideTests("kestrova-test-activator"), activator);
        fs::copy_file(testing::besideTests("kestrova-test-extension"), shipped);
        fs::remove(installed());
    }

    std::string codeOf(ActivationError error) {
        return std::to_string(static_cast<int>(error)) + "\n";
    }

    std::vector<std::string> command(const std::vector<std::string>& options = {}) const {
        std::vector<std::string> arguments{activator.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.emplace_back(CaptureIdentity::provider);
        return arguments;
    }

    // The activator run by this test, as root.
    testing::ProgramResult activate(const std::vector<std::string>& options = {}) {
        const auto arguments = command(options);
        return testing::runProgram(arguments.front(), {arguments.begin() + 1, arguments.end()});
    }

    // The activator run by the user nobody, a member of the capture group when `member`.
    testing::ProgramResult activateAsNobody(bool member = true) {
        return testing::runProgram(setpriv, asNobody(command(), member));
    }

    static fs::path installed() {
        return SystemExtension::installedExtensionPath(CaptureIdentity::provider);
    }
    static fs::path folder() { return fs::path(SystemExtension::installedExtensionFolder); }

    testing::StateHome home;
    testing::TempDir app;
    const fs::path activator = app / "com.kestrovaapp.network-capture";
    const fs::path shipped = app / std::string(CaptureIdentity::provider);
};

TEST_F(ExtensionActivationTest, RootInstallsAVerifiedCapableCopyForTheCaptureGroup) {
    // The group comes with the first activation.
    if (captureGroup()) {
        ASSERT_EQ(testing::runProgram("/usr/sbin/groupdel", {"kestrova-capture"}).status, 0);
    }
    ASSERT_FALSE(captureGroup());

    // Twice: the second replaces the copy the first installed.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto result = activate();
        ASSERT_EQ(result.status, 0) << result.out;
        const auto group = captureGroup();
        ASSERT_TRUE(group) << "no capture group";

        struct stat st {};
        ASSERT_EQ(::lstat(folder().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);

        ASSERT_EQ(::lstat(installed().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, *group);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(capabilitiesOf(installed()), captureText);
        EXPECT_EQ(contentOf(installed()), contentOf(shipped));

        // Only the copy is in the folder: no temporary file beside it.
        for (const auto& entry : fs::directory_iterator(folder()))
            EXPECT_EQ(entry.path().filename(), CaptureIdentity::provider);
        // Nothing of it in the user's state root.
        EXPECT_FALSE(fs::exists(home.root() / CaptureIdentity::provider));
        // It runs: the extension host refuses a command line without a configuration.
        EXPECT_EQ(testing::runProgram(installed(), {}).status, 2);
    }
}

struct ExtensionActivationOnlyAFolderThatOnlyRootCanChangeTakesTheCopyCase {
    const char* name;
    void (*shape)(const fs::path& base);
    const char* target;  // under the base
    bool installs;
};

void PrintTo(const ExtensionActivationOnlyAFolderThatOnlyRootCanChangeTakesTheCopyCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ExtensionActivationOnlyAFolderThatOnlyRootCanChangeTakesTheCopyCase>
extensionActivationOnlyAFolderThatOnlyRootCanChangeTakesTheCopyCases() {
    return {
        {"missing folders are made", [](const fs::path&) {}, "made/deeper/kestrova-capture", true},
        {"a symbolic link on the way",
         [](const fs::path& base) {
             fs::create_directories(base / "real");
             fs::create_directory_symlink("real", base / "link");
         },
         "link/kestrova-capture", false},
        {"the folder a symbolic link",
         [](const fs::path& base) {
             fs::create_directories(base / "real");
             fs::create_directory_symlink("real", base / "kestrova-capture");
         },
         "kestrova-capture", false},
        {"a folder on the way of another user",
         [](const fs::path& base) {
             fs::create_directories(base / "theirs");
             ASSERT_EQ(::chown((base / "theirs").c_str(), nobody, nogroup), 0);
         },
         "theirs/kestrova-capture", false},
        {"the folder of another user",
         [](const fs::path& base) {
             fs::create_directories(base / "kestrova-capture");
             ASSERT_EQ(::chown((base / "kestrova-capture").c_str(), nobody, 0), 0);
         },
         "kestrova-capture", false},
        {"a group-writable folder on the way",
         [](const fs::path& base) {
             fs::create_directories(base / "shared");
             fs::permissions(base / "shared", fs::perms(0775));
         },
         "shared/kestrova-capture", false},
        {"an other-writable folder on the way, even sticky",
         [](const fs::path& base) {
             fs::create_directories(base / "tmp");
             fs::permissions(base / "tmp", fs::perms(01777));
         },
         "tmp/kestrova-capture", false},
        {"the folder group-writable",
         [](const fs::path& base) {
             fs::create_directories(base / "kestrova-capture");
             fs::permissions(base / "kestrova-capture", fs::perms(0770));
         },
         "kestrova-capture", false},
    };
}

class ExtensionActivationOnlyAFolderThatOnlyRootCanChangeTakesTheCopy
    : public ExtensionActivationTest,
      public ::testing::WithParamInterface<
          ExtensionActivationOnlyAFolderThatOnlyRootCanChangeTakesTheCopyCase> {
  protected:
    void TearDown() override { fs::remove_all(base); }

    const fs::path base = folder() / "shapes";
};

TEST_P(ExtensionActivationOnlyAFolderThatOnlyRootCanChangeTakesTheCopy,
       OnlyAFolderThatOnlyRootCanChangeTakesTheCopy) {
    const auto& c = GetParam();
    const auto team = testing::signingCertificate().team;
    const fs::path target = base / c.target;
    fs::remove_all(base);
    fs::create_directory(base);
    fs::permissions(base, fs::perms(0755));
    c.shape(base);
    const auto error =
        SystemExtension::installExtensionInto(target, shipped, CaptureIdentity::provider, team);
    const fs::path copy = target / std::string(CaptureIdentity::provider);
    if (c.installs) {
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(contentOf(copy), contentOf(shipped));
        for (fs::path made = target; made != base; made = made.parent_path()) {
            struct stat st {};
            ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_uid, 0u) << made;
            EXPECT_EQ(st.st_gid, 0u) << made;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
        }
    } else {
        EXPECT_EQ(error, ActivationError::unknown);
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(copy, ignored));
        EXPECT_FALSE(fs::exists(base / "real" / std::string(CaptureIdentity::provider)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionActivationOnlyAFolderThatOnlyRootCanChangeTakesTheCopy,
    ::testing::ValuesIn(extensionActivationOnlyAFolderThatOnlyRootCanChangeTakesTheCopyCases()),
    testing::caseNameOf<ExtensionActivationOnlyAFolderThatOnlyRootCanChangeTakesTheCopyCase>);

// What the cases that spoil a signature sign with.
struct SigningParts {
    const fs::path& shipped;
    const fs::path& activator;
    const codesign::PrivateKey& teamKey;
    const codesign::TeamCertificate& certificate;
    const std::optional<codesign::PrivateKey>& anchorKey;
};

// An activation with the team's signing material at hand, for cases that sign differently.
class ExtensionActivationSigningTest : public ExtensionActivationTest {
  protected:
    const codesign::PrivateKey teamKey = buildTeamKey();
    const codesign::TeamCertificate certificate = testing::signingCertificate();
    const std::optional<codesign::PrivateKey> anchorKey = testing::developmentAnchorKey();
    const SigningParts parts{shipped, activator, teamKey, certificate, anchorKey};
};

struct ExtensionActivationAnythingNotSignedByTheSameTeamAsTheExtensionIsRefusedCase {
    const char* name;
    void (*spoil)(const SigningParts& parts);
    ActivationError expected;
    bool needsDevelopmentAnchor = false;
};

void PrintTo(const ExtensionActivationAnythingNotSignedByTheSameTeamAsTheExtensionIsRefusedCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ExtensionActivationAnythingNotSignedByTheSameTeamAsTheExtensionIsRefusedCase>
extensionActivationAnythingNotSignedByTheSameTeamAsTheExtensionIsRefusedCases() {
    using P = const SigningParts&;
    return {
        {"nothing shipped", [](P p) { fs::remove(p.shipped); }, ActivationError::extensionNotFound},
        {"a changed byte",
         [](P p) {
             auto bytes = contentOf(p.shipped);
             bytes[bytes.size() / 2] ^= 0x01;
             writeBytes(p.shipped, bytes);
         },
         ActivationError::codeSignatureInvalid},
        {"another identifier",
         [](P p) {
             ASSERT_TRUE(
                 codesign::signFile(p.shipped, "com.kestrovaapp.other", p.certificate, p.teamKey));
         },
         ActivationError::codeSignatureInvalid},
        {"ad-hoc signature of the same team",
         [](P p) {
             const auto key = codesign::PrivateKey::generate();
             const auto selfIssued =
                 codesign::TeamCertificate::issue(p.certificate.team, key.publicKey(), key);
             ASSERT_TRUE(codesign::signFile(p.shipped, CaptureIdentity::provider, selfIssued, key));
         },
         ActivationError::codeSignatureInvalid},
        {"another team",
         [](P p) {
             const auto key = codesign::PrivateKey::generate();
             const auto other =
                 codesign::TeamCertificate::issue("OTHERTEAM1", key.publicKey(), *p.anchorKey);
             ASSERT_TRUE(codesign::signFile(p.shipped, CaptureIdentity::provider, other, key));
         },
         ActivationError::codeSignatureInvalid, true},
        {"an unsigned activating program",
         [](P p) {
             auto bytes = contentOf(p.activator);
             UniqueFd fd(::open(p.activator.c_str(), O_RDONLY | O_CLOEXEC));
             const auto length = codesign::contentLength(fd.get());
             ASSERT_TRUE(length);
             bytes.resize(*length);
             writeBytes(p.activator, bytes);
         },
         ActivationError::codeSignatureInvalid},
    };
}

class ExtensionActivationAnythingNotSignedByTheSameTeamAsTheExtensionIsRefused
    : public ExtensionActivationSigningTest,
      public ::testing::WithParamInterface<
          ExtensionActivationAnythingNotSignedByTheSameTeamAsTheExtensionIsRefusedCase> {};

TEST_P(ExtensionActivationAnythingNotSignedByTheSameTeamAsTheExtensionIsRefused,
       AnythingNotSignedByTheSameTeamAsTheExtensionIsRefused) {
    const auto& c = GetParam();
    // Certifying another team needs the anchor's private key, which only development has.
    if (c.needsDevelopmentAnchor && !anchorKey)
        GTEST_SKIP() << "certifying another team needs the development anchor";
    // A copy installed earlier stays as it was whenever an activation fails.
    ASSERT_EQ(activate().status, 0);
    const Bytes before = contentOf(installed());
    ::chmod(activator.c_str(), 0755);
    c.spoil(parts);
    const auto result = activate();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, codeOf(c.expected));
    EXPECT_EQ(contentOf(installed()), before);
    EXPECT_EQ(capabilitiesOf(installed()), captureText);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionActivationAnythingNotSignedByTheSameTeamAsTheExtensionIsRefused,
    ::testing::ValuesIn(
        extensionActivationAnythingNotSignedByTheSameTeamAsTheExtensionIsRefusedCases()),
    testing::caseNameOf<
        ExtensionActivationAnythingNotSignedByTheSameTeamAsTheExtensionIsRefusedCase>);

struct ExtensionActivationTheDelegateDecidesAboutReplacingCase {
    const char* name;
    bool installedBefore;
    const char* answer;
    std::string out;
    bool replaced;
};

void PrintTo(const ExtensionActivationTheDelegateDecidesAboutReplacingCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ExtensionActivationTheDelegateDecidesAboutReplacingCase>
extensionActivationTheDelegateDecidesAboutReplacingCases() {
    return {
        {"first installation", false, "cancel", "finished 0\n", true},
        {"replace", true, "replace", "replace?\nfinished 0\n", true},
        {"cancel", true, "cancel", "replace?\nfailed 11\n", false},
    };
}

class ExtensionActivationTheDelegateDecidesAboutReplacing
    : public ExtensionActivationTest,
      public ::testing::WithParamInterface<
          ExtensionActivationTheDelegateDecidesAboutReplacingCase> {};

TEST_P(ExtensionActivationTheDelegateDecidesAboutReplacing, TheDelegateDecidesAboutReplacing) {
    const auto& c = GetParam();
    const Bytes older = bytesOf("an older extension");
    fs::remove(installed());
    if (c.installedBefore)
        writeBytes(installed(), older);
    const auto result = activate({"--delegate", c.answer});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, c.replaced ? 0 : 1);
    EXPECT_EQ(contentOf(installed()), c.replaced ? contentOf(shipped) : older);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionActivationTheDelegateDecidesAboutReplacing,
    ::testing::ValuesIn(extensionActivationTheDelegateDecidesAboutReplacingCases()),
    testing::caseNameOf<ExtensionActivationTheDelegateDecidesAboutReplacingCase>);

fs::path installedCopy() {
    return SystemExtension::installedExtensionPath(CaptureIdentity::provider);
}

void reown(uid_t owner, gid_t group) {
    ASSERT_EQ(::chown(installedCopy().c_str(), owner, group), 0);
    // A change of owner clears the capabilities; they are put back as they were.
    setCapabilities(installedCopy(), captureText);
}

struct ExtensionActivationWithoutRootOnlyAnApprovedInstallationSucceedsCase {
    const char* name;
    void (*spoil)(const SigningParts& parts);
    bool member = true;
    bool approved = false;
};

void PrintTo(const ExtensionActivationWithoutRootOnlyAnApprovedInstallationSucceedsCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ExtensionActivationWithoutRootOnlyAnApprovedInstallationSucceedsCase>
extensionActivationWithoutRootOnlyAnApprovedInstallationSucceedsCases() {
    using P = const SigningParts&;
    return {
        {"the copy root installed", [](P) {}, true, true},
        {"no copy", [](P) { fs::remove(installedCopy()); }},
        {"a user outside the capture group", [](P) {}, false},
        {"no capabilities", [](P) { setCapabilities(installedCopy(), ""); }},
        {"a capability too few",
         [](P) {
             setCapabilities(installedCopy(),
                             "cap_net_admin,cap_net_raw,cap_net_bind_service,cap_bpf=ep");
         }},
        {"a capability more",
         [](P) {
             setCapabilities(installedCopy(),
                             "cap_net_admin,cap_net_raw,cap_net_bind_service,cap_bpf,"
                             "cap_perfmon,cap_sys_admin=ep");
         }},
        {"capabilities permitted, not effective",
         [](P) {
             setCapabilities(
                 installedCopy(),
                 "cap_net_admin,cap_net_raw,cap_net_bind_service,cap_bpf,cap_perfmon=p");
         }},
        {"mode 0755: everyone could capture",
         [](P) { fs::permissions(installedCopy(), fs::perms(0755)); }},
        {"owned by a user, not root", [](P) { reown(nobody, *captureGroup()); }},
        {"another group", [](P) { reown(0, nogroup); }},
        {"signed under another identifier",
         [](P p) {
             const auto group = *captureGroup();
             ASSERT_TRUE(codesign::signFile(installedCopy(), "com.kestrovaapp.other", p.certificate,
                                            p.teamKey));
             fs::permissions(installedCopy(), fs::perms(0750));
             reown(0, group);
         }},
        {"a swapped copy: a byte changed after the installation",
         [](P) {
             auto bytes = contentOf(installedCopy());
             bytes[bytes.size() / 2] ^= 0x01;
             UniqueFd fd(::open(installedCopy().c_str(), O_WRONLY | O_CLOEXEC));
             ASSERT_EQ(::pwrite(fd.get(), &bytes[bytes.size() / 2], 1,
                                static_cast<off_t>(bytes.size() / 2)),
                       1);
             fd.close();
             setCapabilities(installedCopy(), captureText);
         }},
    };
}

class ExtensionActivationWithoutRootOnlyAnApprovedInstallationSucceeds
    : public ExtensionActivationSigningTest,
      public ::testing::WithParamInterface<
          ExtensionActivationWithoutRootOnlyAnApprovedInstallationSucceedsCase> {};

// Without root, nothing is written: the activation succeeds only for a copy an administrator
// installed as root, unchanged since, that this user may run.
TEST_P(ExtensionActivationWithoutRootOnlyAnApprovedInstallationSucceeds,
       WithoutRootOnlyAnApprovedInstallationSucceeds) {
    const auto& c = GetParam();
    ASSERT_EQ(activate().status, 0);
    c.spoil(parts);
    struct stat before {};
    const bool existed = ::lstat(installed().c_str(), &before) == 0;
    const std::string capabilities = capabilitiesOf(installed());

    const auto result = activateAsNobody(c.member);
    EXPECT_EQ(result.status, c.approved ? 0 : 1);
    EXPECT_EQ(result.out, c.approved ? "" : codeOf(ActivationError::authorizationRequired));

    struct stat after {};
    ASSERT_EQ(::lstat(installed().c_str(), &after) == 0, existed) << "the copy was written";
    if (existed) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "the copy was replaced";
        EXPECT_TRUE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                    after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
            << "the copy was changed";
        EXPECT_EQ(capabilitiesOf(installed()), capabilities);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionActivationWithoutRootOnlyAnApprovedInstallationSucceeds,
    ::testing::ValuesIn(extensionActivationWithoutRootOnlyAnApprovedInstallationSucceedsCases()),
    testing::caseNameOf<ExtensionActivationWithoutRootOnlyAnApprovedInstallationSucceedsCase>);

// The request of a user without an approved copy waits, and completes once an administrator
// has installed one.
TEST_F(ExtensionActivationTest, AUsersRequestCompletesWhenRootApprovesIt) {
    // The group must exist when the user's process starts, to be among its groups.
    ASSERT_EQ(activate().status, 0);
    fs::remove(installed());

    Running request(setpriv, asNobody(command({"--delegate", "replace"})));
    EXPECT_EQ(request.nextLine(), "approval?");
    const auto approval = activate();
    ASSERT_EQ(approval.status, 0) << approval.out;
    EXPECT_EQ(request.nextLine(), "finished 0");
    EXPECT_EQ(request.finish(), 0);
}

// A Unix socket at which the test extension's start waits (its "startGate"): whoever connects is
// the running extension.
class Gate {
  public:
    explicit Gate(const fs::path& path) : path_(path) {
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_.get(), 1) != 0 || ::chown(path.c_str(), nobody, nogroup) != 0) {
            throw std::runtime_error("gate");
        }
    }

    const fs::path& path() const { return path_; }

    // The process id of the extension that arrived, within the deadline.
    std::optional<pid_t> awaitArrival() {
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(deadline).count())) != 1)
            return std::nullopt;
        arrived_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ucred peer{};
        socklen_t size = sizeof peer;
        if (!arrived_ || ::getsockopt(arrived_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
            return std::nullopt;
        return peer.pid;
    }

  private:
    fs::path path_;
    UniqueFd listener_;
    UniqueFd arrived_;
};

// The launch of a group member's connection: the installed copy, whose file capabilities take
// effect (nothing on the way sets no_new_privs, which would void them).
TEST_F(ExtensionActivationTest, AGroupMembersConnectionRunsTheInstalledCopyWithItsCapabilities) {
    ASSERT_EQ(activate().status, 0);
    const auto group = captureGroup();
    ASSERT_TRUE(group);
    testing::TempDir user;
    ASSERT_EQ(::chown(user.path().c_str(), nobody, nogroup), 0);
    Gate gate(user / "start");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The user's own side, from its state root to the launch.
        const gid_t groups[] = {*group};
        if (::setgroups(1, groups) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(3);
        }
        ::setenv("XDG_STATE_HOME", user.path().c_str(), 1);
        try {
            boost::asio::io_context io;
            FilePreferences preferences;
            const auto manager = preferences.make();
            TunnelProviderProtocol protocol;
            protocol.providerBundleIdentifier = std::string(CaptureIdentity::provider);
            protocol.serverAddress = "/private/tmp/unused";
            protocol.providerConfiguration =
                PropertyList::Dictionary{{"startGate", PropertyList::text(gate.path())}};
            manager->setProtocolConfiguration(ProtocolConfiguration(protocol));
            manager->setEnabled(true);
            testing::runOn(io, manager->saveToPreferences());
            manager->connection().startVPNTunnel();
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const auto extension = gate.awaitArrival();
    ASSERT_TRUE(extension) << "the extension never started";
    const auto started = ProcessInfo::startTime(*extension);
    const std::string pid = std::to_string(*extension);
    EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), installed());
    const std::string procStatus = statusOf(pid);
    EXPECT_NE(procStatus.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos)
        << procStatus;
    const auto lines = capabilityLines(procStatus);
    EXPECT_EQ(lines.at("CapEff"), captureMask);
    EXPECT_EQ(lines.at("CapPrm"), captureMask);
    EXPECT_EQ(lines.at("CapInh"), 0u);
    EXPECT_EQ(lines.at("CapAmb"), 0u);
    EXPECT_EQ(lines.at("NoNewPrivs"), 0u);

    ::kill(*extension, SIGKILL);
    boost::asio::io_context io;
    EXPECT_TRUE(testing::eventually(
        io, [&] { return !started || !ProcessInfo::isRunning(*extension, *started); }));
}

// What keepOnlyCaptureCapabilities leaves a process that held `permitted` (all of root's when
// none), as a uid of its own unless root: its sets, and those of a program it runs.
struct Kept {
    std::uint64_t permitted = 0, effective = 0, inheritable = 0, ambient = 0, bounding = 0;
    std::uint64_t childPermitted = 0, childEffective = 0;
    bool ok = false;
};

Kept keptFrom(std::optional<std::vector<cap_value_t>> permitted, cap_value_t ambient) {
    Pipe report = makePipe();
    const pid_t child = ::fork();
    if (child == 0) {
        Kept kept;
        bool ready = true;
        if (permitted) {
            const Caps caps(cap_init());
            const int count = static_cast<int>(permitted->size());
            const cap_value_t inherit[] = {ambient};
            ready =
                ::prctl(PR_SET_KEEPCAPS, 1) == 0 && ::setresgid(nogroup, nogroup, nogroup) == 0 &&
                ::setresuid(nobody, nobody, nobody) == 0 &&
                cap_set_flag(caps.get(), CAP_PERMITTED, count, permitted->data(), CAP_SET) == 0 &&
                cap_set_flag(caps.get(), CAP_EFFECTIVE, count, permitted->data(), CAP_SET) == 0 &&
                cap_set_flag(caps.get(), CAP_INHERITABLE, 1, inherit, CAP_SET) == 0 &&
                cap_set_proc(caps.get()) == 0 && cap_set_ambient(ambient, CAP_SET) == 0;
        }
        try {
            if (ready) {
                keepOnlyCaptureCapabilities();
                const auto own = capabilityLines(statusOf("self"));
                kept.permitted = own.at("CapPrm");
                kept.effective = own.at("CapEff");
                kept.inheritable = own.at("CapInh");
                kept.ambient = own.at("CapAmb");
                kept.bounding = own.at("CapBnd");
                const auto run = testing::runProgram("/bin/cat", {"/proc/self/status"});
                const auto child = capabilityLines(run.out);
                kept.childPermitted = child.at("CapPrm");
                kept.childEffective = child.at("CapEff");
                kept.ok = run.status == 0;
            }
        } catch (...) {
        }
        const ssize_t written = ::write(report.write.get(), &kept, sizeof kept);
        ::_exit(written == sizeof kept ? 0 : 1);
    }
    report.write.close();
    Kept kept;
    if (child < 0 || ::read(report.read.get(), &kept, sizeof kept) != sizeof kept)
        kept.ok = false;
    int status = 0;
    if (child > 0)
        ::waitpid(child, &status, 0);
    return kept;
}

struct ExtensionActivationTheExtensionKeepsOnlyTheCapabilitiesItUsesCase {
    const char* name;
    std::optional<std::vector<cap_value_t>> permitted;  // none: root with everything
    std::uint64_t kept;
    bool boundingReduced;
};

void PrintTo(const ExtensionActivationTheExtensionKeepsOnlyTheCapabilitiesItUsesCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ExtensionActivationTheExtensionKeepsOnlyTheCapabilitiesItUsesCase>
extensionActivationTheExtensionKeepsOnlyTheCapabilitiesItUsesCases() {
    const std::uint64_t attribution = maskOf({CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH});
    return {
        {"root", std::nullopt, captureMask | attribution, true},
        {"a user with the capture set and more",
         std::vector<cap_value_t>{CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE, CAP_BPF,
                                  CAP_PERFMON, CAP_SYS_ADMIN, CAP_CHOWN},
         captureMask, false},
        {"a user with part of it and attribution",
         std::vector<cap_value_t>{CAP_NET_RAW, CAP_SYS_PTRACE, CAP_SETUID},
         maskOf({CAP_NET_RAW, CAP_SYS_PTRACE}), false},
        {"a user with none of it", std::vector<cap_value_t>{CAP_CHOWN}, 0, false},
    };
}

class ExtensionActivationTheExtensionKeepsOnlyTheCapabilitiesItUses
    : public ExtensionActivationTest,
      public ::testing::WithParamInterface<
          ExtensionActivationTheExtensionKeepsOnlyTheCapabilitiesItUsesCase> {};

TEST_P(ExtensionActivationTheExtensionKeepsOnlyTheCapabilitiesItUses,
       TheExtensionKeepsOnlyTheCapabilitiesItUses) {
    const auto& c = GetParam();
    const cap_value_t ambient = c.permitted ? c.permitted->front() : CAP_NET_RAW;
    const Kept kept = keptFrom(c.permitted, ambient);
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(kept.permitted, c.kept);
    EXPECT_EQ(kept.effective, c.kept);
    EXPECT_EQ(kept.inheritable, 0u);
    EXPECT_EQ(kept.ambient, 0u);
    if (c.boundingReduced) {
        EXPECT_EQ(kept.bounding, c.kept);
    }
    // Nothing passes to a program it runs, not even as root.
    EXPECT_EQ(kept.childPermitted, 0u);
    EXPECT_EQ(kept.childEffective, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionActivationTheExtensionKeepsOnlyTheCapabilitiesItUses,
    ::testing::ValuesIn(extensionActivationTheExtensionKeepsOnlyTheCapabilitiesItUsesCases()),
    testing::caseNameOf<ExtensionActivationTheExtensionKeepsOnlyTheCapabilitiesItUsesCase>);

// A group database that cannot be read is no missing group: the id says why, and no group is
// added in its place. The test's /etc is its own (IsolatedNetwork); a folder at the database's
// name makes every read of it fail, and the files are the only source asked, so that no other
// source's "not found" covers the failure.
TEST(CaptureGroupTest, AnUnreadableGroupDatabaseIsNoMissingGroup) {
    const fs::path database = "/etc/group";
    const fs::path sources = "/etc/nsswitch.conf";
    fs::rename(database, "/etc/group.kestrova-test");
    fs::rename(sources, "/etc/nsswitch.conf.kestrova-test");
    std::ofstream("/etc/nsswitch.conf") << "group: files\n";
    fs::create_directory(database);
    const auto id = SystemExtension::captureGroupId();
    const auto ensured = SystemExtension::ensureCaptureGroup();
    fs::remove(database);
    fs::rename("/etc/group.kestrova-test", database);
    fs::rename("/etc/nsswitch.conf.kestrova-test", sources);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), boost::system::errc::is_a_directory);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), boost::system::errc::is_a_directory);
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
