// The reference desktop app of this build as a person meets it: its own command line, and a
// session it runs that ends elsewhere (a stop from another shell, its extension ending, a newer
// session replacing it).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "lifecycle/Status.hpp"
#include "tests/helper/HelperProcesses.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

using testing::DesktopSession;
using testing::phasesOf;
using testing::Process;
using testing::ScopedEnvironment;

const Status clean{1, 0, false, true};

testing::Run fromDesktop(const std::vector<std::string>& arguments) {
    return testing::runToEnd(testing::desktopProgram(), arguments);
}

// The desktop app's event of this kind on its standard output.
nlohmann::json awaitEvent(Process& desktop, const std::string& kind,
                          const std::function<bool(const nlohmann::json&)>& also = {}) {
    const auto line = desktop.awaitOutLine([&](const std::string& text) {
        const auto event = nlohmann::json::parse(text, nullptr, false);
        return event.is_object() && event.value("desktop", "") == kind && (!also || also(event));
    });
    return nlohmann::json::parse(line);
}

int reapedCode(Process& desktop, pid_t pid) {
    return awaitEvent(desktop, "reaped",
                      [&](const nlohmann::json& event) { return event.value("pid", -1) == pid; })
        .value("code", -1);
}

class DesktopApp : public ::testing::Test {
  protected:
    void expectClean() {
        const testing::Run status = fromDesktop({"run-helper", "status"});
        EXPECT_EQ(Status::decode(status.out), clean) << status.out;
    }

    testing::Orphans orphans_;
    testing::TempDir stateHome_;
    ScopedEnvironment home_{"XDG_STATE_HOME", stateHome_.path().string()};
};

// "@missing" in a case stands for a program that is not there, in the test's state root.
struct DesktopAppCommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out;  // a part of standard output ("" checks that there is none)
    std::string err;  // a part of standard error
};

