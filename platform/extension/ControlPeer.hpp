#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "platform/UniqueFd.hpp"

namespace kestrova {

// The process at the other end of a connection to the extension's control socket, pinned at
// accept by the pidfd the kernel keeps for the connecting process (SO_PEERPIDFD). Its process id
// is read from that pidfd, and every answer about it counts only while the pidfd shows the
// process still running: a process id that was freed and given to another process meanwhile is
// never credited with what the connecting process did, nor the other way round.
class ControlPeer {
  public:
    // The connecting process of the connected Unix socket `fd`, when it runs (at connect) as this
    // process's effective user and is still running; none otherwise.
    static std::optional<ControlPeer> of(int fd);

    pid_t pid() const { return pid_; }

    // The process still runs and its executable (opened through /proc while it runs) is validly
    // signed by `team` under `identifier`, or under any identifier when that is empty.
    bool signedBy(std::string_view team, std::string_view identifier) const;

    // The audit token of the process, read from /proc while the pidfd shows it running; none once
    // it has ended.
    std::optional<Bytes> auditToken() const;

  private:
    ControlPeer(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    bool running() const;

    pid_t pid_;
    UniqueFd pidfd_;
};

// The team of this program's own signature when its signing identifier is `identifier` and the
// team is a team identifier; none otherwise (then no peer can be of the team).
std::optional<std::string> ownTeam(std::string_view identifier);

}  // namespace kestrova
