#pragma once

#include <cstdint>
#include <string>

#include "base/Uuid.hpp"
#include "platform/UniqueFd.hpp"

namespace kestrova::engine {

// The session's private folder BASE/kestrova-capture-<uid>-<session> (mode
// 0700) and the listening socket engine.sock in it (mode 0600), both owned by
// the user who runs the engine. The helper refuses a session whose socket or
// folder is not private in exactly this way. Both go when the object goes.
class SessionFolder {
  public:
    // Throws std::system_error, or std::runtime_error for a path too long for a
    // Unix socket. A folder that exists already is refused, never reused: whoever
    // made it may hold it open or have put something in it.
    SessionFolder(const std::string& base, std::uint32_t uid, const Uuid& session);
    ~SessionFolder();
    SessionFolder(const SessionFolder&) = delete;
    SessionFolder& operator=(const SessionFolder&) = delete;

    const std::string& folder() const { return folder_; }
    const std::string& socketPath() const { return socket_; }

    // The listening socket (close-on-exec, blocking); the caller owns it from now on.
    UniqueFd takeListener() { return std::move(listener_); }

  private:
    void removeAll() noexcept;

    std::string folder_;
    std::string socket_;
    UniqueFd listener_;
    bool madeFolder_ = false;
    bool madeSocket_ = false;
};

}  // namespace kestrova::engine
