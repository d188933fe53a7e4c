// Child processes as the tools start them, checked from inside a real child.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "platform/Pipe.hpp"
#include "platform/Spawn.hpp"
#include "platform/UniqueFd.hpp"

namespace kestrova {
namespace {

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// The standard signals (1 to 31) in a signal set line of /proc/PID/status; glibc keeps two
// signals above them for itself.
unsigned long long standardSignals(const std::string& report, const std::string& field) {
    const auto at = report.find(field + ":\t");
    if (at == std::string::npos)
        return ~0ULL;
    return std::stoull(report.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7FFF'FFFFULL;
}

int exitStatusOf(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the child reports about itself: its descriptors, ignored and blocked signals, its
// environment and its standard input.
constexpr const char* selfReport =
    "ls /proc/self/fd | tr '\\n' ' '; echo; grep -E '^Sig(Ign|Blk)' /proc/self/status; "
    "echo \"marker=$KESTROVA_SPAWN_MARKER\"; cat";

TEST(SpawnTest, TheChildGetsOnlyItsStreamsDefaultSignalsAndTheGivenEnvironment) {
    // A descriptor that is not close-on-exec, and an ignored, blocked signal: none reach the child.
    UniqueFd leaky(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaky);
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);

    Pipe output = makePipe();
    const pid_t pid = spawnProcess({"/bin/sh",
                                    {"-c", selfReport},
                                    std::vector<std::string>{"KESTROVA_SPAWN_MARKER=given"},
                                    SpawnRequest::Stream::null(),
                                    SpawnRequest::Stream::from(output.write.get()),
                                    SpawnRequest::Stream::null()});
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::signal(SIGPIPE, previous);
    output.write.close();
    const std::string report = readAll(output.read.get());
    EXPECT_EQ(exitStatusOf(pid), 0);
    // ls lists its own directory descriptor as well: 0, 1, 2 and that one.
    EXPECT_EQ(report.substr(0, report.find('\n')), "0 1 2 3 ") << report;
    EXPECT_EQ(standardSignals(report, "SigIgn"), 0U) << report;
    EXPECT_EQ(standardSignals(report, "SigBlk"), 0U) << report;
    EXPECT_NE(report.find("marker=given\n"), std::string::npos) << report;
    // Standard input was /dev/null: cat ended at once with nothing after the marker.
    EXPECT_TRUE(report.ends_with("marker=given\n")) << report;
}

TEST(SpawnTest, AProgramThatCannotRunIsAnError) {
    try {
        const pid_t pid =
            spawnProcess({"/nonexistent/kestrova-program", {}, std::nullopt, {}, {}, {}});
        exitStatusOf(pid);
        ADD_FAILURE() << "started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("cannot run /nonexistent/kestrova-program"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace kestrova
