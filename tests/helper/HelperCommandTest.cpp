// The helper program of this build, run by real signed parents: the desktop app of this build,
// copies of it signed otherwise, the engine, and chains of the signed authentication probe. Each
// run is judged by what the helper's parent sees: standard output, the phase lines and the failure
// line on standard error, and the exit status.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "base/Uuid.hpp"
#include "helper/OperationLock.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "lifecycle/Limits.hpp"
#include "lifecycle/Status.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "tests/helper/HelperProcesses.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestPeer.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::Orphans;
using testing::phasesOf;
using testing::Process;
using testing::SignedCopies;
using testing::Signer;

constexpr std::string_view desktopId = "com.kestrovaapp.desktop";
constexpr std::string_view engineId = "com.kestrovaapp.network-capture.engine";
constexpr std::string_view otherId = "com.kestrovaapp.other";

const std::vector<std::string> statusPhases{"helper_authorized", "helper_locked",
                                            "preferences_loading", "preferences_loaded"};
const std::vector<std::string> stopPhases{"helper_authorized",   "helper_locked",
                                          "preferences_loading", "preferences_loaded",
                                          "preferences_loading", "preferences_loaded"};
const std::vector<std::string> preparePhases{"helper_authorized", "helper_locked"};

const std::string cleanStatusLine =
    "{\"protocolVersion\":1,\"configured\":0,\"connected\":false,\"verifiedStopped\":true}\n";

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

Result runToEnd(const fs::path& program, const std::vector<std::string>& arguments) {
    Process process(program, arguments);
    const int status = process.finish();
    return {status, process.out(), process.err()};
}

// The desktop app of this build runs the helper of this build with `arguments`.
Result fromDesktop(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"run-helper"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runToEnd(testing::desktopProgram(), command);
}

void expectRefused(const Result& result, const std::string& what) {
    EXPECT_EQ(result.status, 1) << what;
    EXPECT_EQ(result.out, "") << what;
    EXPECT_EQ(result.err, testing::failureLine) << what << ": the failure line alone, no phase";
}

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every test has a state root of its own; the operation lock is the machine's own, which is why
// CTest runs these tests one at a time.
class HelperCommands : public ::testing::Test {
  protected:
    HelperCommands() { ::setenv("XDG_STATE_HOME", stateHome_.path().c_str(), 1); }
    ~HelperCommands() override { ::unsetenv("XDG_STATE_HOME"); }

    static fs::path installedExtension() {
        return SystemExtension::installedExtensionPath(CaptureIdentity::provider);
    }

    Orphans orphans_;
    testing::TempDir stateHome_;
};

struct HelperCommandsCleanStateRootCase {
    std::string operation;
    std::vector<std::string> phases;
};

void PrintTo(const HelperCommandsCleanStateRootCase& c, std::ostream* out) {
    *out << c.operation;
}

class HelperCommandsCleanStateRoot
    : public HelperCommands,
      public ::testing::WithParamInterface<HelperCommandsCleanStateRootCase> {};

TEST_P(HelperCommandsCleanStateRoot, StatusAndStopOnACleanStateRootReportNothingConfigured) {
    const auto& c = GetParam();
    const Result result = fromDesktop({c.operation});
    EXPECT_EQ(result.status, 0) << c.operation;
    EXPECT_EQ(result.out, cleanStatusLine) << c.operation;
    EXPECT_EQ(phasesOf(result.err), c.phases) << c.operation;
    EXPECT_EQ(testing::linesOf(result.err).size(), c.phases.size())
        << c.operation << ": nothing but phase lines";
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperCommandsCleanStateRoot,
                         ::testing::Values(HelperCommandsCleanStateRootCase{"status", statusPhases},
                                           HelperCommandsCleanStateRootCase{"stop", stopPhases}),
                         [](const auto& info) { return testing::caseName(info.param.operation); });

