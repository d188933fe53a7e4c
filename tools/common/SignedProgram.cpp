#include "tools/common/SignedProgram.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "lifecycle/CodeSigning.hpp"
#include "platform/SystemCall.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/codesign/Requirement.hpp"

extern char** environ;

namespace kestrova::tools {

namespace {

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void failChild(int report) {
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report, &error, sizeof error);
    ::_exit(127);
}

void placeStream(const SpawnRequest::Stream& stream, int target, int nullMode, int report) {
    using Kind = SpawnRequest::Stream::Kind;
    if (stream.kind == Kind::inherited)
        return;
    int fd = stream.fd;
    if (stream.kind == Kind::null) {
        fd = ::open("/dev/null", nullMode);
        if (fd < 0)
            failChild(report);
    }
    if (fd == target) {
        // Already in place: only its close-on-exec flag goes.
        if (::fcntl(fd, F_SETFD, 0) != 0)
            failChild(report);
        return;
    }
    if (::dup2(fd, target) < 0)
        failChild(report);
    if (stream.kind == Kind::null)
        ::close(fd);
}

}  // namespace

std::optional<SignedProgram> SignedProgram::open(const std::filesystem::path& path,
                                                 std::string_view identifier) {
    const auto own = codesign::ownSigningInformation();
    if (!own || !codesign::isTeamIdentifier(own->team))
        return std::nullopt;
    const auto requirement =
        codesign::Requirement::fromText(CodeSigning::requirementText(own->team, identifier));
    if (!requirement)
        return std::nullopt;
    // Not following a final symbolic link would refuse the usual installed layouts for nothing:
    // what counts is the file the descriptor ends up naming, which is what is checked and run.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    if (!codesign::checkValidity(fd.get(), *requirement))
        return std::nullopt;
    return SignedProgram(path, std::move(fd));
}

pid_t spawnSigned(const SignedProgram& program, const SpawnRequest& request) {
    const auto failure = [&](int error) {
        return std::system_error(error, std::generic_category(),
                                 "cannot run " + request.program.string());
    };
    std::vector<std::string> texts{request.program.string()};
    texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv = execPointers(texts);
    std::vector<std::string> variables = request.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = execPointers(variables);
    char* const* environment = request.environment ? envp.data() : environ;

    // The child reports a failed exec on this pipe; its close at a successful exec says nothing.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw failure(errno);
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);

    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    // No handler of this process may run in the child before its signals are reset.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = reportWrite.get();
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int number = 1; number < NSIG; ++number)
            ::sigaction(number, &standard, nullptr);
        placeStream(request.input, STDIN_FILENO, O_RDONLY, out);
        placeStream(request.output, STDOUT_FILENO, O_WRONLY, out);
        placeStream(request.error, STDERR_FILENO, O_WRONLY, out);
        // Not everything a process holds is close-on-exec (Asio opens its sockets without it):
        // the child gets none of it. Marked, not closed, since the program's descriptor and the
        // report pipe are needed until the exec itself.
        if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            failChild(out);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::syscall(SYS_execveat, program.fd(), "", argv.data(), environment, AT_EMPTY_PATH);
        failChild(out);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        throw failure(forkError);
    reportWrite.close();
    int childError = 0;
    const ssize_t n =
        retryOnInterrupt([&] { return ::read(reportRead.get(), &childError, sizeof childError); });
    if (n > 0) {
        int ignored;
        retryOnInterrupt([&] { return ::waitpid(pid, &ignored, 0); });
        throw failure(childError != 0 ? childError : ENOEXEC);
    }
    return pid;
}

}  // namespace kestrova::tools
