// Failures a person can act on: for each common cause of a failed helper run, made real on this
// machine, the line the helper's opt-in diagnostics add (KESTROVA_CAPTURE_DIAGNOSTICS=1), and what
// the desktop app says about it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/capture/CaptureRules.hpp"
#include "platform/capture/CaptureTable.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "tests/helper/HelperProcesses.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::Process;
using testing::ScopedEnvironment;

constexpr std::string_view diagnosisPrefix = "KESTROVA_CAPTURE_DIAGNOSIS=";
constexpr const char* diagnosticsSwitch = "KESTROVA_CAPTURE_DIAGNOSTICS";

// A file system of its own for the state home, one megabyte large, in this test's mount
// namespace: it can be filled, or made read-only.
class SmallFileSystem {
  public:
    explicit SmallFileSystem(fs::path at) : at_(std::move(at)) {
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            throw std::runtime_error("mount tmpfs at " + at_.string());
    }
    ~SmallFileSystem() { ::umount2(at_.c_str(), MNT_DETACH); }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    void fill() {
        UniqueFd filler(::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const std::string block(64 * 1024, '\0');
        while (::write(filler.get(), block.data(), block.size()) > 0) {
        }
        // Whatever room a partial block left.
        while (::write(filler.get(), block.data(), 1) > 0) {
        }
    }
    void makeReadOnly() {
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m") != 0)
            throw std::runtime_error("remount read-only");
    }

  private:
    fs::path at_;
};

// One cause's corner of the machine: a fresh state home, and whatever the cause makes of it.
// The user's private runtime folder, as a login session gives one, for as long as it lives.
class RuntimeFolder {
  public:
    RuntimeFolder() : path_(fs::path("/run/user") / std::to_string(::getuid())) {
        fs::create_directories(path_);
        fs::permissions(path_, fs::perms::owner_all);
    }
    ~RuntimeFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  private:
    fs::path path_;
};

struct World {
    testing::TempDir stateHome;
    std::optional<ScopedEnvironment> home{std::in_place, "XDG_STATE_HOME",
                                          stateHome.path().string()};
    std::optional<SmallFileSystem> disk;
    std::optional<capture::CaptureTable> squatter;
    std::optional<ScopedEnvironment> longHome;
    std::optional<RuntimeFolder> runtime;

