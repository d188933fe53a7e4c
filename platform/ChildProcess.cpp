#include "platform/ChildProcess.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/Pipe.hpp"
#include "platform/SystemCall.hpp"

namespace kestrova {

namespace {

std::system_error failure(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

using Clock = ChildProcess::Clock;

Clock::time_point deadlineAfter(Clock::duration timeout) {
    const auto now = Clock::now();
    return timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
}

// What is left until `deadline`, for poll (-1: no deadline): rounded up, so that a wait never
// ends early and then spins on a zero time-out.
int millisecondsUntil(ChildProcess::Clock::time_point deadline) {
    if (deadline == Clock::time_point::max())
        return -1;
    const auto left = deadline - ChildProcess::Clock::now();
    if (left <= ChildProcess::Clock::duration::zero())
        return 0;
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return milliseconds > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(milliseconds);
}

// 1 when `fd` became readable by `deadline`, 0 when it did not.
int awaitReadable(int fd, ChildProcess::Clock::time_point deadline, const std::string& program) {
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        const int n =
            retryOnInterrupt([&] { return ::poll(&ready, 1, millisecondsUntil(deadline)); });
        if (n < 0)
            throw failure(errno, "cannot wait for " + program);
        // A wait longer than one poll takes is made of several.
        if (n > 0 || Clock::now() >= deadline)
            return n;
    }
}

ChildProcess::Ending endingOf(const siginfo_t& info) {
    ChildProcess::Ending ending;
    if (info.si_code == CLD_EXITED)
        ending.code = info.si_status;
    else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        ending.signal = info.si_status;
    return ending;
}

}  // namespace

ChildProcess::Ending ChildProcess::Ending::fromWaitStatus(int status) {
    Ending ending;
    if (WIFEXITED(status))
        ending.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        ending.signal = WTERMSIG(status);
    return ending;
}

std::string ChildProcess::Ending::describe() const {
    if (code)
        return "exit status " + std::to_string(*code);
    if (signal)
        return "killed by signal " + std::to_string(*signal);
    return "ended";
}

ChildProcess ChildProcess::spawn(const SpawnRequest& request) {
    using Stream = SpawnRequest::Stream;
    SpawnRequest placed = request;
    ChildProcess child;
    child.program_ = request.program.string();
    // The child's ends are closed here once it has started: its copies are its own.
    UniqueFd childEnds[3];
    const auto pipeFor = [&](Stream& stream, int index, UniqueFd& ours) {
        if (stream.kind != Stream::Kind::pipe)
            return;
        Pipe pipe = makePipe();
        const bool childReads = index == 0;
        childEnds[index] = std::move(childReads ? pipe.read : pipe.write);
        ours = std::move(childReads ? pipe.write : pipe.read);
        stream = Stream::from(childEnds[index].get());
    };
    pipeFor(placed.input, 0, child.input_);
    pipeFor(placed.output, 1, child.output_);
    pipeFor(placed.error, 2, child.error_);

    const pid_t pid = spawnProcess(placed);
    // Until it is reaped the child's id names it alone, so the pidfd is the child's.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        retryOnInterrupt([&] { return ::waitpid(pid, nullptr, 0); });
        throw failure(error, "cannot watch " + child.program_);
    }
    child.pid_ = pid;
    child.pidfd_ = std::move(pidfd);
    return child;
}

ChildProcess ChildProcess::adopt(pid_t pid) {
    ChildProcess child;
    child.program_ = "process " + std::to_string(pid);
    child.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!child.pidfd_)
        throw failure(errno, "cannot watch " + child.program_);
    child.pid_ = pid;
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, false)),
      program_(std::move(other.program_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        reaped_ = std::exchange(other.reaped_, false);
        program_ = std::move(other.program_);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        error_ = std::move(other.error_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    close();
}

bool ChildProcess::signal(int number) {
    if (!pidfd_ || reaped_)
        return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), number, nullptr, 0) == 0;
}

