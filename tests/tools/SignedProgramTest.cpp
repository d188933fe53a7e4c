// The tools that run the capture helper under their own signed identity (the desktop app and the
// engine) run only a file signed as the helper, and exactly the file they checked.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/CaptureIdentity.hpp"
#include "platform/Pipe.hpp"
#include "platform/Spawn.hpp"
#include "platform/SystemCall.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/SigningMaterial.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/common/SignedProgram.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using tools::SignedProgram;

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
};

// Waits for `pid`, which writes to the far end of `out`, and collects what it wrote.
Outcome collect(pid_t pid, UniqueFd out) {
    Outcome run;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::read(out.get(), buffer.data(), buffer.size()); });
        if (n <= 0)
            break;
        run.out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    int status = 0;
    retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

Outcome runToEnd(const fs::path& program, const std::vector<std::string>& arguments) {
    Pipe out = makePipe();
    const pid_t pid = spawnProcess({program, arguments, std::nullopt, SpawnRequest::Stream::null(),
                                    SpawnRequest::Stream::from(out.write.get()),
                                    SpawnRequest::Stream::from(out.write.get())});
    out.write.close();
    return collect(pid, std::move(out.read));
}

// A copy of the signed test peer in `folder`, signed again under `identifier` with the build's
// team: it prints its own team when run as "own-identity IDENTIFIER".
fs::path signedCopy(const fs::path& folder, const std::string& name, std::string_view identifier) {
    const fs::path copy = folder / name;
    fs::copy_file(testing::testPeerPath("other"), copy);
    const Outcome signing =
        runToEnd(testing::codesignTool(), {"sign", "--key", testing::signingKeyFile().string(),
                                           "--cert", testing::signingCertFile().string(),
                                           "--identifier", std::string(identifier), copy.string()});
    EXPECT_EQ(signing.status, 0) << signing.out;
    return copy;
}

void writeScript(const fs::path& path, const std::string& text) {
    std::ofstream(path) << "#!/bin/sh\n" << text << "\n";
    fs::permissions(path, fs::perms::owner_all);
}

class SignedPrograms : public ::testing::Test {
  protected:
    testing::TempDir folder_;
    const fs::path helper_ = signedCopy(folder_.path(), "helper", CaptureIdentity::helper);
};

// What a case puts at the path it asks to open, in the fixture's folder beside the helper.
struct SignedProgramsOpenCase {
    const char* what;
    std::function<fs::path(const fs::path& folder, const fs::path& helper)> path;
    bool opens;
};

void PrintTo(const SignedProgramsOpenCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<SignedProgramsOpenCase> signedProgramsOpenCases() {
    return {
        {"signed as the helper by the build's team",
         [](const fs::path&, const fs::path& helper) { return helper; }, true},
        {"an interpreter", [](const fs::path&, const fs::path&) { return fs::path("/bin/sh"); },
         false},
        {"a script",
         [](const fs::path& folder, const fs::path&) {
             const fs::path script = folder / "script";
             writeScript(script, "exit 0");
             return script;
         },
         false},
        {"signed by the team under another identifier",
         [](const fs::path& folder, const fs::path&) {
             return signedCopy(folder, "other", "com.kestrovaapp.other");
         },
         false},
        {"signed as the helper, one byte changed since",
         [](const fs::path& folder, const fs::path& helper) {
             const fs::path changed = folder / "changed";
             fs::copy_file(helper, changed);
             std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(64);
             file.put('\x5a');
             return changed;
         },
         false},
        {"a folder",
         [](const fs::path& folder, const fs::path&) {
             fs::create_directory(folder / "folder");
             return folder / "folder";
         },
         false},
        {"nothing there",
         [](const fs::path& folder, const fs::path&) { return folder / "missing"; }, false},
    };
}

class SignedProgramsOpen : public SignedPrograms,
                           public ::testing::WithParamInterface<SignedProgramsOpenCase> {};

TEST_P(SignedProgramsOpen, OnlyAFileSignedAsTheHelperByTheOwnTeamOpens) {
    const auto& c = GetParam();
    const fs::path path = c.path(folder_.path(), helper_);
    EXPECT_EQ(SignedProgram::open(path, CaptureIdentity::helper).has_value(), c.opens);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedProgramsOpen, ::testing::ValuesIn(signedProgramsOpenCases()),
                         testing::caseNameOf<SignedProgramsOpenCase>);

// What runs is the file that was checked: whatever is renamed into its place afterwards (an
// attacker's program, here a script that says so) is never run, and the arguments, streams and
// environment are the request's.
TEST_F(SignedPrograms, RunsTheCheckedFileWhateverIsPutAtItsPathAfterwards) {
    const auto program = SignedProgram::open(helper_, CaptureIdentity::helper);
    ASSERT_TRUE(program);
    const fs::path swapped = folder_ / "swapped";
    writeScript(swapped, "echo swapped");
    fs::rename(swapped, helper_);
    ASSERT_EQ(runToEnd(helper_, {}).out, "swapped\n");

    Pipe out = makePipe();
    const pid_t pid =
        tools::spawnSigned(*program, {helper_,
                                      {"own-identity", std::string(CaptureIdentity::helper)},
                                      std::vector<std::string>{"PATH=/nonexistent"},
                                      SpawnRequest::Stream::null(),
                                      SpawnRequest::Stream::from(out.write.get()),
                                      SpawnRequest::Stream::inherited()});
    out.write.close();
    const Outcome run = collect(pid, std::move(out.read));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, testing::signingCertificate().team + "\n");
}

// The signed tools that run a helper refuse one that is not signed as the helper, before running
// anything: an interpreter named as the helper runs nothing under their identity.
struct SignedToolsCase {
    const char* what;
    const char* program;                 // in the build's folder of programs
    std::vector<std::string> arguments;  // "@command": the shell command that leaves the mark
};

void PrintTo(const SignedToolsCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<SignedToolsCase> signedToolsCases() {
    return {
        {"the desktop app's run-helper",
         "kestrova-desktop",
         {"--helper", "/bin/sh", "run-helper", "-c", "@command"}},
        {"the desktop app's status", "kestrova-desktop", {"--helper", "/bin/sh", "status"}},
        {"the engine's helper", "kestrova-engine", {"--helper", "/bin/sh"}},
    };
}

class SignedTools : public ::testing::TestWithParam<SignedToolsCase> {};

TEST_P(SignedTools, RefuseAHelperThatIsNotSignedAsTheHelper) {
    const auto& c = GetParam();
    testing::TempDir folder;
    const fs::path marker = folder / "ran";
    const std::string command = "echo ran > " + marker.string();
    std::vector<std::string> arguments = c.arguments;
    for (auto& argument : arguments) {
        if (argument == "@command")
            argument = command;
    }
    const Outcome run = runToEnd(fs::path(KESTROVA_TEST_BIN_DIR) / c.program, arguments);
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("not signed as the capture helper"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedTools, ::testing::ValuesIn(signedToolsCases()),
                         testing::caseNameOf<SignedToolsCase>);

}  // namespace
}  // namespace kestrova
