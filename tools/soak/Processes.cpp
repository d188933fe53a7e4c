#include "tools/soak/Processes.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/UniqueFd.hpp"

extern char** environ;

namespace kestrova::soak {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

constexpr std::size_t tailLines = 40;
constexpr std::size_t lineMax = 64 * 1024;

std::system_error failure(int error, const std::string& what) {
    return std::system_error(error, std::generic_category(), what);
}

std::vector<std::string> environmentWith(const Environment& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const auto name = text.substr(0, text.find('='));
        if (!changes.contains(name))
            out.push_back(text);
    }
    for (const auto& [name, value] : changes)
        out.push_back(name + "=" + value);
    return out;
}

}  // namespace

Environment sanitizerLogs(const std::filesystem::path& folder, const std::string& name) {
    Environment out;
    for (const char* variable : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        std::string value;
        if (const char* now = std::getenv(variable); now && *now)
            value = std::string(now) + ":";
        out[variable] = value + "log_path=" + (folder / name).string();
    }
    return out;
}

std::shared_ptr<Child> Child::start(asio::io_context& io, const std::filesystem::path& program,
                                    const std::vector<std::string>& arguments,
                                    const Environment& environment, LineHandler handler) {
    ChildProcess process = ChildProcess::spawn(
        {program, arguments, environmentWith(environment), SpawnRequest::Stream::null(),
         SpawnRequest::Stream::pipe(), SpawnRequest::Stream::pipe()});
    // The loop watches a descriptor of its own: the child's stays the child's until it is closed.
    UniqueFd pidfd(::fcntl(process.pidfd(), F_DUPFD_CLOEXEC, 0));
    if (!pidfd)
        throw failure(errno, "pidfd");
    std::shared_ptr<Child> child(
        new Child(io, std::move(process), std::move(pidfd), std::move(handler)));
    asio::co_spawn(io, watch(child), asio::detached);
    asio::co_spawn(io, drain(child, Source::out), asio::detached);
    asio::co_spawn(io, drain(child, Source::err), asio::detached);
    return child;
}

Child::Child(asio::io_context& io, ChildProcess process, UniqueFd pidfd, LineHandler handler)
    : process_(std::move(process)),
      pidfd_(io, pidfd.release()),
      out_(io, process_.output().release()),
      err_(io, process_.error().release()),
      handler_(std::move(handler)) {}

awaitable<void> Child::watch(std::shared_ptr<Child> self) {
    error_code error;
    co_await self->pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(use_awaitable, error));
    try {
        const auto ending = self->process_.wait();
        // Another wait may have taken it (the soak reaps what a session leaves): its end is lost.
        if (ending.code || ending.signal)
            self->ending_ = ending;
    } catch (const std::system_error&) {
        // Not to be reaped at all: its end is as unknown.
    }
    self->pidfd_.close(error);
    self->exited_.set();
}

awaitable<void> Child::drain(std::shared_ptr<Child> self, Source source) {
    auto& stream = source == Source::out ? self->out_ : self->err_;
    std::array<char, 8192> buffer{};
    std::string pending;
    for (;;) {
        error_code error;
        const std::size_t n = co_await stream.async_read_some(
            asio::buffer(buffer), asio::redirect_error(use_awaitable, error));
        if (error)
            break;
        pending.append(buffer.data(), n);
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            self->line(source, pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (pending.size() > lineMax) {
            self->line(source, pending);
            pending.clear();
        }
    }
    if (!pending.empty())
        self->line(source, pending);
    error_code ignored;
    stream.close(ignored);
    (source == Source::out ? self->outEnded_ : self->errEnded_).set();
}

void Child::line(Source source, const std::string& text) {
    if (handler_ && !handler_(source, text))
        return;
    tail_.push_back((source == Source::out ? "out: " : "err: ") + text);
    if (tail_.size() > tailLines)
        tail_.pop_front();
}

awaitable<bool> Child::awaitExit(Clock::duration timeout) {
    co_return co_await exited_.wait(timeout);
}

awaitable<bool> Child::awaitStreamsEnd(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    const bool out = co_await outEnded_.wait(timeout);
    const auto left = deadline - Clock::now();
    const bool err =
        co_await errEnded_.wait(left > Clock::duration::zero() ? left : Clock::duration::zero());
    co_return out&& err;
}

void Child::signal(int number) {
    process_.signal(number);
}

std::string Child::describe() const {
    if (!exited())
        return "running";
    if (!ending_)
        return "reaped elsewhere";
    return ending_->describe();
}

std::string Child::tail() const {
    std::string out;
    for (const auto& line : tail_)
        out += "    " + line + "\n";
    return out;
}

}  // namespace kestrova::soak
