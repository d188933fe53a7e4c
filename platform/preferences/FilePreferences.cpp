#include "platform/preferences/FilePreferences.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/CaptureIdentity.hpp"
#include "platform/SystemCall.hpp"
#include "platform/netext/ControlChannel.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/netext/Records.hpp"
#include "platform/sysext/InstalledExtension.hpp"

namespace kestrova {

using netext::ConnectionRecord;
using netext::FileRead;
using netext::PreferencesFiles;
using netext::PreferencesLock;
namespace ControlChannel = netext::ControlChannel;

namespace {

[[noreturn]] void fail(VPNError error, std::string step, std::string path = {}, int number = 0,
                       std::string detail = {}) {
    diagnosis::note({std::move(step), std::string(diagnosis::errorName(error)), number,
                     std::move(path), std::move(detail)});
    throw PreferencesError(error);
}

// The lock for a change, unless the caller holds it already (lockForChanges).
std::optional<PreferencesLock> lockUnlessHeld(const PreferencesFiles& files,
                                              const FilePreferencesShared& shared) {
    if (shared.held)
        return std::nullopt;
    return std::optional<PreferencesLock>(std::in_place, files.root());
}

boost::asio::awaitable<std::optional<PreferencesLock>> acquireUnlessHeld(
    const PreferencesFiles& files, const FilePreferencesShared& shared) {
    if (shared.held)
        co_return std::nullopt;
    co_return co_await PreferencesLock::acquire(files.root());
}

// A file that is gone already is what its removal wanted; its failure changes nothing.
void removeQuietly(const netext::StateFolder& folder, const std::string& name) {
    const auto noted = diagnosis::current();
    try {
        folder.removeFile(name);
    } catch (const PreferencesError&) {
        diagnosis::restore(noted);
    }
}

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
    retryOnInterrupt(
        [&] { return ::send(socket.get(), request->data(), request->size(), MSG_NOSIGNAL); });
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

// The connection's state, or none when the preferences cannot be opened: callers that only look
// hold that for no state at all, and a failure they drop leaves no note behind.
std::optional<ConnectionRecord> connectionRecord(const std::string& identifier) {
    const auto noted = diagnosis::current();
    try {
        return PreferencesFiles::open().readConnection(identifier);
    } catch (const PreferencesError&) {
        diagnosis::restore(noted);
        return std::nullopt;
    }
}

}  // namespace

int FileVPNConnection::status() {
    if (!manager_.saved_)
        return VPNStatus::invalid;
    const auto noted = diagnosis::current();
    try {
        return netext::liveStatus(PreferencesFiles::open().readConnection(manager_.identifier_));
    } catch (const PreferencesError&) {
        // Preferences that cannot be opened hold no configuration this object could show.
        diagnosis::restore(noted);
        return VPNStatus::invalid;
    }
}

void FileVPNConnection::startVPNTunnel() {
    constexpr std::string_view step = "launch the extension";
    if (!manager_.saved_)
        fail(VPNError::configurationInvalid, std::string(step), {}, 0, "the configuration is new");
    const auto files = PreferencesFiles::open();
    const auto lock = lockUnlessHeld(files, *manager_.shared_);
    // What counts is the saved configuration, the one the extension reads, not unsaved changes.
    const auto saved = files.readConfiguration(manager_.identifier_);
    if (saved.status == FileRead::Status::missing) {
        fail(VPNError::configurationStale, std::string(step), {}, 0,
             "the configuration is no longer saved");
    }
    if (!saved.record) {
        fail(VPNError::configurationReadWriteFailed, std::string(step), {}, 0,
             "the saved configuration cannot be read");
    }
    if (!saved.record->enabled)
        fail(VPNError::configurationDisabled, std::string(step), {}, 0, "not enabled");
    // Checked and opened before anything is recorded: a start without an extension this user may
    // run changes nothing.
    const InstalledExtension program = openInstalledExtension();

    const auto previous = files.readConnection(manager_.identifier_);
    if (previous && netext::isRunning(*previous)) {
        if (previous->status != VPNStatus::disconnected)
            return;  // already running
    } else if (previous) {
        // The control socket of an extension that was killed stays behind; it is of no use now.
        removeQuietly(files.sockets(), files.socketName(previous->pid));
    }
    // The state is written before the process may run, so the extension's own report of its
    // start always comes after it and is never overwritten by it.
    launchExtension(program, {manager_.identifier_}, files.root(),
                    [&](const ExtensionProcess& process) {
                        files.writeConnection(manager_.identifier_,
                                              ConnectionRecord{VPNStatus::connecting, process.pid,
                                                               process.startTime, std::nullopt});
                    });
}

void FileVPNConnection::stopVPNTunnel() {
    if (!manager_.saved_)
        return;
    const auto noted = diagnosis::current();
    try {
        const auto files = PreferencesFiles::open();
        const auto lock = lockUnlessHeld(files, *manager_.shared_);
        requestStop(files, manager_.identifier_);
    } catch (const PreferencesError&) {
        // The platform's stop has no result; a connection whose state cannot be read is not ours
        // to stop. The wait for its end shows the outcome.
        diagnosis::restore(noted);
    }
}

std::optional<ConnectionError> FileVPNConnection::lastDisconnectError() {
    const auto record = connectionRecord(manager_.identifier_);
    return record ? record->error : std::nullopt;
}

std::optional<diagnosis::Note> FileVPNConnection::lastDisconnectDiagnosis() {
    const auto record = connectionRecord(manager_.identifier_);
    return record ? record->diagnosis : std::nullopt;
}

std::optional<ExtensionProcess> FileVPNConnection::extensionProcess() {
    const auto record = connectionRecord(manager_.identifier_);
    if (!record)
        return std::nullopt;
    return ExtensionProcess{record->pid, record->startTime};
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
    manager_.shared_->messenger->exchange(std::move(socket), std::move(*request),
                                          std::move(responseHandler));
}

FileProxyManager::FileProxyManager(std::shared_ptr<FilePreferencesShared> shared,
                                   std::string identifier)
    : shared_(std::move(shared)), identifier_(std::move(identifier)) {}

boost::asio::awaitable<void> FileProxyManager::saveToPreferences() {
    if (!protocol_)
        throw PreferencesError(VPNError::configurationInvalid);
    netext::ConfigurationRecord record{identifier_, sequence_, description_, enabled_, protocol_};
    // Checked before anything is written: a value without a stored form changes nothing.
    (void)netext::encodeConfiguration(record);
    const auto files = PreferencesFiles::open();
    const auto lock = co_await acquireUnlessHeld(files, *shared_);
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
    const auto lock = co_await acquireUnlessHeld(files, *shared_);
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
        if (record)
            removeQuietly(files.sockets(), files.socketName(record->pid));
    }
    co_return;
}

FilePreferences::FilePreferences() : shared_(std::make_shared<FilePreferencesShared>()) {}

boost::asio::awaitable<std::shared_ptr<void>> FilePreferences::lockForChanges() {
    if (shared_->held)
        co_return nullptr;
    const auto files = PreferencesFiles::open();
    shared_->held.emplace(co_await PreferencesLock::acquire(files.root()));
    struct Hold {
        explicit Hold(std::shared_ptr<FilePreferencesShared> of) : shared(std::move(of)) {}
        ~Hold() { shared->held.reset(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        std::shared_ptr<FilePreferencesShared> shared;
    };
    co_return std::make_shared<Hold>(shared_);
}

boost::asio::awaitable<std::vector<std::shared_ptr<TransparentProxyManager>>>
FilePreferences::loadAllFromPreferences() {
    const auto records = PreferencesFiles::open().listConfigurations();
    std::vector<std::shared_ptr<TransparentProxyManager>> managers;
    managers.reserve(records.size());
    for (const auto& record : records) {
        auto manager = std::make_shared<FileProxyManager>(shared_, record.identifier);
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
    return std::make_shared<FileProxyManager>(shared_, netext::newIdentifier());
}

}  // namespace kestrova
