#include "platform/Spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <system_error>

#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"

extern char** environ;

namespace kestrova {

namespace {

using Stream = SpawnRequest::Stream;

// The file actions and attributes of one posix_spawn, released however it ends.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0, or the error number of the action that cannot be recorded (a descriptor below 0).
    int stream(const Stream& stream, int target, int nullMode) {
        if (stream.kind == Stream::Kind::null)
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullMode, 0);
        if (stream.kind == Stream::Kind::descriptor)
            return posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
        return 0;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void failChild(int report) {
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report, &error, sizeof error);
    ::_exit(127);
}

void placeStream(const Stream& stream, int target, int nullMode, int report) {
    if (stream.kind == Stream::Kind::inherited)
        return;
    int fd = stream.fd;
    if (stream.kind == Stream::Kind::null) {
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
    if (stream.kind == Stream::Kind::null)
        ::close(fd);
}

struct ExecTexts {
    explicit ExecTexts(const SpawnRequest& request)
        : texts{request.program.string()},
          variables(request.environment.value_or(std::vector<std::string>{})) {
        texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());
        argv = execPointers(texts);
        envp = execPointers(variables);
        environment = request.environment ? envp.data() : environ;
    }
    ExecTexts(const ExecTexts&) = delete;
    ExecTexts& operator=(const ExecTexts&) = delete;

    std::vector<std::string> texts;
    std::vector<std::string> variables;
    std::vector<char*> argv;
    std::vector<char*> envp;
    char* const* environment;
};

pid_t spawnPath(const SpawnRequest& request, const ExecTexts& exec,
                const std::function<void(int)>& check) {
    SpawnSetup setup;
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&setup.attributes, &all));
    check(posix_spawnattr_setsigmask(&setup.attributes, &none));
    check(posix_spawnattr_setflags(&setup.attributes,
                                   POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    check(setup.stream(request.input, STDIN_FILENO, O_RDONLY));
    check(setup.stream(request.output, STDOUT_FILENO, O_WRONLY));
    check(setup.stream(request.error, STDERR_FILENO, O_WRONLY));
    if (request.workingFolder)
        check(posix_spawn_file_actions_addchdir_np(&setup.actions, request.workingFolder->c_str()));
    // Not everything a process holds is close-on-exec (Asio opens its sockets without it): the
    // child gets nothing of it either way.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));
    pid_t pid = -1;
    check(::posix_spawn(&pid, exec.texts.front().c_str(), &setup.actions, &setup.attributes,
                        exec.argv.data(), exec.environment));
    return pid;
}

// posix_spawn cannot execute a descriptor: a fork does, with the same start for the child.
pid_t spawnDescriptor(const SpawnRequest& request, const ExecTexts& exec,
                      const std::function<void(int)>& check) {
    // The child reports a failed step on this pipe; its close at a successful exec says nothing.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        check(errno);
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    const char* folder = request.workingFolder ? request.workingFolder->c_str() : nullptr;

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
        if (folder != nullptr && ::chdir(folder) != 0)
            failChild(out);
        // Marked, not closed: the program's descriptor and the report pipe are needed until the
        // exec itself.
        if (::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            failChild(out);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::syscall(SYS_execveat, request.executable, "", exec.argv.data(), exec.environment,
                  AT_EMPTY_PATH);
        failChild(out);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0)
        check(forkError);
    reportWrite.close();
    int childError = 0;
    const ssize_t n =
        retryOnInterrupt([&] { return ::read(reportRead.get(), &childError, sizeof childError); });
    if (n > 0) {
        retryOnInterrupt([&] { return ::waitpid(pid, nullptr, 0); });
        check(childError != 0 ? childError : ENOEXEC);
    }
    return pid;
}

}  // namespace

std::vector<char*> execPointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

pid_t spawnProcess(const SpawnRequest& request) {
    const std::function<void(int)> check = [&](int error) {
        if (error != 0) {
            throw std::system_error(error, std::generic_category(),
                                    "cannot run " + request.program.string());
        }
    };
    for (const Stream* stream : {&request.input, &request.output, &request.error}) {
        if (stream->kind == Stream::Kind::pipe)
            check(EINVAL);
    }
    const ExecTexts exec(request);
    return request.executable >= 0 ? spawnDescriptor(request, exec, check)
                                   : spawnPath(request, exec, check);
}

}  // namespace kestrova
