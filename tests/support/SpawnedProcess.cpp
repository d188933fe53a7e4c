#include "tests/support/SpawnedProcess.hpp"

#include <signal.h>

namespace kestrova::testing {

SpawnedProcess::SpawnedProcess(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments)
    : child_(ChildProcess::spawn(
          {program, arguments, std::nullopt, SpawnRequest::Stream::inherited(),
           SpawnRequest::Stream::inherited(), SpawnRequest::Stream::inherited()})) {}

void SpawnedProcess::killAndAwaitExit() {
    if (child_.reaped())
        return;
    child_.signal(SIGKILL);
    child_.awaitEnd();
}

void SpawnedProcess::reap() {
    if (!child_.reaped())
        child_.wait();
}

}  // namespace kestrova::testing
