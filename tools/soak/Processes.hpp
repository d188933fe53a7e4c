#pragma once

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/ChildProcess.hpp"
#include "platform/UniqueFd.hpp"
#include "tools/soak/Event.hpp"

// The processes the soak runs: spawned with standard output and error piped to it and drained
// on its io_context (a child that cannot write blocks), awaited through a pidfd and reaped.
namespace kestrova::soak {

// The environment of a child: the soak's own with some variables replaced.
using Environment = std::map<std::string, std::string>;

// Sanitizer report files of the processes spawned under `name` go to `folder`/`name`.<pid>; the
// options the environment already holds are kept.
Environment sanitizerLogs(const std::filesystem::path& folder, const std::string& name);

class Child {
  public:
    enum class Source { out, err };
    // Returns whether the line belongs in the tail kept for failure messages.
    using LineHandler = std::function<bool(Source, const std::string&)>;

    // Runs `program` with `arguments`; its standard input is /dev/null and it inherits no
    // descriptor of the soak beyond its three streams. Throws std::system_error.
    static std::shared_ptr<Child> start(boost::asio::io_context& io,
                                        const std::filesystem::path& program,
                                        const std::vector<std::string>& arguments,
                                        const Environment& environment, LineHandler handler);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return process_.pid(); }
    bool exited() const { return exited_.isSet(); }
    // How it ended once reaped; none while it runs or when another wait reaped it.
    const std::optional<ChildProcess::Ending>& ending() const { return ending_; }
    // "exit status 0", "killed by signal 9", "running", "reaped elsewhere"
    std::string describe() const;

    // True once the child has ended (it is reaped then), false at the deadline.
    boost::asio::awaitable<bool> awaitExit(Clock::duration timeout);
    // True once both streams reached their end (every process writing to them has ended).
    boost::asio::awaitable<bool> awaitStreamsEnd(Clock::duration timeout);
    void signal(int number);

    // The last lines of both streams, for failure messages.
    std::string tail() const;

  private:
    Child(boost::asio::io_context& io, ChildProcess process, UniqueFd pidfd, LineHandler handler);
    static boost::asio::awaitable<void> watch(std::shared_ptr<Child> self);
    static boost::asio::awaitable<void> drain(std::shared_ptr<Child> self, Source source);
    void line(Source source, const std::string& text);

    // Declared first, so that it goes last: a child still running then is killed and reaped (only
    // on a path that gave up on it: the soak never leaves a process behind).
    ChildProcess process_;
    boost::asio::posix::stream_descriptor pidfd_;
    boost::asio::posix::stream_descriptor out_;
    boost::asio::posix::stream_descriptor err_;
    LineHandler handler_;
    std::optional<ChildProcess::Ending> ending_;
    Event exited_;
    Event outEnded_;
    Event errEnded_;
    std::deque<std::string> tail_;
};

}  // namespace kestrova::soak
