// Capture sessions across real processes: the desktop app of this build runs the reference engine,
// which runs the helper's start as its child; the helper launches the installed extension, which
// connects to the engine. The desktop app runs status and stop alongside, and each way a session
// can lose its caller is played out for real.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lifecycle/Status.hpp"
#include "tests/helper/HelperProcesses.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::Orphans;
using testing::phasesOf;
using testing::Process;

const std::vector<std::string> startPhases{
    "helper_authorized",  "helper_locked",        "helper_input",       "preferences_loading",
    "preferences_loaded", "preferences_loading",  "preferences_loaded", "preferences_saving",
    "preferences_saved",  "preferences_reloaded", "native_connecting",  "preferences_loading",
    "preferences_loaded", "native_connected"};
// The final stop of a start helper whose caller has gone: two listings, nothing else.
const std::vector<std::string> finalStopPhases{"preferences_loading", "preferences_loaded",
                                               "preferences_loading", "preferences_loaded"};

const Status running{1, 1, true, false};
const Status clean{1, 0, false, true};

nlohmann::ordered_json parsed(const std::string& line) {
    return nlohmann::ordered_json::parse(line, nullptr, false);
}

bool isReport(const std::string& line, const std::string& key, const std::string& value) {
    const auto report = parsed(line);
    return report.is_object() && report.contains(key) && report[key] == value;
}

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

Result helperFromDesktop(const std::string& operation) {
    Process process(testing::desktopProgram(), {"run-helper", operation});
    const int status = process.finish();
    return {status, process.out(), process.err()};
}

// A session as the desktop app starts it: the app runs the engine, the engine runs the helper.
struct Session {
    Process desktop{testing::desktopProgram(), {"run-engine"}};
    pid_t engine = -1;
    pid_t helper = -1;
    nlohmann::ordered_json statusReport;

    // Until the helper has printed its status line and its last start phase.
    void awaitConnected() {
        const auto start = parsed(desktop.awaitOutLine(
            [](const auto& line) { return parsed(line).contains("enginePID"); }));
        engine = start["enginePID"].get<pid_t>();
        helper = parsed(desktop.awaitOutLine(
            [](const auto& line) { return isReport(line, "helper", "started"); }))["pid"]
                     .get<pid_t>();
        statusReport = parsed(desktop.awaitOutLine(
            [](const auto& line) { return isReport(line, "helper", "status"); }))["status"];
        desktop.awaitErrLine(
            [](const auto& line) { return line == "KESTROVA_CAPTURE_PHASE=native_connected"; });
    }

    // The phases after the start's last one.
    std::vector<std::string> phasesAfterStart() const {
        const auto all = phasesOf(desktop.err());
        if (all.size() < startPhases.size())
            return {};
        return {all.begin() + static_cast<std::ptrdiff_t>(startPhases.size()), all.end()};
    }
};

class HelperSession : public ::testing::Test {
  protected:
    HelperSession() { ::setenv("XDG_STATE_HOME", stateHome_.path().c_str(), 1); }
    ~HelperSession() override { ::unsetenv("XDG_STATE_HOME"); }

    void SetUp() override {
        const Result prepared = helperFromDesktop("prepare");
        ASSERT_EQ(prepared.status, 0) << prepared.err;
    }

    void expectClean() {
        const Result status = helperFromDesktop("status");
        EXPECT_EQ(status.status, 0);
        EXPECT_EQ(Status::decode(status.out), clean) << status.out;
    }

    Orphans orphans_;
    testing::TempDir stateHome_;
};

