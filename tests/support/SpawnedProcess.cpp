#include "tests/support/SpawnedProcess.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Spawn.hpp"

namespace kestrova::testing {

SpawnedProcess::SpawnedProcess(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments)
    : pid_(spawnProcess({program, arguments, std::nullopt, SpawnRequest::Stream::inherited(),
                         SpawnRequest::Stream::inherited(), SpawnRequest::Stream::inherited()})) {}

SpawnedProcess::~SpawnedProcess() {
    if (reaped_)
        return;
    ::kill(pid_, SIGKILL);
    reap();
}

void SpawnedProcess::killAndAwaitExit() {
    if (reaped_)
        return;
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
}

void SpawnedProcess::reap() {
    if (reaped_)
        return;
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

}  // namespace kestrova::testing