TEST_F(HelperCommands, PrepareInstallsTheExtensionShippedBesideTheHelper) {
    KESTROVA_REQUIRE_PRIVATE_INSTALLATION();
    // Twice: the second run replaces the copy the first installed.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const Result result = fromDesktop({"prepare"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(phasesOf(result.err), preparePhases);
        ASSERT_EQ(testing::linesOf(result.out).size(), 1u);
        ASSERT_TRUE(result.out.ends_with("\n"));
        const auto reply = nlohmann::json::parse(result.out);
        EXPECT_EQ(reply, (nlohmann::json{{"protocolVersion", 1}, {"prepared", true}}))
            << "exactly the two members";
        EXPECT_TRUE(reply["protocolVersion"].is_number_integer());

        // For the capture group, with the capture capabilities; nothing in the state root.
        struct stat installed {};
        ASSERT_EQ(::lstat(installedExtension().c_str(), &installed), 0);
        EXPECT_TRUE(S_ISREG(installed.st_mode));
        EXPECT_EQ(installed.st_uid, 0u);
        EXPECT_EQ(installed.st_gid, SystemExtension::captureGroupId());
        EXPECT_EQ(installed.st_mode & 07777, 0750u);
        EXPECT_EQ(testing::fileCapabilities(installedExtension()),
                  "cap_net_bind_service,cap_net_admin,cap_net_raw,cap_perfmon,cap_bpf=ep");
        EXPECT_TRUE(contentOf(installedExtension()) == contentOf(testing::extensionProgram()))
            << "the installed copy differs from the shipped extension";
        EXPECT_FALSE(fs::exists(stateHome_.path() / "kestrova-capture" /
                                std::string(CaptureIdentity::provider)));
    }
}

// The activation's failure is reported at once: a helper that waited for its 180 s time-out
// instead would not end within the test's deadline.
enum class Beside { nothing, otherIdentifier, adHocTeam, notAProgram };

struct HelperCommandsNoValidExtensionCase {
    std::string what;
    Beside beside;
};

void PrintTo(const HelperCommandsNoValidExtensionCase& c, std::ostream* out) {
    *out << c.what;
}

class HelperCommandsNoValidExtension
    : public HelperCommands,
      public ::testing::WithParamInterface<HelperCommandsNoValidExtensionCase> {};

