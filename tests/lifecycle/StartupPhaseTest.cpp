#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lifecycle/StartupPhase.hpp"

namespace kestrova {
namespace {

// Points standard error at something else for the length of one test.
class StderrRedirect {
  public:
    explicit StderrRedirect(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StderrRedirect() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

  private:
    int saved_;
};

TEST(StartupPhase, TextsAreExact) {
    EXPECT_EQ(startupPhase("helper_input"), StartupPhase::helperInput);
    EXPECT_EQ(startupPhase("native_connected"), StartupPhase::nativeConnected);
    EXPECT_EQ(startupPhase("Helper_input"), std::nullopt);
    EXPECT_EQ(startupPhase("helper_input "), std::nullopt);
    EXPECT_EQ(startupPhase(""), std::nullopt);
    for (int i = 0; i <= static_cast<int>(StartupPhase::nativeConnected); ++i) {
        const auto phase = static_cast<StartupPhase>(i);
        EXPECT_EQ(startupPhase(text(phase)), phase);
    }
}

// A datagram socket keeps write boundaries, so one received packet is one write.
TEST(StartupPhase, EmitWritesOneLineInOneWrite) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    {
        StderrRedirect redirect(pair[0]);
        emit(StartupPhase::helperInput);
        emit(StartupPhase::preferencesReloaded);
    }
    char buffer[128];
    const auto first = ::recv(pair[1], buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(first)),
              "KESTROVA_CAPTURE_PHASE=helper_input\n");
    EXPECT_EQ(first, 36);
    const auto second = ::recv(pair[1], buffer, sizeof buffer, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(second)),
              "KESTROVA_CAPTURE_PHASE=preferences_reloaded\n");
    EXPECT_EQ(second, 44);  // the longest line
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(StartupPhase, BrokenOrClosedStandardErrorIsIgnored) {
    // Default SIGPIPE disposition: a broken pipe would end the process if emit let it.
    struct sigaction previous {};
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &deflt, &previous);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);
    {
        StderrRedirect redirect(pipeFds[1]);
        errno = 0;
        emit(StartupPhase::nativeConnected);
        EXPECT_EQ(errno, 0);
    }
    ::close(pipeFds[1]);

    const int saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    emit(StartupPhase::helperLocked);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace kestrova
