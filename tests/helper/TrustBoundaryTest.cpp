// What the user id boundary and the signatures promise against a process of the same user, and
// against another user, played out with the real helper, desktop app, engine and extension: a
// process of the helper's own user cannot read the helper's start input or environment, another
// user's folder in the shared lock place no longer blocks the user's runs, the extension starts
// with an environment of its own, runs only the copy checked in root's folder, and a copy changed
// after signing runs nothing.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/sysext/InstalledExtension.hpp"
#include "tests/helper/HelperProcesses.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::Orphans;
using testing::Process;
using testing::SignedCopies;

constexpr std::string_view desktopId = "com.kestrovaapp.desktop";
constexpr std::string_view engineId = "com.kestrovaapp.network-capture.engine";
// A user no account names: another user of the machine, as far as the kernel can tell.
constexpr uid_t strangerUser = 41999;

const std::string cleanStatusLine =
    "{\"protocolVersion\":1,\"configured\":0,\"connected\":false,\"verifiedStopped\":true}\n";

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Opens `path` for reading as `uid` in a child process: 0 when it opened, the errno otherwise.
int openAs(uid_t uid, const fs::path& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls: the test process may have other threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(255);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    retryOnInterrupt([&] { return ::waitpid(child, &status, 0); });
    return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

// The names in a process's environment as it started.
std::set<std::string> environmentNames(pid_t pid) {
    std::set<std::string> names;
    std::istringstream entries(contentOf("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string entry; std::getline(entries, entry, '\0');)
        names.insert(entry.substr(0, entry.find('=')));
    return names;
}

// A tmpfs over a folder in the test's own mount namespace, for as long as the object lives.
struct Mounted {
    Mounted(const char* where, const char* options) : where(where) {
        ok = testing::installationIsolated() &&
             ::mount("kestrova-test", where, "tmpfs", MS_NODEV | MS_NOSUID, options) == 0;
    }
    ~Mounted() {
        if (ok)
            ::umount2(where, MNT_DETACH);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;
    const char* where;
    bool ok = false;
};

class TrustBoundary : public ::testing::Test {
  protected:
    TrustBoundary() { ::setenv("XDG_STATE_HOME", stateHome_.path().c_str(), 1); }
    ~TrustBoundary() override { ::unsetenv("XDG_STATE_HOME"); }

    static testing::Run fromDesktop(const std::string& operation) {
        return testing::runToEnd(testing::desktopProgram(), {"run-helper", operation});
    }

    Orphans orphans_;
    testing::TempDir stateHome_;
};

// The attack: while a start helper of the user waits for its input (or for the lock before it),
// another process of the same user opens /proc/HELPER/fd/0 and reads the start input, capability
// included, or writes its own. A non-dumpable helper's /proc entries are closed to every process
// but root's and its own; another user's were closed all along.
struct TrustBoundaryProcEntryCase {
    std::string what;
    uid_t reader;
    std::string entry;
};

void PrintTo(const TrustBoundaryProcEntryCase& c, std::ostream* out) {
    *out << c.what;
}

class TrustBoundaryProcEntry : public TrustBoundary,
                               public ::testing::WithParamInterface<TrustBoundaryProcEntryCase> {};

TEST_P(TrustBoundaryProcEntry, AStartHelpersInputAndEnvironmentAreClosedToOtherProcesses) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs as another user need root";
    const auto& c = GetParam();
    SignedCopies copies;
    // Readable by the user who runs them.
    ::chmod(copies.folder().c_str(), 0755);
    const auto desktop = copies.make(testing::probeProgram(), desktopId);
    const auto engine = copies.make(testing::probeProgram(), engineId);
    ASSERT_TRUE(desktop && engine);
    Process chain(testing::setprivProgram,
                  testing::asNobody({desktop->string(), "launch", engine->string(), "launch",
                                     testing::helperProgram().string(), "start"},
                                    std::nullopt),
                  Process::Input::pipe);
    chain.awaitOutLine([](const std::string& line) { return line.starts_with("launcher "); });
    const std::string engineLine =
        chain.awaitOutLine([](const std::string& line) { return line.starts_with("launcher "); });
    const pid_t enginePid = std::stoi(engineLine.substr(9));
    // Locked: the helper now reads its standard input, which the test holds open.
    chain.awaitErrLine(
        [](const std::string& line) { return line == "KESTROVA_CAPTURE_PHASE=helper_locked"; });
    const auto helpers = testing::childrenOf(enginePid);
    ASSERT_EQ(helpers.size(), 1u);
    const fs::path proc = "/proc/" + std::to_string(helpers.front());

    EXPECT_EQ(openAs(c.reader, proc / c.entry), EACCES) << c.what;

    // What it reads of its own /proc still works: with its input closed empty, it refuses that
    // input and ends as any run does.
    chain.closeInput();
    EXPECT_EQ(chain.finish(), 1);
    EXPECT_TRUE(chain.err().ends_with(testing::failureLine)) << chain.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustBoundaryProcEntry,
    ::testing::Values(
        TrustBoundaryProcEntryCase{"its standard input, by its own user", testing::nobodyUser,
                                   "fd/0"},
        TrustBoundaryProcEntryCase{"its environment, by its own user", testing::nobodyUser,
                                   "environ"},
        TrustBoundaryProcEntryCase{"its standard input, by another user", strangerUser, "fd/0"},
        TrustBoundaryProcEntryCase{"its environment, by another user", strangerUser, "environ"}),
    testing::caseNameOf<TrustBoundaryProcEntryCase>);

// The attack: another user makes the user's lock folder in the shared /private/tmp first, and every
// helper run of the user is refused for ever. Where the system gives the user a private runtime
// folder, the lock lives there, and the folder in /private/tmp no longer matters. Both places are
// this test process's own (tmpfs mounts in its private mount namespace), never the machine's.
TEST_F(TrustBoundary, AnotherUsersFolderInTheSharedLockPlaceNoLongerBlocksTheUser) {
    if (!testing::installationIsolated())
        GTEST_SKIP() << "needs the test's own mount namespace, as root";
    // The test process's /private/tmp is its own already (IsolatedNetwork.hpp); /run, where
    // /run/user may not even exist, is made so here.
    const Mounted run("/run", "mode=0755");
    ASSERT_TRUE(run.ok);
    const uid_t user = ::getuid();
    ASSERT_EQ(::mkdir("/run/user", 0755), 0);
    const fs::path runtime = "/run/user/" + std::to_string(user);
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);

    const fs::path taken = "/private/tmp/kestrova-capture-control-" + std::to_string(user);
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(::chown(taken.c_str(), strangerUser, strangerUser), 0);

    const auto status = fromDesktop("status");
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, cleanStatusLine);
    struct stat lock {};
    ASSERT_EQ(
        ::lstat((runtime / ("kestrova-capture-control-" + std::to_string(user)) / "operation.lock")
                    .c_str(),
                &lock),
        0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_TRUE(fs::is_empty(taken)) << "the stranger's folder is left as it was";
}

// Sessions of the real processes, with the extension installed by root's prepare.
class TrustBoundarySession : public TrustBoundary {
  protected:
    void SetUp() override {
        KESTROVA_REQUIRE_PRIVATE_INSTALLATION();
        const auto prepared = fromDesktop("prepare");
        ASSERT_EQ(prepared.status, 0) << prepared.err;
    }
};

// The attack: variables of the caller's choosing (a dynamic-loader request among them) travel down
// to the process that captures. The extension starts with an environment of its own: where the
// state lives, a path, and in a sanitizer build the sanitizers' options.
TEST_F(TrustBoundarySession, TheExtensionStartsWithAnEnvironmentOfItsOwn) {
    std::optional<testing::DesktopSession> session;
    {
        const testing::ScopedEnvironment marked("KESTROVA_TEST_CALLERS_OWN", "1");
        session.emplace();
    }
    session->awaitConnected();
    const auto extensions = testing::runningExtensions();
    ASSERT_EQ(extensions.size(), 1u);
    std::set<std::string> names = environmentNames(extensions.front());
    for (const char* sanitizer : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        names.erase(sanitizer);
    // The diagnostics switch travels when the helper has it on (the desktop app asks for it).
    names.erase("KESTROVA_CAPTURE_DIAGNOSTICS");
    EXPECT_EQ(names, (std::set<std::string>{"PATH", "XDG_STATE_HOME"}));
    // The engine ends, and with it the session and the desktop app.
    ::kill(session->engine(), SIGTERM);
    EXPECT_EQ(session->desktop().finish(), 0);
}

// The attack: whoever can change the folder the extension is launched from, or the file in it,
// has their own program run in the extension's place. The launch opens the copy through root's
// folders, checks that very file (owner, group, mode, capabilities, signature) and executes it
// from its descriptor; anything else is never run, and the start fails at once.
enum class Change { folderGivenAway, folderWritableByItsGroup, copyWithoutSignature };

struct TrustBoundaryChangeCase {
    std::string what;
    Change change;
};

void PrintTo(const TrustBoundaryChangeCase& c, std::ostream* out) {
    *out << c.what;
}

class TrustBoundaryChange : public TrustBoundarySession,
                            public ::testing::WithParamInterface<TrustBoundaryChangeCase> {};

TEST_P(TrustBoundaryChange, AnExtensionSomeoneElseCouldHaveChangedIsNeverRun) {
    const fs::path folder(SystemExtension::installedExtensionFolder);
    const fs::path installed = SystemExtension::installedExtensionPath(CaptureIdentity::provider);
    const fs::path marker = stateHome_ / "ran";
    const auto putProgram = [&](uid_t owner) {
        // A program of the changer's: it leaves a mark and ends.
        const fs::path staged = folder / ".staged";
        {
            std::ofstream script(staged);
            script << "#!/bin/sh\necho ran > " << marker.string() << "\n";
        }
        ::chmod(staged.c_str(), 0755);
        ASSERT_EQ(::chown(staged.c_str(), owner, owner), 0);
        fs::rename(staged, installed);
    };
    switch (GetParam().change) {
        case Change::folderGivenAway:
            ASSERT_EQ(::chown(folder.c_str(), strangerUser, strangerUser), 0);
            putProgram(strangerUser);
            break;
        case Change::folderWritableByItsGroup:
            ::chmod(folder.c_str(), 0775);
            putProgram(0);
            break;
        case Change::copyWithoutSignature: {
            // In every other way the installed copy: root's, the capture group's, 0750, with the
            // capture capabilities. Only its signature is missing.
            putProgram(0);
            const auto group = SystemExtension::captureGroupId();
            ASSERT_TRUE(group);
            ASSERT_EQ(::chown(installed.c_str(), 0, *group), 0);
            ::chmod(installed.c_str(), SystemExtension::installedExtensionMode);
            const UniqueFd fd(::open(installed.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(SystemExtension::setCaptureCapabilities(fd.get()));
            break;
        }
    }
    Process start(testing::desktopProgram(), {"run-engine"});
    EXPECT_NE(start.finish(), 0);
    EXPECT_FALSE(fs::exists(marker)) << "the changed program ran";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrustBoundaryChange,
    ::testing::Values(
        TrustBoundaryChangeCase{"the folder given to another user, who put a program of theirs in",
                                Change::folderGivenAway},
        TrustBoundaryChangeCase{"the folder writable by its group",
                                Change::folderWritableByItsGroup},
        TrustBoundaryChangeCase{
            "the copy replaced in root's folder by a program without the signature",
            Change::copyWithoutSignature}),
    testing::caseNameOf<TrustBoundaryChangeCase>);

// The attack: a byte of the installed copy changed after it was signed, and it still started. The
// extension checks its own signature before anything else: started by hand with a changed byte, it
// ends at once and does not even make its state root, which the intact copy does.
struct TrustBoundarySignedCopyCase {
    std::string what;
    bool changed;
};

void PrintTo(const TrustBoundarySignedCopyCase& c, std::ostream* out) {
    *out << c.what;
}

class TrustBoundarySignedCopy : public TrustBoundary,
                                public ::testing::WithParamInterface<TrustBoundarySignedCopyCase> {
};

TEST_P(TrustBoundarySignedCopy, AnExtensionChangedAfterSigningRunsNothing) {
    const auto& c = GetParam();
    testing::TempDir home;
    testing::TempDir copies;
    const fs::path copy = copies / "extension";
    fs::copy_file(testing::extensionProgram(), copy);
    if (c.changed) {
        // A byte of the ELF header's padding: the loader ignores it, the digest does not.
        std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(10);
        file.put('\x5a');
    }
    const testing::ScopedEnvironment state("XDG_STATE_HOME", home.path().string());
    const auto run = testing::runToEnd(copy, {"00000000-0000-4000-8000-000000000000"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(fs::exists(home / "kestrova-capture"), !c.changed);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustBoundarySignedCopy,
                         ::testing::Values(TrustBoundarySignedCopyCase{"the intact copy", false},
                                           TrustBoundarySignedCopyCase{
                                               "a copy with one byte changed", true}),
                         testing::caseNameOf<TrustBoundarySignedCopyCase>);

}  // namespace
}  // namespace kestrova
