#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ChildProcess.hpp"

namespace kestrova::testing {

// The signed test peer built beside the test executables for `role`: "engine", "desktop"
// (signed as the desktop app) or "other" (the same team under an identifier nobody accepts).
std::filesystem::path testPeerPath(std::string_view role);

// A child process whose standard input is a pipe held by the test; the test peer runs until
// that pipe closes. The constructor returns once the program has been executed (it throws when
// exec fails), which may be before its environment is in place: a check that must see the peer
// as it runs takes announced(). The destructor kills and reaps the child if it is still there.
class PeerProcess {
  public:
    explicit PeerProcess(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments = {});
    // A test peer run as "announce", with `variables` ("NAME=value") added to this process's
    // environment for it; returns once it runs its own code (it has said so on its standard
    // output), so that everything /proc shows of it is in place.
    static PeerProcess announced(const std::filesystem::path& program,
                                 const std::vector<std::string>& variables = {});
    PeerProcess(PeerProcess&& other) noexcept = default;

    pid_t pid() const { return child_.pid(); }
    // Closes the child's standard input and waits for it; its exit status, or -1 when a signal
    // ended it.
    int finish();
    // Kills the child and waits until it has ended without reaping it: a zombie.
    void killLeavingZombie();
    // Kills and reaps the child: its process id then names nothing.
    void killAndReap();

  private:
    explicit PeerProcess(ChildProcess child) : child_(std::move(child)) {}

    ChildProcess child_;
};

// A process that traces another as a debugger attached to it would (PTRACE_SEIZE, which stops
// nothing), until it is destroyed; then the tracee goes on untraced.
class Tracer {
  public:
    // Throws std::runtime_error when the tracee cannot be seized.
    explicit Tracer(pid_t tracee);
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

struct ProgramResult {
    int status = -1;  // exit status, or -1 when a signal ended it
    std::string out;
    std::string err;
};

// Runs a program to its end with standard input on /dev/null.
ProgramResult runProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);

}  // namespace kestrova::testing