void PrintTo(const DesktopAppCommandLineCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<DesktopAppCommandLineCase> desktopAppCommandLineCases() {
    return {
        {"short help", {"-h"}, 0, "usage: kestrova-desktop", ""},
        {"help", {"--help"}, 0, "usage: kestrova-desktop", ""},
        {"help after an option", {"--helper", "/x", "--help"}, 0, "usage: kestrova-desktop", ""},
        {"version", {"--version"}, 0, "signed as com.kestrovaapp.desktop by team", ""},
        {"no command", {}, 2, "", "kestrova-desktop: no command given"},
        {"an unknown option", {"--frobnicate", "status"}, 2, "", "unknown option '--frobnicate'"},
        {"an unknown command", {"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        {"an argument too many", {"status", "now"}, 2, "", "status takes no arguments, got 'now'"},
        {"a helper without a value", {"--helper"}, 2, "", "--helper: missing value"},
        {"a demo fetch without a value", {"--demo", "--fetch"}, 2, "", "--fetch: missing value"},
        {"an unknown demo option",
         {"--demo", "--colour", "x"},
         2,
         "",
         "unknown option of --demo '--colour'"},
        {"a missing helper",
         {"--helper", "@missing", "status"},
         2,
         "",
         "--helper @missing: No such file"},
        {"a missing engine",
         {"--engine", "@missing", "run-engine"},
         2,
         "",
         "--engine @missing: No such file"},
        {"a folder as the helper",
         {"--helper", "/", "run-helper", "status"},
         2,
         "",
         "--helper /: Is a directory"},
    };
}

class DesktopAppCommandLine : public DesktopApp,
                              public ::testing::WithParamInterface<DesktopAppCommandLineCase> {
  protected:
    std::string withMissing(std::string text) const {
        const std::string missing = (stateHome_.path() / "no-such-program").string();
        if (const auto at = text.find("@missing"); at != std::string::npos)
            text.replace(at, 8, missing);
        return text;
    }
};

TEST_P(DesktopAppCommandLine, ItsOwnCommandLineIsCheckedBeforeAnythingRuns) {
    const auto& c = GetParam();
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments)
        arguments.push_back(withMissing(argument));
    std::string what;
    for (const auto& argument : arguments)
        what += " '" + argument + "'";
    SCOPED_TRACE(what);
    const testing::Run run = fromDesktop(arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.out.empty()) {
        EXPECT_EQ(run.out, "") << "something ran";
    } else {
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
    EXPECT_NE(run.err.find(withMissing(c.err)), std::string::npos) << run.err;
    EXPECT_TRUE(phasesOf(run.err).empty()) << "the helper ran: " << run.err;
    EXPECT_FALSE(std::filesystem::exists(stateHome_.path() / "kestrova-capture"))
        << "a refused command line touched the state root";
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopAppCommandLine,
                         ::testing::ValuesIn(desktopAppCommandLineCases()),
                         testing::caseNameOf<DesktopAppCommandLineCase>);

// The session ends without its engine being told: the app sees it in the state root, says why,
// ends the engine, and the helper's final stop finds nothing left to stop.
struct DesktopAppRunEngineEndsWhenItsSessionEndsAndSaysWhyCase {
    std::string name;
    std::vector<std::string> engineArguments;
    std::function<void()> endElsewhere;
    std::string why;
};

void PrintTo(const DesktopAppRunEngineEndsWhenItsSessionEndsAndSaysWhyCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<DesktopAppRunEngineEndsWhenItsSessionEndsAndSaysWhyCase>
desktopAppRunEngineEndsWhenItsSessionEndsAndSaysWhyCases() {
    return {
        {"a stop from another shell",
         {},
         [] { EXPECT_EQ(fromDesktop({"stop"}).status, 0); },
         "a stop ended it"},
        // The engine closes the control connection a second after it switched interception on:
        // the extension ends its session and stops.
        {"the extension ends its session",
         {"--close-control-after", "1000"},
         {},
         "its extension ended"},
    };
}

class DesktopAppRunEngineEndsWhenItsSessionEndsAndSaysWhy
    : public DesktopApp,
      public ::testing::WithParamInterface<
          DesktopAppRunEngineEndsWhenItsSessionEndsAndSaysWhyCase> {};

TEST_P(DesktopAppRunEngineEndsWhenItsSessionEndsAndSaysWhy,
       RunEngineEndsWhenItsSessionEndsAndSaysWhy) {
    const auto& c = GetParam();
    ASSERT_EQ(fromDesktop({"run-helper", "prepare"}).status, 0);
    DesktopSession session({}, c.engineArguments);
    session.awaitConnected();
    if (c.endElsewhere)
        c.endElsewhere();
    const auto ended = awaitEvent(session.desktop(), "ended");
    EXPECT_NE(ended.value("why", "").find(c.why), std::string::npos) << ended.dump();
    EXPECT_EQ(reapedCode(session.desktop(), session.helper()), 0);
    EXPECT_EQ(session.desktop().finish(), 0) << session.desktop().out();
    EXPECT_TRUE(session.desktop().err().find(testing::failureLine) == std::string::npos)
        << session.desktop().err();
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopAppRunEngineEndsWhenItsSessionEndsAndSaysWhy,
    ::testing::ValuesIn(desktopAppRunEngineEndsWhenItsSessionEndsAndSaysWhyCases()),
    testing::caseNameOf<DesktopAppRunEngineEndsWhenItsSessionEndsAndSaysWhyCase>);

TEST_F(DesktopApp, ASecondRunEngineSaysItReplacesTheRunningSession) {
    ASSERT_EQ(fromDesktop({"run-helper", "prepare"}).status, 0);
    DesktopSession first;
    first.awaitConnected();

    DesktopSession second;
    const auto replaces = awaitEvent(second.desktop(), "replaces");
    EXPECT_EQ(replaces.value("session", ""), first.session()) << replaces.dump();
    second.awaitConnected();

    // The second start stopped the first session: its app ends, and says so.
    const auto ended = awaitEvent(first.desktop(), "ended");
    EXPECT_NE(ended.value("why", "").find("a stop ended it"), std::string::npos) << ended.dump();
    EXPECT_EQ(reapedCode(first.desktop(), first.helper()), 0);
    EXPECT_EQ(first.desktop().finish(), 0);

    ::kill(second.engine(), SIGTERM);
    EXPECT_EQ(reapedCode(second.desktop(), second.helper()), 0);
    EXPECT_EQ(second.desktop().finish(), 0);
    expectClean();
}

}  // namespace
}  // namespace kestrova
