#include "tests/support/PeerProcess.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/Pipe.hpp"
#include "platform/Spawn.hpp"
#include "platform/UniqueFd.hpp"

extern char** environ;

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

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      reaped_(std::exchange(other.reaped_, true)) {}

PeerProcess PeerProcess::announced(const std::filesystem::path& program,
                                   const std::vector<std::string>& variables) {
    Pipe input = makePipe();
    Pipe output = makePipe();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), variables.begin(), variables.end());
    using Stream = SpawnRequest::Stream;
    PeerProcess peer;
    peer.pid_ = spawnProcess({program,
                              {"announce"},
                              environment,
                              Stream::from(input.read.get()),
                              Stream::from(output.write.get()),
                              Stream::inherited()});
    peer.stdin_ = input.write.release();
    output.write.close();
    std::string line;
    char c = 0;
    while (line.size() < 16) {
        const ssize_t n = ::read(output.read.get(), &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        line.push_back(c);
    }
    if (line != "ready")
        throw std::runtime_error("the peer " + program.string() + " did not start");
    return peer;
}

Tracer::Tracer(pid_t tracee) {
    Pipe ready = makePipe();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("cannot fork a tracer");
    if (pid_ == 0) {
        // Only async-signal-safe calls: the test process may have other threads.
        const char attached = ::ptrace(PTRACE_SEIZE, tracee, nullptr, nullptr) == 0 ? 1 : 0;
        (void)!::write(ready.write.get(), &attached, 1);
        for (;;)
            ::pause();
    }
    ready.write.close();
    char attached = 0;
    ssize_t n;
    while ((n = ::read(ready.read.get(), &attached, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || attached != 1) {
        ::kill(pid_, SIGKILL);
        awaitExit(pid_);
        pid_ = -1;
        throw std::runtime_error("cannot trace process " + std::to_string(tracee));
    }
}

Tracer::~Tracer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        awaitExit(pid_);
    }
}

PeerProcess::~PeerProcess() {
    if (stdin_ >= 0)
        ::close(stdin_);
    if (pid_ > 0)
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
