#include "platform/preferences/FilePreferences.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lifecycle/CaptureIdentity.hpp"
#include "lifecycle/Limits.hpp"
#include "platform/netext/ControlChannel.hpp"
#include "platform/netext/Records.hpp"
#include "platform/sysext/InstalledExtension.hpp"

namespace kestrova {

using netext::ConnectionRecord;
using netext::FileRead;
using netext::PreferencesFiles;
namespace ControlChannel = netext::ControlChannel;

namespace {

bool isActive(int status) {
    return status == VPNStatus::connecting || status == VPNStatus::connected ||
           status == VPNStatus::reasserting || status == VPNStatus::disconnecting;
}

// A running extension learns of a stop from its state (read when its start completes) and from
// this ring on its control socket (while it serves). The ring carries no secret, needs no answer
// and never waits: a socket that is not there yet or refuses is left to the state.
void ringStop(const PreferencesFiles& files, pid_t pid) {
    UniqueFd socket = ControlChannel::connectToExtension(files.socketPath(pid), pid);
    if (!socket)
        return;
    const auto request = ControlChannel::encodeRequest(ControlChannel::RequestKind::stop);
    while (::send(socket.get(), request->data(), request->size(), MSG_NOSIGNAL) < 0 &&
           errno == EINTR) {
    }
}

// Marks a running connection as stopping and rings the extension. Call under the lock.
void requestStop(const PreferencesFiles& files, const std::string& identifier) {
    auto record = files.readConnection(identifier);
    if (!record || !netext::isRunning(*record))
        return;
    if (record->status == VPNStatus::disconnected)
        return;  // a failed start, ending by itself
    if (record->status != VPNStatus::disconnecting) {
        record->status = VPNStatus::disconnecting;
        files.writeConnection(identifier, *record);
    }
    ringStop(files, record->pid);
}

// Installed for this user: only root and the capture group's members may run the copy.
bool isInstalled(const std::filesystem::path& program) {
    struct stat st {};
    return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(program.c_str(), X_OK) == 0;
}

}  // namespace

int FileVPNConnection::status() {
    if (!manager_.saved_)
        return VPNStatus::invalid;
    try {
        return netext::liveStatus(PreferencesFiles::open().readConnection(manager_.identifier_));
    } catch (const PreferencesError&) {
        // Preferences that cannot be opened hold no configuration this object could show.
        return VPNStatus::invalid;
    }
}

void FileVPNConnection::startVPNTunnel() {
    if (!manager_.saved_)
        throw PreferencesError(VPNError::configurationInvalid);
    const auto files = PreferencesFiles::open();
    const auto lock = files.lock();
    // What counts is the saved configuration, the one the extension reads, not unsaved changes.
    const auto saved = files.readConfiguration(manager_.identifier_);
    if (saved.status == FileRead::Status::missing) {
        throw PreferencesError(VPNError::configurationStale);
    }
    if (!saved.record)
        throw PreferencesError(VPNError::configurationReadWriteFailed);
    if (!saved.record->enabled)
        throw PreferencesError(VPNError::configurationDisabled);
    const auto program = SystemExtension::installedExtensionPath(CaptureIdentity::provider);
    if (!isInstalled(program))
        throw PreferencesError(VPNError::connectionFailed);

    const auto previous = files.readConnection(manager_.identifier_);
    if (previous && netext::isRunning(*previous)) {
        if (previous->status != VPNStatus::disconnected)
            return;  // already running
    } else if (previous) {
        // The control socket of an extension that was killed stays behind; it is of no use now.
        try {
            files.sockets().removeFile(files.socketName(previous->pid));
        } catch (const PreferencesError&) {
        }
    }
    // The state is written before the process may run, so the extension's own report of its
    // start always comes after it and is never overwritten by it.
    launchDetached(program, {manager_.identifier_}, [&](const ExtensionProcess& process) {
        files.writeConnection(
            manager_.identifier_,
            ConnectionRecord{VPNStatus::connecting, process.pid, process.startTime, std::nullopt});
    });
}

void FileVPNConnection::stopVPNTunnel() {
    if (!manager_.saved_)
        return;
    try {
        const auto files = PreferencesFiles::open();
        const auto lock = files.lock();
        requestStop(files, manager_.identifier_);
    } catch (const PreferencesError&) {
        // The platform's stop has no result; a connection whose state cannot be read is not ours
        // to stop.
    }
}

std::optional<ConnectionError> FileVPNConnection::lastDisconnectError() {
    try {
        const auto record = PreferencesFiles::open().readConnection(manager_.identifier_);
        if (record)
            return record->error;
    } catch (const PreferencesError&) {
    }
    return std::nullopt;
}

std::optional<ExtensionProcess> FileVPNConnection::extensionProcess() {
    try {
        const auto record = PreferencesFiles::open().readConnection(manager_.identifier_);
        if (record)
            return ExtensionProcess{record->pid, record->startTime};
    } catch (const PreferencesError&) {
    }
    return std::nullopt;
}

void FileVPNConnection::sendProviderMessage(Bytes message,
                                            ProviderMessageResponseHandler responseHandler) {
    auto request = ControlChannel::encodeRequest(ControlChannel::RequestKind::appMessage, message);
    if (!request)
        throw PreferencesError(VPNError::configurationInvalid);
    if (!manager_.saved_)
        throw PreferencesError(VPNError::connectionFailed);
    const auto files = PreferencesFiles::open();
    const auto record = files.readConnection(manager_.identifier_);
    if (!record || !netext::isRunning(*record) || !isActive(record->status)) {
        throw PreferencesError(VPNError::connectionFailed);
    }
    // Connected here and now, and checked to be that very process, so the message (it may carry a
    // capability) goes to nobody else.
    UniqueFd socket =
        ControlChannel::connectToExtension(files.socketPath(record->pid), record->pid);
    if (!socket)
        throw PreferencesError(VPNError::connectionFailed);
    manager_.messenger_->exchange(std::move(socket), std::move(*request),
                                  std::move(responseHandler));
}

FileProxyManager::FileProxyManager(std::shared_ptr<ProviderMessenger> messenger,
                                   std::string identifier)
    : messenger_(std::move(messenger)), identifier_(std::move(identifier)) {}

boost::asio::awaitable<void> FileProxyManager::saveToPreferences() {
    if (!protocol_)
        throw PreferencesError(VPNError::configurationInvalid);
    netext::ConfigurationRecord record{identifier_, sequence_, description_, enabled_, protocol_};
    // Checked before anything is written: a value without a stored form changes nothing.
    (void)netext::encodeConfiguration(record);
    const auto files = PreferencesFiles::open();
    const auto lock = files.lock();
    if (record.sequence == 0)
        record.sequence = files.nextSequence();
    files.writeConfiguration(record);
    sequence_ = record.sequence;
    saved_ = true;
    co_return;
}

boost::asio::awaitable<void> FileProxyManager::loadFromPreferences() {
    const auto read = PreferencesFiles::open().readConfiguration(identifier_);
    if (read.status == FileRead::Status::missing) {
        saved_ = false;
        throw PreferencesError(VPNError::configurationStale);
    }
    if (!read.record)
        throw PreferencesError(VPNError::configurationReadWriteFailed);
    sequence_ = read.record->sequence;
    description_ = read.record->localizedDescription;
    enabled_ = read.record->enabled;
    protocol_ = read.record->protocolConfiguration;
    saved_ = true;
    co_return;
}

boost::asio::awaitable<void> FileProxyManager::removeFromPreferences() {
    const auto files = PreferencesFiles::open();
    const auto lock = files.lock();
    if (!files.removeConfiguration(identifier_)) {
        saved_ = false;
        throw PreferencesError(VPNError::configurationStale);
    }
    saved_ = false;
    // A removed configuration does not keep running: its extension is asked to stop and removes
    // the state itself when it ends; the state of one that has ended goes now.
    const auto record = files.readConnection(identifier_);
    if (record && netext::isRunning(*record)) {
        requestStop(files, identifier_);
    } else {
        files.removeConnection(identifier_);
        if (record) {
            try {
                files.sockets().removeFile(files.socketName(record->pid));
            } catch (const PreferencesError&) {
            }
        }
    }
    co_return;
}

FilePreferences::FilePreferences() : messenger_(std::make_shared<ProviderMessenger>()) {}

boost::asio::awaitable<std::vector<std::shared_ptr<TransparentProxyManager>>>
FilePreferences::loadAllFromPreferences() {
    const auto records = PreferencesFiles::open().listConfigurations();
    std::vector<std::shared_ptr<TransparentProxyManager>> managers;
    managers.reserve(records.size());
    for (const auto& record : records) {
        auto manager = std::make_shared<FileProxyManager>(messenger_, record.identifier);
        manager->sequence_ = record.sequence;
        manager->description_ = record.localizedDescription;
        manager->enabled_ = record.enabled;
        manager->protocol_ = record.protocolConfiguration;
        manager->saved_ = true;
        managers.push_back(std::move(manager));
    }
    co_return managers;
}

std::shared_ptr<TransparentProxyManager> FilePreferences::make() {
    return std::make_shared<FileProxyManager>(messenger_, netext::newIdentifier());
}

}  // namespace kestrova
