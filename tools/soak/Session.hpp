#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/netext/Records.hpp"
#include "tools/soak/Event.hpp"
#include "tools/soak/HandoffPool.hpp"
#include "tools/soak/Processes.hpp"

// The system's processes as the soak drives them through the desktop app: its one-shot commands,
// and a session of `run-engine`, whose engine runs the capture helper's start, which starts the
// extension.
namespace kestrova::soak {

struct DesktopRun {
    bool finished = false;  // false: it did not end in time and was killed
    int code = -1;          // its exit status, -1 when killed by a signal
    std::vector<std::string> out;
    std::string tail;
    std::string describe;
};

// `kestrova-desktop ARGUMENTS...` to its end.
boost::asio::awaitable<DesktopRun> runDesktop(boost::asio::io_context& io,
                                              std::filesystem::path desktop,
                                              std::vector<std::string> arguments,
                                              Environment environment, Clock::duration timeout);

// The status line a desktop run showed (its "connected" member), if any.
std::optional<bool> shownConnected(const DesktopRun& run);

class EngineSession {
  public:
    // Spawns `kestrova-desktop run-engine ARGUMENTS...`. Throws std::system_error.
    EngineSession(boost::asio::io_context& io, const std::filesystem::path& desktop,
                  const std::vector<std::string>& arguments, const Environment& environment);

    // True once the helper's phase native_connected was seen; false when run-engine ended or the
    // deadline passed first.
    boost::asio::awaitable<bool> awaitConnected(Clock::duration timeout);
    // The connected configuration's extension: its process (from its connection record) and its
    // control socket.
    boost::asio::awaitable<std::optional<Extension>> findExtension(Clock::duration timeout);

    Child& runEngine() { return *child_; }
    std::optional<pid_t> helper() const { return helper_; }
    std::optional<pid_t> engine() const;  // the helper's parent, while the helper runs
    // True while the extension named by its connection record is that very process and runs.
    bool extensionRunning() const;
    std::optional<pid_t> extensionPid() const;

    std::size_t flowLines() const { return flowLines_; }
    const std::vector<std::string>& reaped() const { return reaped_; }

  private:
    bool line(Child::Source source, const std::string& text);

    std::shared_ptr<Child> child_;
    Event connected_;
    std::optional<pid_t> helper_;
    std::optional<pid_t> engine_;
    std::optional<netext::ConnectionRecord> extension_;
    std::size_t flowLines_ = 0;
    std::vector<std::string> reaped_;
};

}  // namespace kestrova::soak
