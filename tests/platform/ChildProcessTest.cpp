// The one child-process handle, with real children.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ChildProcess.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

using Source = ChildProcess::Source;
using Stream = SpawnRequest::Stream;

SpawnRequest shell(const std::string& script) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
    request.input = Stream::null();
    request.output = Stream::pipe();
    request.error = Stream::pipe();
    return request;
}

// A child that runs until its standard input, a pipe held by the test, is closed.
SpawnRequest waitingForInput() {
    SpawnRequest request;
    request.program = "/bin/cat";
    request.input = Stream::pipe();
    request.output = Stream::null();
    return request;
}

// Whether the process id names no process at all (neither running nor a zombie).
bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

struct RunCase {
    const char* name;
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
    std::vector<std::string> outLines;
    std::vector<std::string> errLines;
};

class ChildProcessRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ChildProcessRun, EndsAsTheChildDidWithItsOutputLineByLine) {
    const RunCase& run = GetParam();
    ChildProcess child = ChildProcess::spawn(shell(run.script));
    std::vector<std::string> out;
    while (const auto line = child.readLine(Source::out))
        out.push_back(*line);
    std::vector<std::string> err;
    while (const auto line = child.readLine(Source::err))
        err.push_back(*line);
    const ChildProcess::Ending ending = child.wait();
    EXPECT_EQ(ending.code, run.code) << ending.describe();
    EXPECT_EQ(ending.signal, run.signal) << ending.describe();
    EXPECT_EQ(out, run.outLines);
    EXPECT_EQ(err, run.errLines);
    EXPECT_TRUE(child.reaped());
    EXPECT_TRUE(gone(child.pid()));
}

INSTANTIATE_TEST_SUITE_P(
    Children, ChildProcessRun,
    ::testing::Values(RunCase{"True", "exec /bin/true", 0, std::nullopt, {}, {}},
                      RunCase{"ExitCode", "exit 3", 3, std::nullopt, {}, {}},
                      RunCase{"KilledBySignal", "kill -TERM $$", std::nullopt, SIGTERM, {}, {}},
                      // A last line without a line feed counts; an empty line is a line.
                      RunCase{"BothStreams",
                              "echo one; echo two >&2; echo; printf three",
                              0,
                              std::nullopt,
                              {"one", "", "three"},
                              {"two"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcessTest, AProgramThatDoesNotExistIsTheErrorOfItsStart) {
    SpawnRequest request = shell("");
    request.program = "/nonexistent/kestrova-program";
    try {
        ChildProcess child = ChildProcess::spawn(request);
        ADD_FAILURE() << "started as " << child.pid();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(error.what()).find("cannot run /nonexistent/kestrova-program"),
                  std::string::npos);
    }
}

TEST(ChildProcessTest, ASignalledChildIsReapedWithItsSignalAndTakesNoFurtherSignal) {
    ChildProcess child = ChildProcess::spawn(waitingForInput());
    EXPECT_FALSE(child.tryWait()) << "it waits for its input";
    ASSERT_TRUE(child.signal(SIGTERM));
    const auto ending = child.wait();
    EXPECT_EQ(ending.signal, SIGTERM);
    EXPECT_FALSE(ending.code);
    EXPECT_FALSE(child.signal(SIGTERM));
    EXPECT_TRUE(gone(child.pid()));
}

TEST(ChildProcessTest, ClosingARunningChildKillsAndReapsIt) {
    ChildProcess child = ChildProcess::spawn(waitingForInput());
    const pid_t pid = child.pid();
    child.close();
    EXPECT_TRUE(gone(pid));
    child.close();  // idempotent
    EXPECT_FALSE(child.signal(SIGKILL));

    // A handle's end kills and reaps as well, once: the moved-from one owns nothing.
    pid_t moved = -1;
    {
        ChildProcess first = ChildProcess::spawn(waitingForInput());
        ChildProcess second = std::move(first);
        moved = second.pid();
        EXPECT_FALSE(first.signal(SIGKILL));
        first.close();
        EXPECT_FALSE(gone(moved));
    }
    EXPECT_TRUE(gone(moved));
}

TEST(ChildProcessTest, AnEndedChildStaysAZombieUntilItIsWaitedFor) {
    ChildProcess child = ChildProcess::spawn(waitingForInput());
    child.closeInput();
    ASSERT_TRUE(child.awaitEnd());
    const auto state = ProcessInfo::state(child.pid());
    ASSERT_TRUE(state);
    EXPECT_TRUE(ProcessInfo::hasEnded(*state));
    const auto ending = child.tryWait();
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->code, 0);
    EXPECT_TRUE(gone(child.pid()));
}

TEST(ChildProcessTest, AChildReapedByAWaitForAnyChildIsEndedAndNeverSignalled) {
    ChildProcess child = ChildProcess::spawn(waitingForInput());
    child.closeInput();
    ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());
    // Its id may name another process by now: the handle signals nothing and knows no status.
    EXPECT_FALSE(child.signal(0));
    const auto ending = child.wait();
    EXPECT_FALSE(ending.code);
    EXPECT_FALSE(ending.signal);
    EXPECT_EQ(ending.describe(), "ended");
}

