#include "platform/extension/ControlPeer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <fstream>
#include <mutex>
#include <utility>

#include "platform/ProcessInfo.hpp"
#include "platform/SystemCall.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/codesign/Requirement.hpp"

// The C library's headers may predate the option the kernel has had since 6.5.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace kestrova {
namespace {

// The process id a pidfd names in this process's pid namespace: its fdinfo's "Pid:" line, which
// says -1 once the process has been reaped. None when there is no such line.
std::optional<pid_t> pidOf(int pidfd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string line;
    while (std::getline(info, line)) {
        if (!line.starts_with("Pid:"))
            continue;
        std::string_view text(line);
        text.remove_prefix(4);
        while (!text.empty() && (text.front() == '\t' || text.front() == ' '))
            text.remove_prefix(1);
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (error != std::errc{} || pid <= 0)
            return std::nullopt;
        return pid;
    }
    return std::nullopt;
}

// The outcome of validating an executable file, kept for as long as the file is unchanged: one
// tool hands many flows, and the digest of its whole file costs far more than a flow. A file's
// change time cannot be set by its owner and moves with every change of its bytes, and once it has
// been read the kernel gives the next change a time of its own (multigrain timestamps), so a file
// whose identity, size and times are the same has the same bytes.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    std::pair<time_t, long> modified;
    std::pair<time_t, long> changed;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class ValidatedFiles {
  public:
    std::optional<codesign::SigningInformation> validate(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
            return std::nullopt;
        const FileIdentity identity{status.st_dev,
                                    status.st_ino,
                                    status.st_size,
                                    {status.st_mtim.tv_sec, status.st_mtim.tv_nsec},
                                    {status.st_ctim.tv_sec, status.st_ctim.tv_nsec}};
        {
            const std::lock_guard lock(mutex_);
            for (const auto& [known, outcome] : known_) {
                if (known == identity)
                    return outcome;
            }
        }
        auto outcome = codesign::validSigningInformation(fd);
        const std::lock_guard lock(mutex_);
        if (known_.size() == capacity)
            known_.pop_front();
        known_.emplace_back(identity, outcome);
        return outcome;
    }

  private:
    static constexpr std::size_t capacity = 16;
    std::mutex mutex_;
    std::deque<std::pair<FileIdentity, std::optional<codesign::SigningInformation>>> known_;
};

ValidatedFiles& validatedFiles() {
    static ValidatedFiles files;
    return files;
}

}  // namespace

std::optional<ControlPeer> ControlPeer::of(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials) || credentials.uid != ::geteuid()) {
        return std::nullopt;
    }
    int pidfd = -1;
    size = sizeof(pidfd);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0 || size != sizeof(pidfd) ||
        pidfd < 0) {
        return std::nullopt;
    }
    UniqueFd owned(pidfd);
    // The kernel makes it close-on-exec already; a child of the extension must never hold it.
    if (::fcntl(owned.get(), F_SETFD, FD_CLOEXEC) != 0)
        return std::nullopt;
    const auto pid = pidOf(owned.get());
    if (!pid)
        return std::nullopt;
    ControlPeer peer(*pid, std::move(owned));
    if (!peer.running())
        return std::nullopt;
    return peer;
}

bool ControlPeer::running() const {
    // A zombie has ended already, though its pidfd is not yet readable; the state is read first,
    // and counts because the pidfd shows no exit afterwards (so the id was still this process's).
    const auto state = ProcessInfo::state(pid_);
    if (!state || ProcessInfo::hasEnded(*state))
        return false;
    pollfd entry{pidfd_.get(), POLLIN, 0};
    return retryOnInterrupt([&] { return ::poll(&entry, 1, 0); }) == 0;
}

bool ControlPeer::signedBy(std::string_view team, std::string_view identifier) const {
    if (!codesign::isTeamIdentifier(team))
        return false;
    UniqueFd executable(
        ::open(("/proc/" + std::to_string(pid_) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    // Opened while the process ran, so it is that process's executable.
    if (!executable || !running())
        return false;
    const auto information = validatedFiles().validate(executable.get());
    return information && information->team == team &&
           (identifier.empty() || information->identifier == identifier) && running();
}

std::optional<Bytes> ControlPeer::auditToken() const {
    const auto token = ProcessInfo::auditToken(pid_);
    if (!token || !running())
        return std::nullopt;
    const auto bytes = token->bytes();
    return Bytes(bytes.begin(), bytes.end());
}

std::optional<std::string> ownTeam(std::string_view identifier) {
    const auto own = codesign::ownSigningInformation();
    if (!own || own->identifier != identifier || !codesign::isTeamIdentifier(own->team))
        return std::nullopt;
    return own->team;
}

}  // namespace kestrova
