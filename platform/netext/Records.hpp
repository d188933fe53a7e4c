#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TunnelProviderProtocol.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/netext/PreferencesError.hpp"
#include "platform/netext/StateRoot.hpp"

// What the network-extension preferences keep on disk, shared by the helper's side (which saves
// configurations and starts them) and the extension's side (which reads the configuration it was
// started for and records how its connection goes).
namespace kestrova::netext {

// One saved configuration: what a transparent-proxy manager has.
struct ConfigurationRecord {
    std::string identifier;      // the platform's own identity of the configuration; the file name
    std::uint64_t sequence = 0;  // creation order: the listing order, with the identifier after it
    std::string localizedDescription;
    bool enabled = false;
    std::optional<ProtocolConfiguration> protocolConfiguration;

    friend bool operator==(const ConfigurationRecord&, const ConfigurationRecord&) = default;
};

// The record as stored: JSON whose provider configuration keeps every value's type. Throws
// PreferencesError(configurationInvalid) for a value that has no JSON form (a real that is not
// finite, text that is not UTF-8) or an identifier of the wrong form.
std::string encodeConfiguration(const ConfigurationRecord& record);
// None for anything that is not exactly such a record.
std::optional<ConfigurationRecord> decodeConfiguration(std::string_view text);

// The state of one configuration's connection as its last writer left it. The status counts only
// while the process it names runs: an extension that has ended is disconnected whatever it wrote.
struct ConnectionRecord {
    int status = VPNStatus::disconnected;
    pid_t pid = 0;  // the launched extension
    std::uint64_t startTime =
        0;  // its start time, so that a recycled process id is not taken for it
    std::optional<ConnectionError> error;  // what the provider's failed start handed back
    // Beside the error, with the opt-in diagnostics on in the extension: where its start failed.
    std::optional<diagnosis::Note> diagnosis{};

    friend bool operator==(const ConnectionRecord&, const ConnectionRecord&) = default;
};

std::string encodeConnection(const ConnectionRecord& record);
std::optional<ConnectionRecord> decodeConnection(std::string_view text);

// The status a connection shows now: its recorded status while the process it names is that very
// instance and has not ended (a zombie has ended), else disconnected.
int liveStatus(const std::optional<ConnectionRecord>& record);
bool isRunning(const ConnectionRecord& record);

// The preferences' files under the state root. Every operation that changes a configuration or a
// connection state across processes does so while holding lock().
class PreferencesFiles {
  public:
    // Opens the state root and its folders. Throws PreferencesError(configurationReadWriteFailed).
    static PreferencesFiles open();

    const StateFolder& root() const { return root_; }
    PreferencesLock lock() const { return PreferencesLock(root_); }

    // Every well-formed saved configuration, in creation order (sequence, then identifier). Files
    // that are unreadable, too large, not ours, malformed, or whose identifier is not their name
    // are skipped.
    std::vector<ConfigurationRecord> listConfigurations() const;
    // Missing: status missing; unreadable or malformed: status refused.
    struct ConfigurationRead {
        FileRead::Status status = FileRead::Status::missing;
        std::optional<ConfigurationRecord> record;
    };
    ConfigurationRead readConfiguration(std::string_view identifier) const;
    void writeConfiguration(const ConfigurationRecord& record) const;
    bool removeConfiguration(std::string_view identifier) const;
    // One more than the highest sequence saved so far; call it under lock().
    std::uint64_t nextSequence() const;

    // None when there is no state or it is malformed (the connection then never ran, as far as
    // anyone can tell).
    std::optional<ConnectionRecord> readConnection(std::string_view identifier) const;
    // A record of a failed start that has no diagnosis of its own is given this process's note
    // (diagnosis::current()) when the diagnostics are on: so the extension hands on where its
    // start failed to whoever waits for it.
    void writeConnection(std::string_view identifier, const ConnectionRecord& record) const;
    bool removeConnection(std::string_view identifier) const;

    // Where the extension with this process id serves its control socket. Not in the state root,
    // whose path may be of any length, while a Unix socket's path holds at most 107 bytes: in the
    // user's private folder of sockets (socketsFolder), under a name that starts with a digest of
    // the state root's path, so that extensions of different state roots never meet there. The
    // path is at most 94 bytes long.
    std::filesystem::path socketPath(pid_t pid) const;
    std::string socketName(pid_t pid) const;
    // That folder, which the user's extensions of every state root share.
    const StateFolder& sockets() const { return sockets_; }
    // The names of the control sockets of this state root's extensions in it.
    std::vector<std::string> socketNames() const;

    // /private/tmp/kestrova-capture-sockets-<effective uid>, beside the engine sockets and the
    // operation lock; 0700 and the user's own, like the state root.
    static std::filesystem::path socketsFolder();

  private:
    PreferencesFiles(StateFolder root, StateFolder configurations, StateFolder connections,
                     StateFolder sockets, std::string socketPrefix)
        : root_(std::move(root)),
          configurations_(std::move(configurations)),
          connections_(std::move(connections)),
          sockets_(std::move(sockets)),
          socketPrefix_(std::move(socketPrefix)) {}

    StateFolder root_;
    StateFolder configurations_;
    StateFolder connections_;
    StateFolder sockets_;
    std::string socketPrefix_;  // the state root's digest and "-"
};

}  // namespace kestrova::netext
