#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include "platform/ChildProcess.hpp"

namespace kestrova::engine {

// The capture helper's start run as the engine's child: the helper gets the start input on its
// standard input, which is then closed, prints its one status line on its standard output, which
// the engine reads, and writes its phase lines to the engine's own standard error. It then stays
// for as long as the engine does and stops the session itself once the engine is gone.
//
// Reports, as JSON lines through `print`:
//   {"helper":"started","pid":N}
//   {"helper":"status","status":{...}}   the helper's status line (or "output" with its text)
//   {"helper":"exited","code":N}         or {"helper":"killed","signal":N}, when it ends first
// `ended` runs once the helper has ended and been reaped. On SIGTERM or SIGINT the engine ends
// without waiting: the helper notices that its parent has gone.
class HelperChild {
  public:
    using Print = std::function<void(std::string line)>;

    // Throws std::system_error when the helper cannot be run, or is not signed as the helper.
    HelperChild(boost::asio::io_context& io, const std::string& program,
                const std::string& startInput, Print print, std::function<void()> ended);
    ~HelperChild();
    HelperChild(const HelperChild&) = delete;
    HelperChild& operator=(const HelperChild&) = delete;

    // The engine's exit status: the helper's failure (it ended with a status other than 0, or by
    // a signal, while the engine ran) is the engine's, 1; otherwise 0.
    int exitStatus() const;

  private:
    void readStatusLine();
    void printStatusLine(const std::string& line);
    void awaitEnd();
    void reap();
    void finish();
    void closeAll();

    Print print_;
    std::function<void()> ended_;
    ChildProcess child_;
    boost::asio::posix::stream_descriptor output_;
    boost::asio::posix::stream_descriptor process_;
    boost::asio::signal_set signals_;
    std::string line_;
    bool reading_ = false;
    std::optional<ChildProcess::Ending> ending_;  // once reaped
};

}  // namespace kestrova::engine
