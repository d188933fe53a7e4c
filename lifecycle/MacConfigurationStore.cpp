#include "lifecycle/MacConfigurationStore.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "lifecycle/Limits.hpp"
#include "lifecycle/ProviderConfiguration.hpp"
#include "lifecycle/ProviderReply.hpp"
#include "lifecycle/StartupPhase.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/preferences/FilePreferences.hpp"

namespace kestrova {

namespace asio = boost::asio;

namespace {

// The operation runs on the main executor as a task of its own whose cancellation is not linked
// to the caller's: a caller that gives up must not leave a save or an exchange half done (the
// lifecycle carries a stop it has begun to its end and relies on that).
template <typename T>
asio::awaitable<T> onMain(asio::io_context& main, asio::awaitable<T> operation) {
    return asio::co_spawn(
        main, std::move(operation),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

Configuration configurationOf(const Uuid& id, const Uuid& session, int status) {
    return Configuration{id, std::string(CaptureIdentity::owner),
                         std::string(CaptureIdentity::provider), session,
                         MacConfigurationStore::connectionState(status)};
}

std::string quiesceRequest(const Uuid& session, const std::string& capability) {
    nlohmann::json request = nlohmann::json::object();
    request["protocolVersion"] = CaptureIdentity::protocolVersion;
    request["operation"] = "quiesce";
    request["session"] = session.lowercase();
    request["capability"] = capability;
    // Compact; throws the JSON library's error for a capability that is not UTF-8.
    return request.dump();
}

}  // namespace

MacConfigurationStore::MacConfigurationStore(
    asio::io_context& main, std::shared_ptr<TransparentProxyPreferences> preferences)
    : main_(main), preferences_(std::move(preferences)), mailbox_(std::make_shared<Mailbox>()) {
    mailbox_->executor = main_.get_executor();
}

MacConfigurationStore::MacConfigurationStore(asio::io_context& main)
    : MacConfigurationStore(main, std::make_shared<FilePreferences>()) {}

MacConfigurationStore::~MacConfigurationStore() {
    std::lock_guard guard(mailbox_->lock);
    mailbox_->open = false;
}

ConnectionState MacConfigurationStore::connectionState(int status) {
    switch (status) {
        case VPNStatus::invalid:
        case VPNStatus::disconnected:
            return ConnectionState::disconnected;
        case VPNStatus::connecting:
        case VPNStatus::reasserting:
            return ConnectionState::connecting;
        case VPNStatus::connected:
            return ConnectionState::connected;
        case VPNStatus::disconnecting:
            return ConnectionState::disconnecting;
        default:
            return ConnectionState::unknown;
    }
}

TunnelProviderProtocol MacConfigurationStore::providerProtocol(const StartParameters& parameters,
                                                               const Uuid& id) {
    return ProviderConfiguration::providerProtocol(parameters, id);
}

std::optional<TunnelProviderProtocol> MacConfigurationStore::ownedProtocol(
    const TransparentProxyManager& manager) {
    const auto configuration = manager.protocolConfiguration();
    if (!configuration)
        return std::nullopt;
    const auto* protocol = ProviderConfiguration::ownedProtocol(*configuration);
    if (protocol == nullptr)
        return std::nullopt;
    return *protocol;
}

std::shared_ptr<TransparentProxyManager> MacConfigurationStore::checked(
    const Configuration& configuration) const {
    if (configuration.owner != CaptureIdentity::owner ||
        configuration.provider != CaptureIdentity::provider) {
        throw LifecycleError::inspectionFailed;
    }
    const auto found = managers_.find(configuration.id);
    if (found == managers_.end())
        throw LifecycleError::inspectionFailed;
    // Someone may have rewritten the configuration since it was listed; a manager that is no
    // longer the system's own is never touched.
    if (!ownedProtocol(*found->second))
        throw LifecycleError::inspectionFailed;
    return found->second;
}

asio::awaitable<std::vector<Configuration>> MacConfigurationStore::load() {
    return onMain(main_, runLoad());
}

asio::awaitable<Configuration> MacConfigurationStore::create(StartParameters parameters) {
    return onMain(main_, runCreate(std::move(parameters)));
}

asio::awaitable<void> MacConfigurationStore::start(Configuration configuration) {
    return onMain(main_, runStart(std::move(configuration)));
}

asio::awaitable<void> MacConfigurationStore::quiesce(Configuration configuration) {
    return onMain(main_, runQuiesce(std::move(configuration)));
}

asio::awaitable<void> MacConfigurationStore::stop(Configuration configuration) {
    return onMain(main_, runStop(std::move(configuration)));
}

asio::awaitable<ConnectionState> MacConfigurationStore::state(Configuration configuration) {
    return onMain(main_, runState(std::move(configuration)));
}

asio::awaitable<void> MacConfigurationStore::remove(Configuration configuration) {
    return onMain(main_, runRemove(std::move(configuration)));
}

asio::awaitable<bool> MacConfigurationStore::startFailed(Configuration configuration) {
    return onMain(main_, runStartFailed(std::move(configuration)));
}

asio::awaitable<std::vector<Configuration>> MacConfigurationStore::runLoad() {
    emit(StartupPhase::preferencesLoading);
    const auto listed = co_await preferences_->loadAllFromPreferences();
    emit(StartupPhase::preferencesLoaded);

    std::vector<Configuration> result;
    for (const auto& manager : listed) {
        const auto protocol = ownedProtocol(*manager);
        if (!protocol)
            continue;
        // Without a readable id the configuration still has to be listed, so that it can be
        // stopped and removed; a fresh id each time keeps it from colliding with any other.
        const Uuid id = ProviderConfiguration::configurationId(*protocol).value_or(Uuid::random());
        const Uuid session = ProviderConfiguration::sessionId(*protocol).value_or(Uuid::random());
        for (const auto& earlier : result) {
            // Two managers under one id could not be told apart by any later operation.
            if (earlier.id == id)
                throw LifecycleError::inspectionFailed;
        }
        managers_[id] = manager;
        result.push_back(configurationOf(id, session, manager->connection().status()));
    }
    co_return result;
}

asio::awaitable<Configuration> MacConfigurationStore::runCreate(StartParameters parameters) {
    const Uuid id = Uuid::random();
    auto manager = preferences_->make();
    manager->setProtocolConfiguration(ProtocolConfiguration(providerProtocol(parameters, id)));
    manager->setLocalizedDescription(std::string(ProviderConfiguration::localizedDescription));
    manager->setEnabled(true);
    // Recorded before the save: a configuration whose save failed half-way may still be in the
    // preferences, and this run must be able to reach it.
    managers_[id] = manager;

    emit(StartupPhase::preferencesSaving);
    co_await manager->saveToPreferences();
    emit(StartupPhase::preferencesSaved);
    co_await manager->loadFromPreferences();
    emit(StartupPhase::preferencesReloaded);
    co_return configurationOf(id, parameters.session, manager->connection().status());
}

asio::awaitable<void> MacConfigurationStore::runStart(Configuration configuration) {
    const auto manager = checked(configuration);
    emit(StartupPhase::nativeConnecting);
    const auto hold = co_await preferences_->lockForChanges();
    manager->connection().startVPNTunnel();
}

asio::awaitable<void> MacConfigurationStore::runQuiesce(Configuration configuration) {
    const auto manager = checked(configuration);
    auto& connection = manager->connection();
    const int status = connection.status();
    if (status == VPNStatus::invalid || status == VPNStatus::disconnected)
        co_return;  // nothing runs that could take flows

    if (!connection.isTunnelProviderSession())
        throw LifecycleError::stopUnverified;
    const auto protocol = ownedProtocol(*manager);
    if (!protocol)
        throw LifecycleError::stopUnverified;
    // Read back from the stored configuration, so that a run that never saw the start input can
    // still prove itself to the extension.
    const auto found =
        protocol->providerConfiguration->find(ProviderConfiguration::Key::capability);
    if (found == protocol->providerConfiguration->end() || found->second.asText() == nullptr)
        throw LifecycleError::stopUnverified;
    Bytes request = bytesOf(quiesceRequest(configuration.session, *found->second.asText()));

    // The time-out belongs to this frame: when the exchange has been decided and the frame ends,
    // its wait is cancelled rather than left to keep the main executor busy for the rest of the
    // 2.0 s, and the cancelled wait's complete() then does nothing.
    asio::steady_timer timeout(main_);
    const auto exchange = [](auto handler, VPNConnection* connection, Bytes request,
                             std::shared_ptr<Mailbox> mailbox, asio::steady_timer* timeout) {
        const auto reply = std::make_shared<ProviderReply>(
            mailbox->executor, ProviderReply::Completion(std::move(handler)));
        try {
            // The platform calls back on a thread of its own; the reply is decided only on the
            // main executor, where the time-out decides too.
            connection->sendProviderMessage(
                std::move(request), [mailbox, reply](std::optional<Bytes> bytes) {
                    std::lock_guard guard(mailbox->lock);
                    if (!mailbox->open)
                        return;
                    asio::post(mailbox->executor, [reply, bytes = std::move(bytes)]() mutable {
                        reply->complete(std::move(bytes));
                    });
                });
        } catch (const std::system_error&) {
            // Why the message could not be sent (PreferencesError, or the platform's own error)
            // does not matter: the stop stays unverified.
            reply->complete(std::nullopt);
        }
        timeout->expires_after(
            std::chrono::duration_cast<asio::steady_timer::duration>(Limits::appReplyTimeout));
        // Also a sleep cut short decides the exchange, unless the reply already has.
        timeout->async_wait(
            [reply](const boost::system::error_code&) { reply->complete(std::nullopt); });
    };

    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        exchange, asio::use_awaitable, &connection, std::move(request), mailbox_, &timeout);
}

asio::awaitable<void> MacConfigurationStore::runStop(Configuration configuration) {
    const auto manager = checked(configuration);
    {
        const auto hold = co_await preferences_->lockForChanges();
        manager->connection().stopVPNTunnel();
    }
    manager->setEnabled(false);
    co_await manager->saveToPreferences();
}

asio::awaitable<ConnectionState> MacConfigurationStore::runState(Configuration configuration) {
    const auto manager = checked(configuration);
    co_await manager->loadFromPreferences();
    // The reload may show that someone else has taken the configuration over meanwhile.
    const auto reloaded = checked(configuration);
    co_return connectionState(reloaded->connection().status());
}

asio::awaitable<bool> MacConfigurationStore::runStartFailed(Configuration configuration) {
    const auto manager = checked(configuration);
    co_await manager->loadFromPreferences();
    auto& connection = checked(configuration)->connection();
    if (connectionState(connection.status()) != ConnectionState::disconnected)
        co_return false;
    const auto error = connection.lastDisconnectError();
    if (!error)
        co_return false;
    if (diagnosis::enabled()) {
        const auto where = connection.lastDisconnectDiagnosis();
        diagnosis::note({"the extension's start",
                         diagnosis::errorName(*error),
                         0,
                         {},
                         where ? "the extension noted: " + diagnosis::describe(*where) : ""});
    }
    co_return true;
}

asio::awaitable<void> MacConfigurationStore::runRemove(Configuration configuration) {
    const auto manager = checked(configuration);
    co_await manager->removeFromPreferences();
    managers_.erase(configuration.id);
}

}  // namespace kestrova