TEST(ChildProcessTest, AChildStartedOtherwiseIsTakenOverAndReaped) {
    const pid_t pid = spawnProcess({"/bin/sh", {"-c", "exit 4"}});
    ChildProcess child = ChildProcess::adopt(pid);
    EXPECT_EQ(child.wait().code, 4);
    EXPECT_TRUE(gone(pid));
}

TEST(ChildProcessTest, AWaitThatOutlastsItsTimeOutIsTimedOut) {
    ChildProcess child = ChildProcess::spawn(waitingForInput());
    const auto timedOut = [](const auto& call) {
        try {
            call();
        } catch (const std::system_error& error) {
            return error.code() == std::errc::timed_out;
        }
        return false;
    };
    EXPECT_TRUE(timedOut([&] { child.wait(std::chrono::milliseconds(20)); }));
    EXPECT_FALSE(child.awaitEnd(std::chrono::milliseconds(20)));
    EXPECT_FALSE(child.reaped());

    SpawnRequest quiet = shell("read line");
    quiet.input = Stream::pipe();
    ChildProcess silent = ChildProcess::spawn(quiet);
    EXPECT_TRUE(timedOut([&] { silent.readLine(Source::out, std::chrono::milliseconds(20)); }));
}

TEST(ChildProcessTest, ALineComesWhileTheOtherStreamOverflowsItsPipe) {
    // Far more than a pipe holds goes to standard error before the line on standard output: a
    // reader of standard output alone would leave the child blocked for ever.
    ChildProcess child = ChildProcess::spawn(shell("head -c 1048576 /dev/zero >&2; echo after"));
    EXPECT_EQ(child.readLine(Source::out), "after");
    child.readToEnd();
    EXPECT_EQ(child.err().size(), 1048576U);
}

TEST(ChildProcessTest, TheInputPipeCarriesWhatIsWrittenUntilItIsClosed) {
    SpawnRequest request = shell("cat; echo end");
    request.input = Stream::pipe();
    ChildProcess child = ChildProcess::spawn(request);
    ASSERT_TRUE(child.write("first\nsecond\n"));
    child.closeInput();
    child.readToEnd();
    EXPECT_EQ(child.out(), "first\nsecond\nend\n");
    EXPECT_EQ(child.wait().code, 0);

    // A child that no longer reads: the write says so rather than failing.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    SpawnRequest deaf = shell("exec 0<&-; echo closed; read line");
    deaf.input = Stream::pipe();
    ChildProcess ended = ChildProcess::spawn(deaf);
    ASSERT_EQ(ended.readLine(Source::out), "closed");
    EXPECT_FALSE(ended.write("x"));
    ::signal(SIGPIPE, previous);
}

TEST(ChildProcessTest, AnAbandonedChildRunsOnUnowned) {
    ChildProcess child = ChildProcess::spawn(waitingForInput());
    const pid_t pid = child.abandon();
    child.close();
    EXPECT_FALSE(gone(pid));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

// Both ways of starting a program: by its path, and by an open descriptor of its file.
struct StartCase {
    const char* name;
    bool byDescriptor;
};

class ChildProcessStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ChildProcessStart, TheChildStartsInItsFolderWithItsEnvironmentAndOnlyItsStreams) {
    testing::TempDir folder;
    // A descriptor that is not close-on-exec: it does not reach the child.
    UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky);
    UniqueFd shellFile;
    SpawnRequest request =
        shell("pwd; echo \"$0 $KESTROVA_CHILD_MARKER\"; ls /proc/self/fd | tr '\\n' ' '");
    request.environment = std::vector<std::string>{"KESTROVA_CHILD_MARKER=given"};
    request.workingFolder = folder.path();
    if (GetParam().byDescriptor) {
        shellFile = UniqueFd(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(shellFile);
        request.executable = shellFile.get();
        request.program = "named-shell";
    }
    ChildProcess child = ChildProcess::spawn(request);
    EXPECT_EQ(child.readLine(Source::out), folder.path().string());
    EXPECT_EQ(child.readLine(Source::out), request.program.string() + " given");
    // ls lists its own directory descriptor as well: 0, 1, 2 and that one.
    EXPECT_EQ(child.readLine(Source::out), "0 1 2 3 ");
    EXPECT_EQ(child.wait().code, 0) << child.err();
}

INSTANTIATE_TEST_SUITE_P(Ways, ChildProcessStart,
                         ::testing::Values(StartCase{"ByPath", false},
                                           StartCase{"ByDescriptor", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
