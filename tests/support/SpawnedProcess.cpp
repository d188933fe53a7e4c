#include "tests/support/SpawnedProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/UniqueFd.hpp"

namespace kestrova::testing {

SpawnedProcess::SpawnedProcess(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments) {
    // Everything the child touches is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    const std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category());
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        ::execv(path.c_str(), argv.data());
        const int error = errno;
        [[maybe_unused]] const auto ignored = ::write(writeEnd.get(), &error, sizeof error);
        ::_exit(127);
    }
    writeEnd.close();
    // The close-on-exec write end closes when exec succeeds: end of file.
    int error = 0;
    ssize_t n;
    do {
        n = ::read(readEnd.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        reap();
        throw std::system_error(error, std::generic_category(), "exec " + path);
    }
}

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
