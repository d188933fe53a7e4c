#include "tests/support/PeerProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/Pipe.hpp"
#include "platform/UniqueFd.hpp"

namespace kestrova::testing {
namespace {

// Forks and executes `program` with `stdinFd`, `stdoutFd`, `stderrFd` (-1 keeps the test's own)
// as its standard streams; returns once exec has succeeded.
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            int stdinFd, int stdoutFd, int stderrFd) {
    // Everything the child needs is prepared before fork: only async-signal-safe calls follow.
    const std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Pipe status = makePipe();

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so exactly these three are inherited.
        if ((stdinFd >= 0 && ::dup2(stdinFd, 0) < 0) ||
            (stdoutFd >= 0 && ::dup2(stdoutFd, 1) < 0) ||
            (stderrFd >= 0 && ::dup2(stderrFd, 2) < 0)) {
            ::_exit(127);
        }
        ::execv(path.c_str(), argv.data());
        const int error = errno;
        [[maybe_unused]] auto ignored = ::write(status.write.get(), &error, sizeof error);
        ::_exit(127);
    }
    status.write.close();
    // The write end closes when exec succeeds: end of file. Until then the child is a copy of us.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(status.read.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(error, std::generic_category(), "exec " + path);
    }
    return pid;
}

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
    pid_ = spawn(program, arguments, input.read.get(), -1, -1);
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
    UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Pipe out = makePipe();
    Pipe err = makePipe();
    pid_t pid = spawn(program, arguments, devNull.get(), out.write.get(), err.write.get());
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
