#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ChildProcess.hpp"

namespace kestrova::testing {

// A real child process running `program` with `arguments` on the test's own streams. The
// constructor returns once the program has been executed (it throws when exec fails); the
// destructor kills and reaps the child if that has not happened yet.
class SpawnedProcess {
  public:
    SpawnedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);

    pid_t pid() const { return child_.pid(); }

    // Sends SIGKILL and waits until the child has ended, leaving it a zombie:
    // its /proc entry stays until reap().
    void killAndAwaitExit();
    void reap();

  private:
    ChildProcess child_;
};

}  // namespace kestrova::testing
