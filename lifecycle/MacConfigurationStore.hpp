#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/Uuid.hpp"
#include "lifecycle/ConfigurationStore.hpp"
#include "platform/TunnelProviderProtocol.hpp"
#include "platform/preferences/TransparentProxyManager.hpp"

namespace kestrova {

// The configuration store over the machine's network-extension preferences: the transparent-proxy
// managers whose protocol makes them the system's own, the sessions' parameters written into the
// configurations it creates, and the quiesce exchange with a running extension.
//
// Every operation first moves onto the main executor (the io_context given at construction) and
// runs there to its end, so `managers` needs no lock. An operation is not cut short by the
// caller's cancellation: once begun, a save or a quiesce exchange is carried to its end. Errors of
// the preferences (PreferencesError) pass through unchanged; the store's own checks fail with
// LifecycleError values.
//
// The io_context must outlive the store. A reply that arrives after the store has gone is dropped.
class MacConfigurationStore final : public ConfigurationStore {
  public:
    // `preferences` is the platform's preferences (FilePreferences); tests hand in a decorator.
    MacConfigurationStore(boost::asio::io_context& main,
                          std::shared_ptr<TransparentProxyPreferences> preferences);
    // Over the real preferences of this user.
    explicit MacConfigurationStore(boost::asio::io_context& main);
    ~MacConfigurationStore() override;
    MacConfigurationStore(const MacConfigurationStore&) = delete;
    MacConfigurationStore& operator=(const MacConfigurationStore&) = delete;

    // Emits preferencesLoading and, once the platform has answered, preferencesLoaded. Records
    // every owned manager under its id; fails with LifecycleError::inspectionFailed when two carry
    // the same id (the managers recorded before the second stay recorded).
    boost::asio::awaitable<std::vector<Configuration>> load() override;
    // Emits preferencesSaving, preferencesSaved and preferencesReloaded as the steps succeed. The
    // new manager is recorded before it is saved, so it stays recorded after a failed save.
    boost::asio::awaitable<Configuration> create(StartParameters parameters) override;
    // Emits nativeConnecting; returns once the platform accepted the start. The platform's start
    // returns at once and must not wait for the preferences' lock: the lock is taken first
    // (lockForChanges), without blocking the main executor.
    boost::asio::awaitable<void> start(Configuration configuration) override;
    // Succeeds without a message when nothing runs. Otherwise sends the quiesce request and waits
    // at most Limits::appReplyTimeout for a confirming reply; LifecycleError::stopUnverified when
    // none comes.
    boost::asio::awaitable<void> quiesce(Configuration configuration) override;
    // Requests the stop (with the preferences' lock taken first, as for start), disables the
    // configuration and saves it; a failed save throws after the stop request and the disabling
    // have happened.
    boost::asio::awaitable<void> stop(Configuration configuration) override;
    // Reloads the configuration from the preferences and gives its connection's state.
    boost::asio::awaitable<ConnectionState> state(Configuration configuration) override;
    // Deletes the configuration; its record in `managers` goes only after success.
    boost::asio::awaitable<void> remove(Configuration configuration) override;
    // Reloads the configuration: true when its connection is disconnected with the error object
    // of a failed start recorded. Notes that error (and where the extension says it failed) for
    // the diagnostics.
    boost::asio::awaitable<bool> startFailed(Configuration configuration) override;

    // The protocol of a new configuration with this id for this session.
    static TunnelProviderProtocol providerProtocol(const StartParameters& parameters,
                                                   const Uuid& id);

    // The platform's connection status (VPNStatus) as the system sees it; values the platform does
    // not define are unknown.
    static ConnectionState connectionState(int status);

  private:
    // Where replies to provider messages, which arrive on a thread of the platform's, are handed
    // to the main executor. Closed when the store goes, so that a late reply is dropped rather
    // than scheduled onto an executor that may no longer exist.
    struct Mailbox {
        std::mutex lock;
        bool open = true;
        boost::asio::any_io_executor executor;
    };

    boost::asio::awaitable<std::vector<Configuration>> runLoad();
    boost::asio::awaitable<Configuration> runCreate(StartParameters parameters);
    boost::asio::awaitable<void> runStart(Configuration configuration);
    boost::asio::awaitable<void> runQuiesce(Configuration configuration);
    boost::asio::awaitable<void> runStop(Configuration configuration);
    boost::asio::awaitable<ConnectionState> runState(Configuration configuration);
    boost::asio::awaitable<void> runRemove(Configuration configuration);
    boost::asio::awaitable<bool> runStartFailed(Configuration configuration);

    // The recorded manager of a configuration that is the system's own and still owned by its
    // protocol now; LifecycleError::inspectionFailed otherwise.
    std::shared_ptr<TransparentProxyManager> checked(const Configuration& configuration) const;
    // The manager's protocol when the ownership rule makes it the system's own.
    static std::optional<TunnelProviderProtocol> ownedProtocol(
        const TransparentProxyManager& manager);

    boost::asio::io_context& main_;
    std::shared_ptr<TransparentProxyPreferences> preferences_;
    std::shared_ptr<Mailbox> mailbox_;
    std::map<Uuid, std::shared_ptr<TransparentProxyManager>> managers_;
};

}  // namespace kestrova
