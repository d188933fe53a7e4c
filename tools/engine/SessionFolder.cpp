#include "tools/engine/SessionFolder.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kestrova::engine {

namespace {

constexpr const char* socketName = "engine.sock";

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

SessionFolder::SessionFolder(const std::string& base, std::uint32_t uid, const Uuid& session)
    : folder_(base + "/kestrova-capture-" + std::to_string(uid) + "-" + session.lowercase()),
      socket_(folder_ + "/" + socketName) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long for a Unix socket: " + socket_);
    }
    std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);

    if (::mkdir(folder_.c_str(), 0700) != 0)
        fail("cannot create " + folder_);
    madeFolder_ = true;
    try {
        // The umask may have taken bits away; set exactly 0700 on the folder we
        // just made, reached without following links.
        UniqueFd directory(
            ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!directory)
            fail("cannot open " + folder_);
        if (::fchmod(directory.get(), 0700) != 0)
            fail("cannot set the mode of " + folder_);

        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!listener_)
            fail("cannot create a Unix socket");
        // The socket file must never be reachable by others, not even for the
        // moment between bind and chmod: bind under a umask that leaves 0600.
        const mode_t previous = ::umask(0177);
        const int bound =
            ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const int bindError = errno;
        ::umask(previous);
        if (bound != 0) {
            errno = bindError;
            fail("cannot bind " + socket_);
        }
        madeSocket_ = true;
        if (::fchmodat(directory.get(), socketName, 0600, 0) != 0) {
            fail("cannot set the mode of " + socket_);
        }
        if (::listen(listener_.get(), SOMAXCONN) != 0)
            fail("cannot listen on " + socket_);
    } catch (...) {
        // Whatever failed, nothing half made stays behind; the failure goes on as it is.
        removeAll();
        throw;
    }
}

SessionFolder::~SessionFolder() {
    removeAll();
}

void SessionFolder::removeAll() noexcept {
    listener_.close();
    if (madeSocket_) {
        ::unlink(socket_.c_str());
        madeSocket_ = false;
    }
    if (madeFolder_) {
        ::rmdir(folder_.c_str());
        madeFolder_ = false;
    }
}

}  // namespace kestrova::engine
