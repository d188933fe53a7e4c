#include "tests/support/PeerProcess.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/Pipe.hpp"
#include "platform/Spawn.hpp"
#include "platform/UniqueFd.hpp"

namespace kestrova::testing {
namespace {

int awaitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::filesystem::path testPeerPath(std::string_view role) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() /
           ("kestrova-test-peer-" + std::string(role));
}

PeerProcess::PeerProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) {
    Pipe input = makePipe();
    using Stream = SpawnRequest::Stream;
    pid_ = spawnProcess({program, arguments, std::nullopt, Stream::from(input.read.get()),
                         Stream::inherited(), Stream::inherited()});
    stdin_ = input.write.release();
}

PeerProcess::~PeerProcess() {
    if (stdin_ >= 0)
        ::close(stdin_);
    killAndReap();
}

int PeerProcess::finish() {
    if (stdin_ >= 0)
        ::close(std::exchange(stdin_, -1));
    if (reaped_)
        return -1;
    reaped_ = true;
    return awaitExit(pid_);
}

void PeerProcess::killLeavingZombie() {
    if (reaped_)
        return;
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
}

void PeerProcess::killAndReap() {
    if (reaped_)
        return;
    ::kill(pid_, SIGKILL);
    reaped_ = true;
    awaitExit(pid_);
}

ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) {
    using Stream = SpawnRequest::Stream;
    Pipe out = makePipe();
    Pipe err = makePipe();
    pid_t pid = spawnProcess({program, arguments, std::nullopt, Stream::null(),
                              Stream::from(out.write.get()), Stream::from(err.write.get())});
    out.write.close();
    err.write.close();

    ProgramResult result;
    std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
    std::array<std::string*, 2> into{&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    result.status = awaitExit(pid);
    return result;
}

}  // namespace kestrova::testing