TEST_F(HelperSession, StartConnectsAndTheHelperStaysUntilItsEngineEnds) {
    Session session;
    session.awaitConnected();
    EXPECT_EQ(phasesOf(session.desktop.err()), startPhases);
    // The engine passes the helper's line on as the helper wrote it.
    EXPECT_EQ(session.statusReport.dump(), running.json());
    EXPECT_TRUE(testing::running(session.helper)) << "the helper stays while the session runs";

    const Result status = helperFromDesktop("status");
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, running.json() + "\n");
    EXPECT_EQ(phasesOf(status.err),
              (std::vector<std::string>{"helper_authorized", "helper_locked", "preferences_loading",
                                        "preferences_loaded"}));

    // The engine ends; the helper, handed to the desktop app, stops its session and ends too.
    ::kill(session.engine, SIGTERM);
    const auto reaped = parsed(session.desktop.awaitOutLine([&](const auto& line) {
        const auto report = parsed(line);
        return isReport(line, "desktop", "reaped") && report["pid"] == session.helper;
    }));
    EXPECT_EQ(reaped.value("code", -1), 0) << reaped.dump();
    // The desktop app ends once every process of the session has: none is left behind.
    EXPECT_EQ(session.desktop.finish(), 0);
    EXPECT_EQ(session.phasesAfterStart(), finalStopPhases);
    EXPECT_TRUE(session.desktop.err().find("failed") == std::string::npos) << session.desktop.err();
    expectClean();
}

TEST_F(HelperSession, TheDesktopAppEndingWhileTheEngineLivesEndsTheSession) {
    Session session;
    session.awaitConnected();
    session.desktop.signal(SIGKILL);

    // The helper saw its parent's parent change and stopped the session while the engine lived;
    // the engine, still the helper's parent, ends with it and exits 0 only when the helper did.
    // It was handed to this test when the app ended. (What they wrote after that went to the
    // app, which read their streams.)
    EXPECT_EQ(session.desktop.finish(), -1);
    EXPECT_EQ(testing::awaitChild(session.engine), 0);
    expectClean();
}

// The stop ends the session; the desktop app sees that in the state root and ends the engine,
// and the helper's final stop then finds nothing left of its session.
TEST_F(HelperSession, AStopWhileTheHelperWatchesLeavesItsFinalStopNothingToDo) {
    Session session;
    session.awaitConnected();

    const Result stop = helperFromDesktop("stop");
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, clean.json() + "\n");
    EXPECT_EQ(phasesOf(stop.err),
              (std::vector<std::string>{"helper_authorized", "helper_locked", "preferences_loading",
                                        "preferences_loaded", "preferences_loading",
                                        "preferences_loaded"}));

    const auto ended = parsed(session.desktop.awaitOutLine(
        [&](const auto& line) { return isReport(line, "desktop", "ended"); }));
    EXPECT_NE(ended.value("why", "").find("a stop ended it"), std::string::npos) << ended.dump();
    const auto reaped = parsed(session.desktop.awaitOutLine([&](const auto& line) {
        return isReport(line, "desktop", "reaped") && parsed(line)["pid"] == session.helper;
    }));
    EXPECT_EQ(reaped.value("code", -1), 0) << reaped.dump();
    EXPECT_EQ(session.desktop.finish(), 0);
    EXPECT_EQ(session.phasesAfterStart(), finalStopPhases);
    expectClean();
}

// Without the activation nothing can be launched: the start rolls back and fails, and the engine
// ends with its helper.
TEST(HelperSessionUnprepared, AStartWithoutAnInstalledExtensionFailsAndLeavesNothing) {
    Orphans orphans;
    testing::TempDir stateHome;
    ::setenv("XDG_STATE_HOME", stateHome.path().c_str(), 1);
    Process desktop(testing::desktopProgram(), {"run-engine"});
    EXPECT_EQ(desktop.finish(), 1);
    for (const auto& line : testing::linesOf(desktop.out()))
        EXPECT_FALSE(isReport(line, "helper", "status")) << line;
    EXPECT_TRUE(desktop.err().ends_with(testing::failureLine)) << desktop.err();
    const auto phases = phasesOf(desktop.err());
    ASSERT_GE(phases.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 10),
              std::vector<std::string>(startPhases.begin(), startPhases.begin() + 10));
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "native_connected"), 0);

    const Result status = helperFromDesktop("status");
    EXPECT_EQ(Status::decode(status.out), clean) << status.out;
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace kestrova
