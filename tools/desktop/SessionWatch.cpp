#include "tools/desktop/SessionWatch.hpp"

#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "lifecycle/ProviderConfiguration.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/netext/Records.hpp"

namespace kestrova::desktop {
namespace {

struct Found {
    std::string identifier;
    bool enabled = false;  // a stop disables the configuration before it waits for the end
    std::optional<netext::ConnectionRecord> connection;
};

constexpr std::string_view stopped =
    "a stop ended it (kestrova-desktop stop, or a newer session's start): its configuration was "
    "disabled or removed";

template <typename Visit>
void eachSession(const netext::PreferencesFiles& files, Visit visit) {
    for (const auto& record : files.listConfigurations()) {
        if (!record.protocolConfiguration)
            continue;
        const auto* protocol = ProviderConfiguration::ownedProtocol(*record.protocolConfiguration);
        const auto session = protocol ? ProviderConfiguration::sessionId(*protocol) : std::nullopt;
        if (session)
            visit(*session, Found{record.identifier, record.enabled,
                                  files.readConnection(record.identifier)});
    }
}

// Its extension runs and has not begun to stop.
bool runs(const std::optional<netext::ConnectionRecord>& connection) {
    const int status = netext::liveStatus(connection);
    return status == VPNStatus::connecting || status == VPNStatus::connected ||
           status == VPNStatus::reasserting;
}

}  // namespace

std::vector<RunningSession> runningSessions() {
    std::vector<RunningSession> sessions;
    try {
        eachSession(netext::PreferencesFiles::open(), [&](const Uuid& session, const Found& found) {
            if (runs(found.connection))
                sessions.push_back({session, found.connection->pid});
        });
    } catch (const std::exception&) {
    }
    return sessions;
}

SessionWatch::SessionWatch(Uuid session) : session_(session) {
    const auto files = netext::PreferencesFiles::open();
    records_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!records_)
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    // Records are replaced by renames and removed by unlinks; either is a change of the session.
    constexpr std::uint32_t changes =
        IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_CLOSE_WRITE | IN_DELETE_SELF;
    for (const char* folder : {"configurations", "connections"}) {
        const auto path = files.root().path() / folder;
        if (::inotify_add_watch(records_.get(), path.c_str(), changes) < 0)
            throw std::system_error(errno, std::generic_category(), "inotify_add_watch");
    }
}

std::optional<std::string> SessionWatch::check() {
    std::array<char, 4096> events{};
    while (::read(records_.get(), events.data(), events.size()) > 0) {
    }
    std::optional<Found> mine;
    try {
        eachSession(netext::PreferencesFiles::open(), [&](const Uuid& session, const Found& found) {
            if (session == session_)
                mine = found;
        });
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable for a moment is no end
    }
    if (!mine) {
        if (!seen_)
            return std::nullopt;
        return std::string(stopped);
    }
    seen_ = true;
    if (!mine->enabled)
        return std::string(stopped);
    if (runs(mine->connection)) {
        if (!extension_) {
            // Pinned, then confirmed to be that very process, so a recycled id is never watched.
            UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, mine->connection->pid, 0)));
            if (process &&
                ProcessInfo::isRunning(mine->connection->pid, mine->connection->startTime)) {
                extension_ = std::move(process);
            }
        }
        return std::nullopt;
    }
    if (netext::liveStatus(mine->connection) == VPNStatus::disconnecting)
        return std::nullopt;  // a stop under way; its end shows next
    std::string why = "its extension ended";
    if (mine->connection && mine->connection->error) {
        why += " after its start failed with " + diagnosis::errorName(*mine->connection->error);
    } else {
        why +=
            ": it stopped its session (its control connection to the engine ended, or it "
            "was told to stop)";
    }
    return why;
}

}  // namespace kestrova::desktop
