// The ways a caller, another run or the system around it could strand a helper run or a session,
// played out with the real processes of this build: the desktop app runs the engine, the engine
// runs the helper's start, the helper launches the installed extension.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper/Limits.hpp"
#include "lifecycle/Limits.hpp"
#include "lifecycle/Status.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/capture/CaptureRules.hpp"
#include "platform/capture/CaptureTable.hpp"
#include "platform/netext/Records.hpp"
#include "tests/helper/HelperProcesses.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::Orphans;
using testing::phasesOf;
using testing::Process;
using testing::ScopedEnvironment;

const Status running{1, 1, true, false};
const Status clean{1, 0, false, true};

const std::vector<std::string> startPhasesUntilSaving{
    "helper_authorized",  "helper_locked",       "helper_input",       "preferences_loading",
    "preferences_loaded", "preferences_loading", "preferences_loaded", "preferences_saving"};
const std::vector<std::string> twoListings{"preferences_loading", "preferences_loaded",
                                           "preferences_loading", "preferences_loaded"};

std::vector<std::string> concatenated(std::vector<std::string> first,
                                      const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

testing::Run fromDesktop(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"run-helper"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testing::runToEnd(testing::desktopProgram(), command);
}

// The exit code the desktop app reports for a process of the session once it has reaped it.
int reapedCode(DesktopSession& session, pid_t pid) {
    const auto line = session.desktop().awaitOutLine([&](const std::string& text) {
        const auto report = nlohmann::json::parse(text, nullptr, false);
        return report.is_object() && report.value("desktop", "") == "reaped" &&
               report.value("pid", -1) == pid;
    });
    return nlohmann::json::parse(line).value("code", -1);
}

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::chrono::milliseconds milliseconds(Limits::Seconds seconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
}

class HelperFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        const testing::Run prepared = fromDesktop({"prepare"});
        ASSERT_EQ(prepared.status, 0) << prepared.err;
    }

    void expectClean() {
        const testing::Run status = fromDesktop({"status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_EQ(Status::decode(status.out), clean) << status.out;
    }

    Orphans orphans_;
    testing::TempDir stateHome_;
    ScopedEnvironment home_{"XDG_STATE_HOME", stateHome_.path().string()};
};

// Another run holds the lock for longer than any other acquisition waits; the start helper whose
// engine has gone waits on, every 100 ms, and stops its session once it has the lock.
TEST_F(HelperFaults, TheFinalStopWaitsForTheLockHoweverLongAnotherRunHoldsIt) {
    DesktopSession session;
    session.awaitConnected();
    ASSERT_EQ(testing::runningExtensions().size(), 1u);

    testing::HeldOperationLock lock;
    ::kill(session.engine(), SIGTERM);
    EXPECT_FALSE(
        testing::endsWithin(session.helper(), milliseconds(Limits::operationLockTimeout) + 2s))
        << "the helper gave up on its final stop; stderr: " << session.desktop().err();
    // The extension may end by itself once its engine has gone; its configuration stays until the
    // helper's stop removes it.
    EXPECT_EQ(netext::PreferencesFiles::open().listConfigurations().size(), 1u);

    lock.release();
    EXPECT_EQ(reapedCode(session, session.helper()), 0);
    EXPECT_EQ(session.desktop().finish(), 0);
    const auto phases = phasesOf(session.desktop().err());
    ASSERT_GE(phases.size(), twoListings.size());
    EXPECT_EQ(std::vector<std::string>(phases.end() - 4, phases.end()), twoListings);
    EXPECT_TRUE(session.desktop().err().find(testing::failureLine) == std::string::npos)
        << session.desktop().err();
    expectClean();
}

// A caller that spawns the helper as the leader of a new session or process group is as good a
// caller as any: the helper is out of the engine's group either way.
TEST_F(HelperFaults, AStartHelperThatAlreadyLeadsItsSessionOrGroupStartsTheSession) {
    for (const std::string lead : {"session", "group"}) {
        SCOPED_TRACE(lead);
        ScopedEnvironment leading("KESTROVA_TEST_LEAD", lead);
        DesktopSession session({"--helper", testing::leadProgram().string()});
        session.awaitConnected();
        EXPECT_EQ(session.statusLine(), running.json());
        EXPECT_EQ(testing::runningExtensions().size(), 1u);

        ::kill(session.engine(), SIGTERM);
        EXPECT_EQ(reapedCode(session, session.helper()), 0);
        EXPECT_EQ(session.desktop().finish(), 0);
        expectClean();
    }
}

// The descriptor a closed standard stream leaves free is the lowest, and so the next file the
// helper opens would land there: the lock file, whose content it would then read as its start
// input or overwrite with its lines.
class HelperFaultsClosedDescriptor : public HelperFaults,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(HelperFaultsClosedDescriptor, AClosedStandardDescriptorIsNeverTheLockFile) {
    const int closed = GetParam();
    testing::HeldOperationLock lock;
    const std::string before = contentOf(testing::HeldOperationLock::path());
    ScopedEnvironment closing("KESTROVA_TEST_CLOSE", std::to_string(closed));
    Process desktop(testing::desktopProgram(),
                    {"--helper", testing::leadProgram().string(), "run-helper", "status"});

    // While it waits for the lock this test holds, the helper has the lock file open on some
    // descriptor. No event says when another process has installed a descriptor, so its
    // table is looked at again every few milliseconds.
    const fs::path lockFile = fs::canonical(testing::HeldOperationLock::path());
    const auto deadline = std::chrono::steady_clock::now() + testing::processDeadline;
    std::optional<fs::path> onClosed;
    while (!onClosed && std::chrono::steady_clock::now() < deadline) {
        for (const pid_t helper : testing::childrenOf(desktop.pid())) {
            const fs::path table = "/proc/" + std::to_string(helper) + "/fd";
            std::error_code error;
            bool lockOpen = false;
            for (const auto& entry : fs::directory_iterator(table, error))
                lockOpen = lockOpen || fs::read_symlink(entry.path(), error) == lockFile;
            if (lockOpen)
                onClosed = fs::read_symlink(table / std::to_string(closed), error);
        }
        if (!onClosed)
            ::poll(nullptr, 0, 5);
    }
    ASSERT_TRUE(onClosed) << "the helper never opened the lock file";
    EXPECT_EQ(*onClosed, "/dev/null");

    lock.release();
    EXPECT_EQ(desktop.finish(), 0) << desktop.err();
    EXPECT_EQ(contentOf(testing::HeldOperationLock::path()), before)
        << "the run wrote into the lock file";
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperFaultsClosedDescriptor,
                         ::testing::Values(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO),
                         [](const auto& info) {
                             return std::string(info.param == STDIN_FILENO    ? "Input"
                                                : info.param == STDOUT_FILENO ? "Output"
                                                                              : "Error");
                         });

// Another process of the user holds the preferences' lock and does not let go: the start gives
// up on its save once its bound has passed and rolls back, instead of waiting with it.
TEST_F(HelperFaults, AHeldPreferencesLockEndsTheStartWithItsFailureInsteadOfStallingIt) {
    ASSERT_EQ(fromDesktop({"status"}).status, 0);  // makes the state root
    const fs::path lockFile = stateHome_.path() / "kestrova-capture" / "preferences.lock";
    UniqueFd held(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    DesktopSession session;
    EXPECT_EQ(session.awaitHelperEnd(), 1);
    EXPECT_EQ(session.desktop().finish(), 1);
    EXPECT_EQ(phasesOf(session.desktop().err()), concatenated(startPhasesUntilSaving, twoListings));
    EXPECT_TRUE(session.desktop().err().find(testing::failureLine) != std::string::npos);

    held.close();
    expectClean();
}

// The extension's control socket lives where its path is short, whatever the state root's.
TEST_F(HelperFaults, AStateRootOfAnyLengthStartsASession) {
    // Beyond what a Unix socket path holds (107 bytes), twice over.
    const fs::path longHome = stateHome_.path() / std::string(100, 'l') / std::string(100, 'm');
    ScopedEnvironment longRoot("XDG_STATE_HOME", longHome.string());
    DesktopSession session;
    session.awaitConnected();
    EXPECT_EQ(session.statusLine(), running.json());
    const testing::Run status = fromDesktop({"status"});
    EXPECT_EQ(Status::decode(status.out), running) << status.out;

    ::kill(session.engine(), SIGTERM);
    EXPECT_EQ(reapedCode(session, session.helper()), 0);
    EXPECT_EQ(session.desktop().finish(), 0);
    expectClean();
}

// Another capture already owns this network's capture table, so the extension's start fails the
// moment it installs its own and records why: nothing will connect, and the start ends then.
TEST_F(HelperFaults, AStartWhoseExtensionHasFailedEndsWithoutWaitingOutTheTimeOut) {
    capture::CaptureTable squatter;
    squatter.install("table inet " + std::string(capture::tableName) + " { flags owner; }");

    const auto began = std::chrono::steady_clock::now();
    DesktopSession session;
    EXPECT_EQ(session.awaitHelperEnd(), 1);
    const auto took = std::chrono::steady_clock::now() - began;
    // The wait for a slow extension gives up after 15 s; well below it the start did not wait.
    EXPECT_LT(took, milliseconds(Limits::stateWaitTimeout) * 2 / 3);
    EXPECT_EQ(session.desktop().finish(), 1);
    const auto phases = phasesOf(session.desktop().err());
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "native_connecting"), 1);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "native_connected"), 0);
    expectClean();
}

}  // namespace
}  // namespace kestrova
