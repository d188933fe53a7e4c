#include "tests/support/PeerProcess.hpp"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/Pipe.hpp"
#include "platform/SystemCall.hpp"

extern char** environ;

namespace kestrova::testing {
namespace {

void awaitExit(pid_t pid) {
    retryOnInterrupt([&] { return ::waitpid(pid, nullptr, 0); });
}

}  // namespace

std::filesystem::path testPeerPath(std::string_view role) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() /
           ("kestrova-test-peer-" + std::string(role));
}

PeerProcess::PeerProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments)
    : child_(ChildProcess::spawn({program, arguments, std::nullopt, SpawnRequest::Stream::pipe(),
                                  SpawnRequest::Stream::inherited(),
                                  SpawnRequest::Stream::inherited()})) {}

PeerProcess PeerProcess::announced(const std::filesystem::path& program,
                                   const std::vector<std::string>& variables) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    environment.insert(environment.end(), variables.begin(), variables.end());
    using Stream = SpawnRequest::Stream;
    ChildProcess child = ChildProcess::spawn(
        {program, {"announce"}, environment, Stream::pipe(), Stream::pipe(), Stream::inherited()});
    const auto line = child.readLine(ChildProcess::Source::out);
    if (line != "ready")
        throw std::runtime_error("the peer " + program.string() + " did not start");
    child.output().close();
    return PeerProcess(std::move(child));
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
    const ssize_t n = retryOnInterrupt([&] { return ::read(ready.read.get(), &attached, 1); });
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

int PeerProcess::finish() {
    child_.closeInput();
    if (child_.reaped())
        return -1;
    return child_.wait().status();
}

void PeerProcess::killLeavingZombie() {
    if (child_.reaped())
        return;
    child_.signal(SIGKILL);
    child_.awaitEnd();
}

void PeerProcess::killAndReap() {
    if (child_.reaped())
        return;
    child_.signal(SIGKILL);
    child_.wait();
}

ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) {
    using Stream = SpawnRequest::Stream;
    ChildProcess child = ChildProcess::spawn(
        {program, arguments, std::nullopt, Stream::null(), Stream::pipe(), Stream::pipe()});
    child.readToEnd();
    ProgramResult result;
    result.status = child.wait().status();
    result.out = child.out();
    result.err = child.err();
    return result;
}

}  // namespace kestrova::testing
