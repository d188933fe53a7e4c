#include "provider/TransparentProxyProvider.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "base/Errors.hpp"
#include "ipc/IPCRole.hpp"
#include "lifecycle/ProviderConfiguration.hpp"
#include "platform/Limits.hpp"
#include "provider/EngineIdentity.hpp"
#include "provider/EngineMessages.hpp"
#include "provider/FlowSession.hpp"
#include "provider/ProviderMessage.hpp"

namespace kestrova {
namespace asio = boost::asio;

namespace {

// Every outbound TCP and UDP flow of the machine goes to the provider; it decides per flow.
TransparentProxyNetworkSettings captureSettings() {
    NetworkRule everyOutboundFlow;
    everyOutboundFlow.remoteNetwork = std::nullopt;
    everyOutboundFlow.remotePrefix = 0;
    everyOutboundFlow.localNetwork = std::nullopt;
    everyOutboundFlow.localPrefix = 0;
    everyOutboundFlow.protocol = NetworkRuleProtocol::any;
    everyOutboundFlow.direction = TrafficDirection::outbound;
    return TransparentProxyNetworkSettings{"127.0.0.1", {everyOutboundFlow}};
}

}  // namespace

TransparentProxyProvider::TransparentProxyProvider()
    : registry_(std::make_shared<FlowRegistry>(Limits::flowsPerSession)) {}

TransparentProxyProvider::TransparentProxyProvider(ProcessCache::Resolver resolver)
    : processes_(std::move(resolver)),
      registry_(std::make_shared<FlowRegistry>(Limits::flowsPerSession)) {}

TransparentProxyProvider::~TransparentProxyProvider() {
    // Nobody else can reach the fields any more; the flows' tasks outlive the provider only
    // until these closes reach them.
    registry_->close();
    if (control_)
        control_->close();
}

asio::awaitable<void> TransparentProxyProvider::startProxy(
    std::optional<PropertyList::Dictionary>) {
    // Ownership, the stored entries, the user named by the socket path and the rebuilt start
    // input, exactly as the helper validated it.
    StartParameters parameters = ProviderConfiguration::startParameters(protocolConfiguration());
    EngineIdentity::verify(parameters.enginePID);

    auto connection = IPCConnection::create(executor(), parameters.socket);
    const Uuid generation = Uuid::random();

    bool failed = false;
    try {
        co_await connection->connect(parameters.capability, IPCRole::control);
    } catch (IPCError) {
        failed = true;
    } catch (const boost::system::system_error&) {
        // Asio's error for a start cancelled while it connected.
        failed = true;
    }
    if (!failed) {
        setSession(parameters, connection, generation);
        try {
            co_await setTunnelNetworkSettings(captureSettings());
        } catch (const std::system_error&) {
            failed = true;
        }
    }
    if (failed) {
        connection->close();
        // Ends only the session this start made; a session that was there before a failed
        // connect is left as it was.
        endSession(parameters.session, generation);
        throw IPCError::disconnected;
    }

    asio::co_spawn(
        executor(),
        controlTask(shared_from_this(), std::move(connection), std::move(parameters), generation),
        asio::detached);
}

asio::awaitable<void> TransparentProxyProvider::controlTask(
    std::shared_ptr<TransparentProxyProvider> provider, std::shared_ptr<IPCConnection> connection,
    StartParameters parameters, Uuid generation) {
    try {
        for (;;) {
            // No time-out: an engine that stays silent keeps its session.
            const Bytes frame = co_await connection->receiveFrame();
            const auto message = decode<ZuzovidevIpc_InterceptConf>(frame);
            if (!message)
                throw IPCError::invalidFrame;
            const std::vector<std::string> actions(message->actions().begin(),
                                                   message->actions().end());
            provider->apply(actions, parameters.session, generation);
        }
    } catch (...) {
        // The boundary of a detached task, which has nobody to hand a failure to: whatever ended
        // the control channel, it ends the session below.
    }
    // A session that a stop, a quiesce request or a newer start has ended already is not this
    // task's to end, and its end is no reason to give up the proxy.
    if (provider->endSession(parameters.session, generation))
        provider->cancelProxy();
}

asio::awaitable<void> TransparentProxyProvider::stopProxy(ProviderStopReason) {
    endSession(std::nullopt, std::nullopt);
    co_return;
}

void TransparentProxyProvider::handleAppMessage(Bytes message, AppMessageCompletion completion) {
    std::optional<StartParameters> parameters;
    std::optional<Uuid> generation;
    {
        std::lock_guard guard(lock_);
        parameters = parameters_;
        generation = generation_;
    }
    // The check is pure and works on the copies, so it need not hold the lock that every
    // offered flow takes. endSession ends the session only while it is still the copied one.
    if (ProviderMessage::permitsQuiesce(message, parameters) &&
        endSession(parameters->session, generation)) {
        if (completion) {
            completion(
                Bytes(ProviderMessage::successReply.begin(), ProviderMessage::successReply.end()));
        }
        return;
    }
    if (completion)
        completion(std::nullopt);
}

bool TransparentProxyProvider::handleNewFlow(std::shared_ptr<AppProxyFlow> flow) {
    if (!flow)
        return false;
    // Every offered flow is attributed, whatever the session's state, so that the cache is warm
    // by the time interception is switched on.
    const auto process = processes_.lookup(flow->sourceAuditToken());
    if (!process)
        return false;

    std::shared_ptr<FlowRegistry> registry;
    std::optional<StartParameters> parameters;
    Uuid id;
    {
        std::lock_guard guard(lock_);
        if (quiesced_)
            return false;
        if (!scope_ || !scope_->enabled)
            return false;
        if (process->pid < 2 || process->pid == scope_->enginePID)
            return false;
        if (!parameters_)
            return false;
        const auto reserved = registry_->reserve();
        if (!reserved)
            return false;
        id = *reserved;
        registry = registry_;
        parameters = parameters_;
    }

    // Weak: the registry holds the session through its closer, and the session must not keep
    // a closed registry alive in return.
    const std::weak_ptr<FlowRegistry> kept = registry;
    auto session = FlowSession::create(executor(), flow, parameters->socket, [kept, id] {
        if (const auto registry = kept.lock())
            registry->remove(id);
    });
    if (registry->store(id, [session] { session->close(); })) {
        session->start(*process, std::move(*parameters));
        return true;
    }
    // The registry closed while the session was made: the flow goes back to the system, which
    // carries it from now on, so nothing of ours may reach it.
    session->drop();
    return false;
}

void TransparentProxyProvider::setSession(StartParameters parameters,
                                          std::shared_ptr<IPCConnection> connection,
                                          Uuid generation) {
    std::shared_ptr<FlowRegistry> previousRegistry;
    std::shared_ptr<IPCConnection> previousControl;
    {
        std::lock_guard guard(lock_);
        previousRegistry = registry_;
        previousControl = control_;
        scope_ = InterceptScope{static_cast<std::uint32_t>(parameters.enginePID), false, false};
        parameters_ = std::move(parameters);
        control_ = std::move(connection);
        generation_ = generation;
        registry_ = std::make_shared<FlowRegistry>(Limits::flowsPerSession);
        quiesced_ = false;
    }
    previousRegistry->close();
    if (previousControl)
        previousControl->close();
}

void TransparentProxyProvider::apply(const std::vector<std::string>& actions, const Uuid& session,
                                     const Uuid& generation) {
    std::lock_guard guard(lock_);
    if (!parameters_ || parameters_->session != session || generation_ != generation)
        return;
    if (quiesced_)
        return;
    if (scope_)
        scope_->apply(actions);
    if (actions.empty()) {
        quiesced_ = true;
        // Under the lock, so that no flow is admitted between the quiesce and the close. The
        // registry runs its closers after releasing its own lock, and no closer takes this one.
        registry_->close();
    }
}

bool TransparentProxyProvider::endSession(std::optional<Uuid> session,
                                          std::optional<Uuid> generation) {
    std::shared_ptr<FlowRegistry> registry;
    std::shared_ptr<IPCConnection> control;
    {
        std::lock_guard guard(lock_);
        if (session && (!parameters_ || parameters_->session != *session))
            return false;
        if (generation && (!generation_ || *generation_ != *generation))
            return false;
        quiesced_ = true;
        scope_.reset();
        control = std::move(control_);
        control_.reset();
        parameters_.reset();
        generation_.reset();
        registry = registry_;
    }
    registry->close();
    if (control)
        control->close();
    return true;
}

}  // namespace kestrova
