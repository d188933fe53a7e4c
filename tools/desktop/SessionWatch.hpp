#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/Uuid.hpp"
#include "platform/UniqueFd.hpp"

// A capture session as the desktop app that started it sees it in the state root: whether its
// configuration is still there and its extension still runs.
namespace kestrova::desktop {

// A session whose extension runs now.
struct RunningSession {
    Uuid session;
    pid_t extension = 0;
};

// Every session of the state root whose extension runs; none when the records cannot be read.
std::vector<RunningSession> runningSessions();

class SessionWatch {
  public:
    // Watches the records of the state root (inotify). Throws std::system_error when it cannot.
    explicit SessionWatch(Uuid session);

    // Readable when the records have changed.
    int recordsFd() const { return records_.get(); }
    // Readable once the session's extension has ended; -1 until it has been seen running.
    int extensionFd() const { return extension_.get(); }

    // Takes the pending changes and looks again: why the session has ended (its configuration
    // was removed; its extension ended), or none while it lasts.
    std::optional<std::string> check();

  private:
    Uuid session_;
    UniqueFd records_;
    UniqueFd extension_;
    bool seen_ = false;
};

}  // namespace kestrova::desktop
