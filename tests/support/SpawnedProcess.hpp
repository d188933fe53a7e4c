#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrova::testing {

// A real child process running `program` with `arguments`. The constructor
// returns once the program has been executed (it throws when exec fails); the
// destructor kills and reaps the child if that has not happened yet.
class SpawnedProcess {
  public:
    SpawnedProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Sends SIGKILL and waits until the child has ended, leaving it a zombie:
    // its /proc entry stays until reap().
    void killAndAwaitExit();
    void reap();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace kestrova::testing
