#include "tools/desktop/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/CaptureIdentity.hpp"
#include "platform/SystemCall.hpp"
#include "tools/common/SignedProgram.hpp"

extern char** environ;

namespace kestrova::desktop {

namespace {

// A line of a child is a phase line, a JSON line or an engine message: far shorter than this.
constexpr std::size_t lineMax = 16 * 1024;

std::system_error failure(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

Child start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            Streams streams, const std::vector<std::string>& settings, int executable = -1) {
    SpawnRequest request{program, arguments};
    request.executable = executable;
    if (!settings.empty()) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto name = text.substr(0, text.find('=') + 1);
            bool replaced = false;
            for (const auto& setting : settings)
                replaced = replaced || std::string_view(setting).starts_with(name);
            if (!replaced)
                environment.emplace_back(text);
        }
        environment.insert(environment.end(), settings.begin(), settings.end());
        request.environment = std::move(environment);
    }
    if (streams == Streams::piped) {
        request.input = SpawnRequest::Stream::null();
        request.output = SpawnRequest::Stream::pipe();
        request.error = SpawnRequest::Stream::pipe();
    }
    return ChildProcess::spawn(request);
}

}  // namespace

Child spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            Streams streams, const std::vector<std::string>& settings) {
    return start(program, arguments, streams, settings);
}

Child spawnHelper(const std::filesystem::path& helper, const std::vector<std::string>& arguments,
                  Streams streams, const std::vector<std::string>& settings) {
    const auto program = tools::SignedProgram::open(helper, CaptureIdentity::helper);
    if (!program) {
        throw failure(EPERM, helper.string() + " is not signed as the capture helper (" +
                                 std::string(CaptureIdentity::helper) + ") by this app's team");
    }
    return start(helper, arguments, streams, settings, program->fd());
}

std::string Ending::describe() const {
    if (code)
        return "exit status " + std::to_string(*code);
    if (signal)
        return "killed by signal " + std::to_string(*signal);
    return "ended";
}

Ending await(Child& child) {
    const auto ending = child.wait(ChildProcess::forever);
    return {child.pid(), ending.code, ending.signal};
}

std::optional<Ending> awaitAny() {
    int status = 0;
    const pid_t reaped = retryOnInterrupt([&] { return ::waitpid(-1, &status, 0); });
    if (reaped < 0)
        return std::nullopt;
    const auto ending = ChildProcess::Ending::fromWaitStatus(status);
    return Ending{reaped, ending.code, ending.signal};
}

LineReader::LineReader(UniqueFd out, UniqueFd err) : out_(std::move(out)), err_(std::move(err)) {}

bool LineReader::deliver(Source source, std::string& pending, const Handler& handler) {
    for (;;) {
        const auto end = pending.find('\n');
        if (end == std::string::npos) {
            if (pending.size() < lineMax)
                return false;
            // A line without end is shown in pieces rather than held without bound.
            const std::string piece = pending.substr(0, lineMax);
            pending.erase(0, lineMax);
            if (handler(source, piece))
                return true;
            continue;
        }
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (handler(source, line))
            return true;
    }
}

bool LineReader::deliverPending(const Handler& handler) {
    return deliver(Source::out, outPending_, handler) || deliver(Source::err, errPending_, handler);
}

bool LineReader::step(const Handler& handler, int waitMilliseconds, const std::vector<int>& others,
                      const OnOther& onOther) {
    // Lines that came with the one a handler stopped at are the next to deliver: no new input
    // may be needed to see them.
    if (deliverPending(handler))
        return true;
    std::vector<pollfd> fds{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0}};
    for (const int other : others)
        fds.push_back(pollfd{other, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), waitMilliseconds);
    if (ready < 0 && errno == EINTR)
        return false;
    if (ready <= 0)
        return false;
    for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != 0 && onOther && onOther(i - 2))
            return true;
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
        UniqueFd& fd = i == 0 ? out_ : err_;
        std::string& pending = i == 0 ? outPending_ : errPending_;
        const Source source = i == 0 ? Source::out : Source::err;
        std::array<char, 4096> buffer{};
        const ssize_t n =
            retryOnInterrupt([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
        if (n > 0) {
            pending.append(buffer.data(), static_cast<std::size_t>(n));
            if (deliver(source, pending, handler))
                return true;
        } else if (n == 0 || errno != EAGAIN) {
            fd.close();
            if (!pending.empty()) {
                const std::string last = std::move(pending);
                pending.clear();
                if (handler(source, last))
                    return true;
            }
        }
    }
    return false;
}

bool LineReader::read(const Handler& handler) {
    while (!ended()) {
        if (step(handler, -1))
            return true;
    }
    return false;
}

bool LineReader::readAlongside(const Others& others, const Handler& handler,
                               const OnOther& onOther) {
    while (!ended()) {
        if (step(handler, -1, others(), onOther))
            return true;
    }
    return false;
}

void LineReader::drain(const Handler& handler) {
    if (deliverPending(handler))
        return;
    while (!ended()) {
        std::array<pollfd, 2> fds{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), 0) <= 0)
            return;
        if (step(handler, 0))
            return;
    }
}

std::filesystem::path besideSelf(const std::string& name) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return name;
    return self.parent_path() / name;
}

}  // namespace kestrova::desktop
