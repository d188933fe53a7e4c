#include "platform/preferences/ExtensionLaunch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/CaptureIdentity.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/netext/PreferencesError.hpp"
#include "platform/netext/StateRoot.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "platform/sysext/InstalledExtension.hpp"

namespace kestrova {
namespace {

[[noreturn]] void failLaunch(int number = 0, const std::filesystem::path& program = {}) {
    diagnosis::note({"launch the extension",
                     std::string(diagnosis::errorName(VPNError::connectionFailed)), number,
                     program.string()});
    throw PreferencesError(VPNError::connectionFailed);
}

// A pipe whose ends are both above the standard streams, so that putting /dev/null on 0 to 2 in
// the child cannot overwrite either.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

UniqueFd aboveStandardStreams(int fd) {
    UniqueFd original(fd);
    if (fd > STDERR_FILENO)
        return original;
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        failLaunch();
    Pipe pipe{aboveStandardStreams(ends[0]), aboveStandardStreams(ends[1])};
    if (!pipe.read || !pipe.write)
        failLaunch();
    return pipe;
}

// A socket pair rather than a pipe: writing the go-ahead to a process that has already died must
// not raise SIGPIPE in a caller that has not ignored it.
Pipe makeGate() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        failLaunch();
    Pipe pipe{aboveStandardStreams(ends[0]), aboveStandardStreams(ends[1])};
    if (!pipe.read || !pipe.write)
        failLaunch();
    return pipe;
}

// Reads exactly `size` bytes; the number read before the end of the stream otherwise.
std::size_t readFully(int fd, void* into, std::size_t size) {
    auto* bytes = static_cast<char*>(into);
    std::size_t used = 0;
    while (used < size) {
        const ssize_t n = retryOnInterrupt([&] { return ::read(fd, bytes + used, size - used); });
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    return used;
}

// Only async-signal-safe calls from here on: the caller may have other threads, and the child of
// a fork holds just a copy of one of them.
void writeAll(int fd, const void* from, std::size_t size) {
    const auto* bytes = static_cast<const char*>(from);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = retryOnInterrupt([&] { return ::write(fd, bytes + done, size - done); });
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void runProgram(int program, char* const* argv, char* const* envp, int gate,
                             int report, long openMax) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
        ::_exit(127);
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (null != stream && ::dup2(null, stream) < 0)
            ::_exit(127);
    }
    if (null > STDERR_FILENO)
        ::close(null);
    // Every other descriptor, whoever opened it and however, is closed by the exec: the helper's
    // standard streams, its locks and its sockets must not outlive it in the extension.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (long fd = STDERR_FILENO + 1; fd < openMax; ++fd) {
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP)
            ::signal(signal, SIG_DFL);
    }
    // The program may run only once the launcher has recorded it; an end of the gate without the
    // go-ahead means the launcher gave up.
    char go = 0;
    if (readFully(gate, &go, 1) != 1)
        ::_exit(127);
    // The descriptor, not a path: the file that runs is the one that was checked, whatever has
    // been put at its path since.
    ::execveat(program, "", argv, envp, AT_EMPTY_PATH);
    const int error = errno;
    writeAll(report, &error, sizeof(error));
    ::_exit(127);
}

}  // namespace

ExtensionProcess launchDetached(int program, const std::filesystem::path& name,
                                const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment,
                                const std::function<void(const ExtensionProcess&)>& beforeRun) {
    // Everything the children need is made before the fork: they may not allocate.
    std::vector<std::string> texts;
    texts.push_back(name.string());
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables(environment);
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    const long openMax = std::min<long>(::sysconf(_SC_OPEN_MAX), INT_MAX);

    // Above the standard streams, which the child puts /dev/null on.
    UniqueFd raised;
    if (program <= STDERR_FILENO) {
        raised = UniqueFd(::fcntl(program, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!raised)
            failLaunch(errno, name);
        program = raised.get();
    }

    // The report pipe carries the launched process's id from the intermediate child and, when the
    // exec fails, its errno; its write end closes at a successful exec.
    Pipe report = makePipe();
    Pipe gate = makeGate();

    const pid_t intermediate = ::fork();
    if (intermediate < 0)
        failLaunch(errno, name);
    if (intermediate == 0) {
        const pid_t launched = ::fork();
        if (launched == 0) {
            runProgram(program, argv.data(), envp.data(), gate.read.get(), report.write.get(),
                       openMax);
        }
        const std::int32_t id = launched > 0 ? launched : -1;
        writeAll(report.write.get(), &id, sizeof(id));
        ::_exit(0);
    }
    report.write.close();
    gate.read.close();

    std::int32_t id = -1;
    const std::size_t got = readFully(report.read.get(), &id, sizeof(id));
    int status = 0;
    retryOnInterrupt([&] { return ::waitpid(intermediate, &status, 0); });
    if (got != sizeof(id) || id <= 0)
        failLaunch();

    ExtensionProcess process{static_cast<pid_t>(id), 0};
    const auto startTime = ProcessInfo::startTime(process.pid);
    // Closing the gate without the go-ahead (when this throws) ends the waiting process.
    if (!startTime)
        failLaunch();
    process.startTime = *startTime;
    beforeRun(process);

    const char go = 1;
    retryOnInterrupt([&] { return ::send(gate.write.get(), &go, 1, MSG_NOSIGNAL); });
    gate.write.close();
    int error = 0;
    if (readFully(report.read.get(), &error, sizeof(error)) != 0)
        failLaunch(error, name);
    return process;
}

InstalledExtension openInstalledExtension() {
    InstalledExtension extension;
    extension.path = SystemExtension::installedExtensionPath(CaptureIdentity::provider);
    SystemExtension::Refusal why;
    // The helper launches only its own team's extension; a launcher without a signature of its
    // own (a test of this layer) asks only for the anchor's.
    const auto team = SystemExtension::ownTeam();
    extension.file = SystemExtension::openApprovedExtension(
        CaptureIdentity::provider, team ? std::optional<std::string_view>(*team) : std::nullopt,
        std::filesystem::path(SystemExtension::installedExtensionFolder), &why);
    if (!extension.file) {
        diagnosis::note({"launch the extension",
                         std::string(diagnosis::errorName(VPNError::connectionFailed)), why.number,
                         extension.path.string(),
                         "no installed extension this user may run: " + why.reason});
        throw PreferencesError(VPNError::connectionFailed);
    }
    return extension;
}

ExtensionProcess launchExtension(const InstalledExtension& extension,
                                 const std::vector<std::string>& arguments,
                                 const netext::StateFolder& root,
                                 const std::function<void(const ExtensionProcess&)>& beforeRun) {
    std::vector<std::string> environment{
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        // The state root this run uses, whichever variable named it here.
        "XDG_STATE_HOME=" + root.path().parent_path().string(),
    };
    if (diagnosis::enabled())
        environment.push_back(std::string(diagnosis::switchVariable) + "=1");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer build's reports go where its runner asked for them; no release build has these.
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(variable))
            environment.push_back(std::string(variable) + "=" + value);
    }
#endif
    return launchDetached(extension.file.get(), extension.path, arguments, environment, beforeRun);
}

}  // namespace kestrova