    fs::path root() const { return stateHome.path() / "kestrova-capture"; }
};

testing::Run fromDesktop(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"run-helper"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testing::runToEnd(testing::desktopProgram(), command);
}

enum class How {
    helperStatus,    // `status`; the desktop app's own `status` for its message
    session,         // a session the desktop app starts (run-engine)
    unsignedCaller,  // `status` from an unsigned program; a desktop app signed ad hoc for its
                     // message
    heldLock,        // `status` while this test holds the operation lock (message only)
};

struct Cause {
    std::string name;
    bool prepared;
    std::function<void(World&)> arrange;
    How how;
    // The diagnosis line; a field left empty is not checked.
    std::string step;
    std::string error;
    std::string causeStep;  // a prefix
    std::string causeError;
    std::string causeErrno;  // a prefix
    std::function<std::string(const World&)> causePath;
    std::string causeDetail;  // a part
    // What the desktop app says.
    std::string message;
};

std::string installedExtension() {
    return SystemExtension::installedExtensionPath(CaptureIdentity::provider).string();
}

const std::vector<Cause>& causes() {
    static const std::vector<Cause> all{
        {"the caller is not signed",
         false,
         {},
         How::unsignedCaller,
         "authenticate the parent",
         "RequestError.unauthorized",
         "check the code signature of process",
         "",
         "",
         [](const World&) { return fs::canonical("/proc/self/exe").string(); },
         "no valid code signature",
         "is not validly signed"},
        {"the extension is not installed",
         false,
         {},
         How::session,
         "start the session",
         "LifecycleError.startFailed",
         "launch the extension",
         "VPNError.connectionFailed",
         "ENOENT",
         [](const World&) { return installedExtension(); },
         "no installed extension",
         "the capture extension is not installed for this user"},
        {"the state root is not private", false,
         [](World& world) {
             fs::create_directory(world.root());
             fs::permissions(world.root(), fs::perms(0755));
         },
         How::helperStatus, "report the status", "LifecycleError.inspectionFailed",
         "open the state root", "VPNError.configurationReadWriteFailed", "",
         [](const World& world) { return world.root().string(); }, "mode 0755", "is not private"},
        {"the state root's path is too long",
         false,
         [](World& world) {
             fs::path longer = world.stateHome.path();
             for (int i = 0; i < 20; ++i)
                 longer /= std::string(240, 'd');
             world.longHome.emplace("XDG_STATE_HOME", longer.string());
         },
         How::helperStatus,
         "report the status",
         "LifecycleError.inspectionFailed",
         "make the state root",
         "",
         "ENAMETOOLONG",
         {},
         "",
         "too long"},
        {"the disk is full", true,
         [](World& world) {
             world.disk.emplace(world.stateHome.path());
             ASSERT_EQ(fromDesktop({"status"}).status, 0);  // the state root's folders
             world.disk->fill();
         },
         How::session, "start the session", "LifecycleError.startFailed",
         "write a file of the preferences", "VPNError.configurationReadWriteFailed", "ENOSPC",
         [](const World& world) { return (world.root() / "configurations").string(); }, "",
         "is full"},
        {"the state root is read-only", true,
         [](World& world) {
             world.disk.emplace(world.stateHome.path());
             ASSERT_EQ(fromDesktop({"status"}).status, 0);
             world.disk->makeReadOnly();
         },
         How::session, "start the session", "", "", "VPNError.configurationReadWriteFailed",
         "EROFS", [](const World& world) { return world.root().string(); }, "",
         "read-only file system"},
        {"the extension's start failed",
         true,
         [](World& world) {
             // Another capture owns this network's table: the extension's start fails as soon
             // as it installs its own, and records why.
             world.squatter.emplace();
             world.squatter->install("table inet " + std::string(capture::tableName) +
                                     " { flags owner; }");
         },
         How::session,
         "start the session",
         "LifecycleError.startFailed",
         "the extension's start",
         "IPCError.disconnected",
         "",
         {},
         "",
         "the extension's start failed with IPCError.disconnected"},
        {"another run holds the operation lock",
         false,
         {},
         How::heldLock,
         "",
         "",
         "",
         "",
         "",
         {},
         "",
         "is held by process " + std::to_string(::getpid())},
        // The lock then lives in that folder, and the app names the holder of that one.
        {"another run holds the operation lock in the user's runtime folder",
         false,
         [](World& world) { world.runtime.emplace(); },
         How::heldLock,
         "",
         "",
         "",
         "",
         "",
         {},
         "",
         "/run/user/" + std::to_string(::getuid()) + "/kestrova-capture-control-" +
             std::to_string(::getuid()) + "/operation.lock is held by process " +
             std::to_string(::getpid())},
    };
    return all;
}

void prepareFor(const Cause& cause) {
    if (cause.prepared) {
        const testing::Run prepared = fromDesktop({"prepare"});
        ASSERT_EQ(prepared.status, 0) << prepared.err;
    } else {
        std::error_code absent;
        fs::remove(installedExtension(), absent);
    }
}

std::optional<nlohmann::json> diagnosisIn(const std::string& err) {
    for (const auto& line : testing::linesOf(err)) {
        if (line.starts_with(diagnosisPrefix))
            return nlohmann::json::parse(line.substr(diagnosisPrefix.size()));
    }
    return std::nullopt;
}

std::string withoutDiagnosis(const std::string& err) {
    std::string rest;
    for (const auto& line : testing::linesOf(err)) {
        if (!line.starts_with(diagnosisPrefix))
            rest += line + "\n";
    }
    return rest;
}

// The run of a cause, as its caller saw it.
testing::Run runOf(const Cause& cause) {
    switch (cause.how) {
        case How::helperStatus:
            return fromDesktop({"status"});
        case How::unsignedCaller:
            return testing::runToEnd(testing::helperProgram(), {"status"});
        case How::session:
        case How::heldLock:
            break;
    }
    return testing::runToEnd(testing::desktopProgram(), {"run-engine"});
}

class HelperDiagnostics : public ::testing::Test {
  protected:
    void SetUp() override { KESTROVA_REQUIRE_PRIVATE_INSTALLATION(); }
    testing::Orphans orphans_;
};

TEST_F(HelperDiagnostics, OneLineBeforeTheFailureLineNamesTheStepTheErrorAndItsCause) {
    for (const Cause& cause : causes()) {
        if (cause.how == How::heldLock)
            continue;  // its line needs the lock's 20 s: HelperCommands, with the time-out's test
        SCOPED_TRACE(cause.name);
        World world;
        prepareFor(cause);
        if (cause.arrange)
            cause.arrange(world);
        if (::testing::Test::HasFatalFailure())
            return;

        const testing::Run plain = runOf(cause);
        testing::Run diagnosed;
        {
            const ScopedEnvironment on(diagnosticsSwitch, "1");
            diagnosed = runOf(cause);
        }
        EXPECT_NE(plain.status, 0);
        EXPECT_EQ(diagnosed.status, plain.status);
        EXPECT_TRUE(plain.err.ends_with(testing::failureLine)) << plain.err;
        EXPECT_FALSE(diagnosisIn(plain.err)) << "without the switch there is no such line";
        if (cause.how != How::session) {
            // The rest is byte for byte what the run says without the switch.
            EXPECT_EQ(withoutDiagnosis(diagnosed.err), plain.err);
            EXPECT_EQ(diagnosed.out, plain.out);
        }

        const auto lines = testing::linesOf(diagnosed.err);
        const auto failure =
            std::find(lines.begin(), lines.end(),
                      std::string(testing::failureLine.substr(0, testing::failureLine.size() - 1)));
        ASSERT_NE(failure, lines.end()) << diagnosed.err;
        ASSERT_NE(failure, lines.begin());
        ASSERT_TRUE((failure - 1)->starts_with(diagnosisPrefix))
            << "the diagnosis comes right before the failure line: " << diagnosed.err;
        const auto line = diagnosisIn(diagnosed.err);
        ASSERT_TRUE(line && line->is_object());
        SCOPED_TRACE(line->dump());
        if (!cause.step.empty()) {
            EXPECT_EQ((*line)["step"], cause.step);
        }
        if (!cause.error.empty()) {
            EXPECT_EQ((*line)["error"], cause.error);
        }
        ASSERT_TRUE(line->contains("cause"));
        const auto& noted = (*line)["cause"];
        if (!cause.causeStep.empty()) {
            EXPECT_TRUE(noted.value("step", "").starts_with(cause.causeStep));
        }
        if (!cause.causeError.empty()) {
            EXPECT_EQ(noted.value("error", ""), cause.causeError);
        }
        if (!cause.causeErrno.empty()) {
            EXPECT_TRUE(noted.value("errno", "").starts_with(cause.causeErrno + " ("));
        }
        if (cause.causePath) {
            EXPECT_NE(noted.value("path", "").find(cause.causePath(world)), std::string::npos);
        }
        if (!cause.causeDetail.empty()) {
            EXPECT_NE(noted.value("detail", "").find(cause.causeDetail), std::string::npos);
        }
        // The session's secret never leaves the helper, not even in its diagnosis.
        EXPECT_EQ(line->dump().find("capability"), std::string::npos);
    }
}

// The desktop app asks for the diagnostics itself and says what is wrong: on standard error for
// its own operations, as {"desktop":"explains","why":...} lines for a session it runs.
TEST_F(HelperDiagnostics, TheDesktopAppSaysWhatIsWrongForEachCause) {
    testing::SignedCopies copies;
    for (const Cause& cause : causes()) {
        SCOPED_TRACE(cause.name);
        World world;
        prepareFor(cause);
        if (cause.arrange)
            cause.arrange(world);
        if (::testing::Test::HasFatalFailure())
            return;

        std::string said;
        switch (cause.how) {
            case How::helperStatus: {
                const auto run = testing::runToEnd(testing::desktopProgram(), {"status"});
                EXPECT_EQ(run.status, 1);
                said = run.err;
                break;
            }
            case How::unsignedCaller: {
                const auto adHoc = copies.make(testing::desktopProgram(), "com.kestrovaapp.desktop",
                                               testing::Signer::adHoc);
                const auto run = testing::runToEnd(
                    *adHoc, {"--helper", testing::helperProgram().string(), "status"});
                EXPECT_EQ(run.status, 1);
                said = run.err;
                break;
            }
            case How::session: {
                const auto run = testing::runToEnd(testing::desktopProgram(), {"run-engine"});
                EXPECT_EQ(run.status, 1);
                for (const auto& line : testing::linesOf(run.out)) {
                    const auto event = nlohmann::json::parse(line, nullptr, false);
                    if (event.is_object() && event.value("desktop", "") == "explains")
                        said += event.value("why", "") + "\n";
                }
                EXPECT_FALSE(diagnosisIn(run.err))
                    << "the app asked for the diagnosis; its standard error stays the engine's";
                break;
            }
            case How::heldLock: {
                testing::HeldOperationLock lock;
                Process status(testing::desktopProgram(), {"status"});
                said = status.awaitErrLine([](const std::string& line) {
                    return line.find("operation lock") != std::string::npos;
                });
                lock.release();
                EXPECT_EQ(status.finish(), 0) << "it waited, and went on once the lock was free";
                break;
            }
        }
        EXPECT_NE(said.find(cause.message), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace kestrova