ChildProcess::Ending ChildProcess::reap() {
    siginfo_t info{};
    const int result = retryOnInterrupt([&] {
        return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                        WEXITED);
    });
    reaped_ = true;
    if (result == 0)
        return endingOf(info);
    if (errno == ECHILD)
        return {};  // reaped by a wait for any child
    throw failure(errno, "cannot reap " + program_);
}

ChildProcess::Ending ChildProcess::wait(Clock::duration timeout) {
    if (!pidfd_ || reaped_)
        throw failure(ECHILD, program_ + " has been reaped already");
    if (awaitReadable(pidfd_.get(), deadlineAfter(timeout), program_) == 0)
        throw failure(ETIMEDOUT, program_ + " did not end");
    return reap();
}

std::optional<ChildProcess::Ending> ChildProcess::tryWait() {
    if (!pidfd_ || reaped_)
        throw failure(ECHILD, program_ + " has been reaped already");
    if (awaitReadable(pidfd_.get(), Clock::now(), program_) == 0)
        return std::nullopt;
    return reap();
}

bool ChildProcess::awaitEnd(Clock::duration timeout) {
    if (!pidfd_ || reaped_)
        return true;
    return awaitReadable(pidfd_.get(), deadlineAfter(timeout), program_) > 0;
}

bool ChildProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::write(input_.get(), bytes.data(), bytes.size()); });
        if (n < 0 && errno == EPIPE)
            return false;
        if (n < 0)
            throw failure(errno, "cannot write to " + program_);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ChildProcess::pump(Clock::time_point deadline) {
    std::array<pollfd, 2> fds{pollfd{output_.get(), POLLIN, 0}, pollfd{error_.get(), POLLIN, 0}};
    if (!output_ && !error_)
        return false;
    const int ready = retryOnInterrupt(
        [&] { return ::poll(fds.data(), fds.size(), millisecondsUntil(deadline)); });
    if (ready < 0)
        throw failure(errno, "cannot wait for the output of " + program_);
    if (ready == 0 && Clock::now() >= deadline)
        throw failure(ETIMEDOUT, "no output from " + program_);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
        UniqueFd& fd = i == 0 ? output_ : error_;
        std::string& text = i == 0 ? out_.text : err_.text;
        std::array<char, 16 * 1024> buffer{};
        const ssize_t n =
            retryOnInterrupt([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
        if (n > 0) {
            if (text.size() + static_cast<std::size_t>(n) > outputMax)
                throw failure(EFBIG, program_ + " wrote more than is kept");
            text.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EAGAIN) {
            // The end, or a stream that cannot be read on: either way nothing more comes.
            fd.close();
        }
    }
    return true;
}

std::optional<std::string> ChildProcess::readLine(Source source, Clock::duration timeout) {
    const auto deadline = deadlineAfter(timeout);
    Received& received = source == Source::out ? out_ : err_;
    const UniqueFd& stream = source == Source::out ? output_ : error_;
    for (;;) {
        const auto end = received.text.find('\n', received.taken);
        if (end != std::string::npos) {
            std::string line = received.text.substr(received.taken, end - received.taken);
            received.taken = end + 1;
            return line;
        }
        if (!stream) {
            if (received.taken == received.text.size())
                return std::nullopt;
            std::string last = received.text.substr(received.taken);
            received.taken = received.text.size();
            return last;
        }
        pump(deadline);
    }
}

void ChildProcess::readToEnd(Clock::duration timeout) {
    const auto deadline = deadlineAfter(timeout);
    while (pump(deadline)) {
    }
}

pid_t ChildProcess::abandon() {
    const pid_t pid = pid_;
    reaped_ = true;
    pidfd_.close();
    input_.close();
    output_.close();
    error_.close();
    return pid;
}

void ChildProcess::close() {
    input_.close();
    output_.close();
    error_.close();
    if (pidfd_ && !reaped_) {
        signal(SIGKILL);
        try {
            reap();
        } catch (const std::system_error&) {
            // Nothing more can be done for it: the descriptor goes all the same.
        }
    }
    reaped_ = true;
    pidfd_.close();
}

}  // namespace kestrova
