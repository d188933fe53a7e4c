#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/StartParameters.hpp"
#include "base/Uuid.hpp"
#include "ipc/IPCConnection.hpp"
#include "platform/extension/ProxyProvider.hpp"
#include "provider/FlowRegistry.hpp"
#include "provider/InterceptScope.hpp"
#include "provider/ProcessCache.hpp"

namespace kestrova {

// The extension's provider: one capture session at a time, started from the stored
// configuration, held by its control connection to the capture engine, and ended by a stop, a
// permitted quiesce request or the control connection's failure. While the engine has switched
// interception on, offered flows are attributed to their process and handed to a FlowSession each.
//
// Must be owned by a std::shared_ptr: the control task and the flows' tasks keep it alive.
// Every entry point may be called from any thread at the same time.
//
// Locks: lock_ guards every field below it except processes_. It may be held while a registry's
// lock is taken, never the reverse, and it is never held while waiting for the network, the
// engine or a flow.
class TransparentProxyProvider final
    : public ProxyProvider,
      public std::enable_shared_from_this<TransparentProxyProvider> {
  public:
    TransparentProxyProvider();
    // Resolves audit tokens through `resolver` instead of the process table: for tests that need
    // flows of processes no test can own (process 0, process 1).
    explicit TransparentProxyProvider(ProcessCache::Resolver resolver);
    // Closes whatever session is left: its flows and its control connection.
    ~TransparentProxyProvider() override;

    // Reads and checks the stored configuration, checks the engine's signature, connects the
    // control connection and applies the network rule; then the control task runs on its own.
    // Throws IPCError::unauthorized, IPCError::invalidFrame, RequestError, the JSON library's
    // error, or IPCError::disconnected when connecting or applying the settings failed. The
    // options are not read.
    boost::asio::awaitable<void> startProxy(
        std::optional<PropertyList::Dictionary> options) override;
    // Ends whatever session exists; never cancels the proxy. The reason is not read.
    boost::asio::awaitable<void> stopProxy(ProviderStopReason reason) override;
    // A quiesce request that names the current session and its capability ends the session and
    // is answered with ProviderMessage::successReply; anything else is answered with none. A
    // missing completion is not called.
    void handleAppMessage(Bytes message, AppMessageCompletion completion) override;
    // True when the flow was taken: interception is on, its process is known and neither the
    // engine nor process 0 or 1, and the session has room for it.
    bool handleNewFlow(std::shared_ptr<AppProxyFlow> flow) override;

    // Makes (parameters, connection, generation) the current session, with a fresh closed-off
    // scope and an empty registry; the previous session's flows and control connection are
    // closed after the lock is released.
    void setSession(StartParameters parameters, std::shared_ptr<IPCConnection> connection,
                    Uuid generation);
    // The engine's actions for the session of (session, generation); ignored for any other
    // session and after a quiesce. An empty list quiesces. Throws IPCError::invalidFrame for a
    // list the scope refuses (the scope is closed by then).
    void apply(const std::vector<std::string>& actions, const Uuid& session,
               const Uuid& generation);
    // Ends the current session when it matches the given session and generation (none matches
    // any): true when it did. The flows and the control connection are closed after the lock
    // is released.
    bool endSession(std::optional<Uuid> session, std::optional<Uuid> generation);

  private:
    static boost::asio::awaitable<void> controlTask(
        std::shared_ptr<TransparentProxyProvider> provider,
        std::shared_ptr<IPCConnection> connection, StartParameters parameters, Uuid generation);

    std::mutex lock_;
    ProcessCache processes_;
    std::optional<StartParameters> parameters_;
    std::optional<InterceptScope> scope_;
    std::shared_ptr<IPCConnection> control_;
    std::optional<Uuid> generation_;
    std::shared_ptr<FlowRegistry> registry_;  // never null
    bool quiesced_ = true;
};

}  // namespace kestrova