TEST_P(HelperCommandsNoValidExtension, PrepareFailsAtOnceWhenNoValidExtensionShipsBesideTheHelper) {
    KESTROVA_REQUIRE_PRIVATE_INSTALLATION();
    const auto& c = GetParam();
    SignedCopies copies;
    // The helper's own signature travels with its bytes: the copy is the deliverable.
    const fs::path helper = copies.folder() / std::string(CaptureIdentity::helper);
    fs::copy_file(testing::helperProgram(), helper);
    const std::string name(CaptureIdentity::provider);
    switch (c.beside) {
        case Beside::nothing:
            break;
        case Beside::otherIdentifier:
            copies.make(testing::extensionProgram(), otherId, Signer::build, name);
            break;
        case Beside::adHocTeam:
            copies.make(testing::extensionProgram(), CaptureIdentity::provider, Signer::adHoc,
                        name);
            break;
        case Beside::notAProgram:
            fs::create_directory(copies.folder() / name);
            break;
    }
    const Result result =
        runToEnd(testing::desktopProgram(), {"--helper", helper.string(), "run-helper", "prepare"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "KESTROVA_CAPTURE_PHASE=helper_authorized\n"
              "KESTROVA_CAPTURE_PHASE=helper_locked\n" +
                  std::string(testing::failureLine));
    EXPECT_FALSE(fs::exists(installedExtension()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperCommandsNoValidExtension,
    ::testing::Values(
        HelperCommandsNoValidExtensionCase{"no extension", Beside::nothing},
        HelperCommandsNoValidExtensionCase{"signed as another program", Beside::otherIdentifier},
        HelperCommandsNoValidExtensionCase{"signed by a team of its own", Beside::adHocTeam},
        HelperCommandsNoValidExtensionCase{"a folder", Beside::notAProgram}),
    testing::caseNameOf<HelperCommandsNoValidExtensionCase>);

// A user's prepare installs nothing: it succeeds for the copy an administrator's prepare
// installed, and otherwise waits for that approval, which the desktop app says how to give.
TEST_F(HelperCommands, AUsersPrepareSucceedsOnceRootsPrepareHasInstalledTheExtension) {
    KESTROVA_REQUIRE_PRIVATE_INSTALLATION();
    // The user's own state root and operation lock; the lock folder goes if this test made it.
    struct UserState {
        UserState() {
            ::chown(folder.path().c_str(), testing::nobodyUser, testing::nobodyGroup);
            ::setenv("XDG_STATE_HOME", folder.path().c_str(), 1);
        }
        ~UserState() {
            std::error_code ignored;
            if (!lockExisted)
                fs::remove_all(lock, ignored);
        }
        testing::TempDir folder;
        const fs::path lock = OperationLock::deliverableBase(testing::nobodyUser) /
                              ("kestrova-capture-control-" + std::to_string(testing::nobodyUser));
        const bool lockExisted = fs::exists(lock);
    } user;

    // The group must exist when the user's processes start, to be among their groups.
    ASSERT_EQ(fromDesktop({"prepare"}).status, 0);
    const auto group = SystemExtension::captureGroupId();
    ASSERT_TRUE(group);
    const std::vector<std::string> userPrepare =
        testing::asNobody({testing::desktopProgram().string(), "prepare"}, *group);
    const std::string replyLine = "{\"prepared\":true,\"protocolVersion\":1}";
    const std::string advice = "kestrova-desktop: the capture extension is not installed";

    {
        SCOPED_TRACE("an approved copy");
        struct stat before {};
        ASSERT_EQ(::lstat(installedExtension().c_str(), &before), 0);
        const Result result = runToEnd(testing::setprivProgram, userPrepare);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(replyLine), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(advice), std::string::npos) << result.err;
        struct stat after {};
        ASSERT_EQ(::lstat(installedExtension().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the user's prepare wrote a copy";
    }
    {
        SCOPED_TRACE("no copy, until root's prepare installs one");
        fs::remove(installedExtension());
        Process waiting(testing::setprivProgram, userPrepare);
        waiting.awaitErrLine([&](const std::string& line) { return line.starts_with(advice); });
        EXPECT_NE(waiting.err().find("run `kestrova-desktop prepare` as root"), std::string::npos)
            << waiting.err();
        // The desktop app shows the helper's phases on its standard output.
        waiting.awaitOutLine(
            [](const std::string& line) { return line.ends_with("helper_locked"); });
        const Result root = fromDesktop({"prepare"});
        EXPECT_EQ(root.status, 0) << root.err;
        EXPECT_EQ(waiting.finish(), 0) << waiting.err();
        EXPECT_NE(waiting.out().find(replyLine), std::string::npos) << waiting.out();
    }
}

struct HelperCommandsCommandLineCase {
    std::string what;
    std::vector<std::string> arguments;
};

void PrintTo(const HelperCommandsCommandLineCase& c, std::ostream* out) {
    *out << c.what;
}

class HelperCommandsCommandLine
    : public HelperCommands,
      public ::testing::WithParamInterface<HelperCommandsCommandLineCase> {};

TEST_P(HelperCommandsCommandLine, RefusesEveryCommandLineButOneOperation) {
    const auto& arguments = GetParam().arguments;
    std::string what = "arguments:";
    for (const auto& argument : arguments)
        what += " '" + argument + "'";
    expectRefused(fromDesktop(arguments), what);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperCommandsCommandLine,
    ::testing::Values(HelperCommandsCommandLineCase{"no operation", {}},
                      HelperCommandsCommandLineCase{"two operations", {"status", "status"}},
                      HelperCommandsCommandLineCase{"a capital", {"Status"}},
                      HelperCommandsCommandLineCase{"an empty operation", {""}},
                      HelperCommandsCommandLineCase{"a blank after it", {"status "}},
                      HelperCommandsCommandLineCase{"an option", {"--help"}}),
    testing::caseNameOf<HelperCommandsCommandLineCase>);

// Who runs the helper, made by each case in copies of its own.
enum class Parent { none, desktop, otherIdentifier, engineIdentifier, adHocTeam, foreignTeam };

struct HelperCommandsParentCase {
    std::string what;
    Parent parent;
    std::string operation;
    // The app itself refuses to run a helper its own team did not sign.
    bool appRefuses = false;
};

void PrintTo(const HelperCommandsParentCase& c, std::ostream* out) {
    *out << c.what;
}

class HelperCommandsParent : public HelperCommands,
                             public ::testing::WithParamInterface<HelperCommandsParentCase> {};

TEST_P(HelperCommandsParent, RefusesParentsThatAreNotPermittedForTheOperation) {
    const auto& c = GetParam();
    SignedCopies copies;
    std::optional<fs::path> parent;  // none: the test itself, which is not signed
    switch (c.parent) {
        case Parent::none:
            break;
        case Parent::desktop:
            parent = testing::desktopProgram();
            break;
        case Parent::otherIdentifier:
            parent = copies.make(testing::desktopProgram(), otherId);
            break;
        case Parent::engineIdentifier:
            parent = copies.make(testing::desktopProgram(), engineId);
            break;
        case Parent::adHocTeam:
            parent = copies.make(testing::desktopProgram(), desktopId, Signer::adHoc);
            break;
        case Parent::foreignTeam:
            parent = copies.make(testing::desktopProgram(), desktopId, Signer::foreignTeam);
            if (!parent) {
                ADD_FAILURE()
                    << "the build's anchor is not the development anchor: no foreign team";
                return;
            }
            break;
    }
    if (!parent) {
        expectRefused(runToEnd(testing::helperProgram(), {c.operation}), c.what);
        return;
    }
    const Result result = runToEnd(
        *parent, {"--helper", testing::helperProgram().string(), "run-helper", c.operation});
    if (c.appRefuses) {
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_NE(result.err.find("is not signed as the capture helper"), std::string::npos)
            << c.what << ": " << result.err;
        return;
    }
    expectRefused(result, c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperCommandsParent,
    ::testing::Values(HelperCommandsParentCase{"an unsigned parent", Parent::none, "status"},
                      HelperCommandsParentCase{"the desktop app asking for start", Parent::desktop,
                                               "start"},
                      HelperCommandsParentCase{"a program of the team under another identifier",
                                               Parent::otherIdentifier, "status"},
                      HelperCommandsParentCase{"the engine's identifier asking for status",
                                               Parent::engineIdentifier, "stop"},
                      HelperCommandsParentCase{"the desktop app signed by a team of its own",
                                               Parent::adHocTeam, "prepare"},
                      HelperCommandsParentCase{"the desktop app of another team",
                                               Parent::foreignTeam, "status", true}),
    testing::caseNameOf<HelperCommandsParentCase>);

TEST_F(HelperCommands, RefusesAParentWithProcessIdOne) {
    SignedCopies copies;
    const auto desktop = copies.make(testing::probeProgram(), desktopId);
    // In a sanitizer build the leak check at the helper's exit reads the threads of the process
    // from /proc, which shows them under their ids outside the namespace, and gives up with a
    // message on standard error. It has nothing to check in a refused run.
    const char* previous = std::getenv("ASAN_OPTIONS");
    const std::string options = previous ? previous : "";
    ::setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(),
             1);
    const Result result =
        runToEnd(*desktop, {"namespace-init", testing::helperProgram().string(), "status"});
    if (previous)
        ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    if (result.status == 4)
        GTEST_SKIP() << "no process-id namespace can be made here";
    expectRefused(result, "a parent with process id 1");
}

// The engine runs the helper's start; it reports the helper's end on its standard output, and the
// helper's standard error is its own.
struct HelperCommandsStartCase {
    std::string what;
    bool byAnotherProgram;  // else by an unsigned program: the test itself
};

void PrintTo(const HelperCommandsStartCase& c, std::ostream* out) {
    *out << c.what;
}

class HelperCommandsStart : public HelperCommands,
                            public ::testing::WithParamInterface<HelperCommandsStartCase> {};

TEST_P(HelperCommandsStart, RefusesAStartWhoseEngineWasNotRunByTheDesktopApp) {
    const auto& c = GetParam();
    SignedCopies copies;
    const std::string helper = testing::helperProgram().string();
    fs::path program = testing::engineProgram();
    std::vector<std::string> arguments{"--helper", helper};
    if (c.byAnotherProgram) {
        const auto other = copies.make(testing::desktopProgram(), otherId);
        ASSERT_TRUE(other);
        program = *other;
        arguments = {"--helper", helper, "--engine", testing::engineProgram().string(),
                     "run-engine"};
    }
    const Result result = runToEnd(program, arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, testing::failureLine);
    bool exited = false;
    for (const auto& line : testing::linesOf(result.out)) {
        const auto report = nlohmann::json::parse(line);
        EXPECT_NE(report.value("helper", ""), "status") << line;
        if (report.value("helper", "") == "exited") {
            EXPECT_EQ(report["code"], 1);
            exited = true;
        }
    }
    EXPECT_TRUE(exited) << result.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperCommandsStart,
    ::testing::Values(HelperCommandsStartCase{"an engine run by an unsigned program", false},
                      HelperCommandsStartCase{"an engine run by another program of the team",
                                              true}),
    testing::caseNameOf<HelperCommandsStartCase>);

// --- the start input, through signed probes that hand the test's bytes to the helper ------------

// /private/tmp/kestrova-capture-<uid>-<session>, the only folder a session's socket may be in;
// made by the test in the shape a case needs, and removed afterwards.
class SessionFolder {
  public:
    explicit SessionFolder(const Uuid& session)
        : socket_(HelperRequest::engineSocketPath(::getuid(), session.lowercase())),
          folder_(fs::path(socket_).parent_path()) {}
    ~SessionFolder() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    const std::string& socket() const { return socket_; }

    void make(mode_t mode) {
        fs::create_directory(folder_);
        ::chmod(folder_.c_str(), mode);
    }
    void listen(const fs::path& path) {
        sockets_.push_back(UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path.string();
        ASSERT_LT(text.size(), sizeof address.sun_path);
        text.copy(address.sun_path, text.size());
        ASSERT_EQ(
            ::bind(sockets_.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
        ASSERT_EQ(::listen(sockets_.back().get(), 4), 0);
        ::chmod(path.c_str(), 0600);
    }
    fs::path folder() const { return folder_; }

  private:
    std::string socket_;
    fs::path folder_;
    std::vector<UniqueFd> sockets_;
};

std::string startInput(const Uuid& session, const std::string& socket, pid_t engine) {
    nlohmann::json input{{"protocolVersion", 1},
                         {"session", session.lowercase()},
                         {"socket", socket},
                         {"enginePID", engine},
                         {"capability", testing::TestPeer::randomCapability()}};
    return input.dump();
}

enum class Shape { privateSocket, symbolicLink, openFolder, noSocket };

struct HelperCommandsStartInputCase {
    std::string what;
    Shape shape;
    // What the engine writes, from the session, its socket path and the engine's id.
    std::function<std::string(const Uuid&, const std::string&, pid_t)> input;
    bool inputAccepted;
};

void PrintTo(const HelperCommandsStartInputCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<HelperCommandsStartInputCase> helperCommandsStartInputCases() {
    const auto valid = [](const Uuid& s, const std::string& socket, pid_t e) {
        return startInput(s, socket, e);
    };
    return {
        {"an input one byte too long", Shape::privateSocket,
         [](const Uuid& s, const std::string& socket, pid_t e) {
             std::string text = startInput(s, socket, e);
             text.resize(Limits::startInputMax + 1, ' ');
             return text;
         },
         false},
        {"no JSON", Shape::privateSocket,
         [](const Uuid&, const std::string&, pid_t) { return std::string("{\"session\":"); },
         false},
        {"another process as the engine", Shape::privateSocket,
         [](const Uuid& s, const std::string& socket, pid_t) {
             return startInput(s, socket, ::getpid());
         },
         false},
        {"a socket that is a symbolic link", Shape::symbolicLink, valid, true},
        {"a socket folder with mode 0750", Shape::openFolder, valid, true},
        {"no socket", Shape::noSocket, valid, true},
    };
}

class HelperCommandsStartInput
    : public HelperCommands,
      public ::testing::WithParamInterface<HelperCommandsStartInputCase> {};

TEST_P(HelperCommandsStartInput, ChecksTheStartInputAfterTheLockAndTheSocketAfterTheInput) {
    const auto& c = GetParam();
    SignedCopies copies;
    const auto desktop = copies.make(testing::probeProgram(), desktopId);
    const auto engine = copies.make(testing::probeProgram(), engineId);

    const Uuid session = Uuid::random();
    SessionFolder folder(session);
    switch (c.shape) {
        case Shape::privateSocket:
            folder.make(0700);
            folder.listen(folder.socket());
            break;
        case Shape::symbolicLink:
            folder.make(0700);
            folder.listen(folder.folder() / "real.sock");
            fs::create_symlink("real.sock", folder.socket());
            break;
        case Shape::openFolder:
            folder.make(0750);
            folder.listen(folder.socket());
            break;
        case Shape::noSocket:
            folder.make(0700);
            break;
    }

    Process chain(
        *desktop,
        {"launch", engine->string(), "launch", testing::helperProgram().string(), "start"},
        Process::Input::pipe);
    chain.awaitOutLine([](const std::string& line) { return line.starts_with("launcher "); });
    const std::string engineLine =
        chain.awaitOutLine([](const std::string& line) { return line.starts_with("launcher "); });
    const pid_t enginePid = std::stoi(engineLine.substr(9));
    chain.write(c.input(session, folder.socket(), enginePid));
    chain.closeInput();

    EXPECT_EQ(chain.finish(), 1);
    EXPECT_EQ(testing::linesOf(chain.out()).size(), 2u) << "no line of the helper's";
    std::vector<std::string> phases{"helper_authorized", "helper_locked"};
    if (c.inputAccepted)
        phases.push_back("helper_input");
    EXPECT_EQ(phasesOf(chain.err()), phases);
    EXPECT_TRUE(chain.err().ends_with(testing::failureLine));
    EXPECT_EQ(testing::linesOf(chain.err()).size(), phases.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperCommandsStartInput,
                         ::testing::ValuesIn(helperCommandsStartInputCases()),
                         testing::caseNameOf<HelperCommandsStartInputCase>);

// --- the operation lock --------------------------------------------------------------------------

// The machine's own lock, held by this test process as another helper run would hold it.
class HeldLock {
  public:
    HeldLock() {
        boost::asio::io_context io;
        bool held = false;
        boost::asio::co_spawn(io, lock_.acquire(Limits::Seconds(0)),
                              [&held](std::exception_ptr error) { held = !error; });
        io.run();
        if (!held)
            throw std::runtime_error("the operation lock is held elsewhere");
    }
    ~HeldLock() { release(); }
    void release() { lock_.release(); }

  private:
    OperationLock lock_;
};

// Beside it, and waiting just as long, the same run with the diagnostics on: one line more, just
// before the failure line, that names the lock and who holds it.
TEST_F(HelperCommands, ARunThatCannotTakeTheLockFailsOnceItsTimeOutHasPassed) {
    HeldLock lock;
    const auto began = std::chrono::steady_clock::now();
    Process plain(testing::desktopProgram(), {"run-helper", "status"});
    std::optional<Process> diagnosed;
    {
        const testing::ScopedEnvironment on("KESTROVA_CAPTURE_DIAGNOSTICS", "1");
        diagnosed.emplace(testing::desktopProgram(),
                          std::vector<std::string>{"run-helper", "status"});
    }
    EXPECT_EQ(plain.finish(), 1);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(plain.out(), "");
    EXPECT_EQ(plain.err(),
              "KESTROVA_CAPTURE_PHASE=helper_authorized\n" + std::string(testing::failureLine));
    // The time-out is 20 s; well below it the run would have given up early.
    EXPECT_GT(waited, std::chrono::seconds(15));

    EXPECT_EQ(diagnosed->finish(), 1);
    EXPECT_EQ(diagnosed->out(), "");
    const auto lines = testing::linesOf(diagnosed->err());
    ASSERT_EQ(lines.size(), 3u) << diagnosed->err();
    EXPECT_EQ(lines[0], "KESTROVA_CAPTURE_PHASE=helper_authorized");
    EXPECT_EQ(lines[2] + "\n", testing::failureLine);
    constexpr std::string_view prefix = "KESTROVA_CAPTURE_DIAGNOSIS=";
    ASSERT_TRUE(lines[1].starts_with(prefix)) << lines[1];
    const auto line = nlohmann::json::parse(lines[1].substr(prefix.size()));
    EXPECT_EQ(line["step"], "take the operation lock");
    EXPECT_EQ(line["error"], "LifecycleError.timedOut");
    EXPECT_EQ(line["cause"]["path"], testing::HeldOperationLock::path().string());
    EXPECT_EQ(line["cause"]["errno"], "EAGAIN (Resource temporarily unavailable)");
    EXPECT_EQ(line["cause"]["detail"], "held by process " + std::to_string(::getpid()));
}

TEST_F(HelperCommands, ARunWaitingForTheLockGoesOnOnceItIsReleased) {
    HeldLock lock;
    Process run(testing::desktopProgram(), {"run-helper", "status"});
    // Authorized: the run now tries the lock, and waits.
    run.awaitErrLine(
        [](const std::string& line) { return line == "KESTROVA_CAPTURE_PHASE=helper_authorized"; });
    lock.release();
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.out(), cleanStatusLine);
    EXPECT_EQ(phasesOf(run.err()), statusPhases);
}

}  // namespace
}  // namespace kestrova
