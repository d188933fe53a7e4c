#include "provider/FlowSession.hpp"

#include <malloc.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/Errors.hpp"
#include "ipc/IPCRole.hpp"
#include "ipc/Limits.hpp"
#include "platform/Limits.hpp"
#include "provider/Limits.hpp"

namespace kestrova {

namespace asio = boost::asio;

namespace {

// Sessions alive in the whole process, the most alive at once since memory last went back, and
// how many have begun (so that a wait for quiet can tell whether any began meanwhile).
std::atomic<std::int64_t> liveSessions{0};
std::atomic<std::int64_t> peakSessions{0};
std::atomic<std::uint64_t> begunSessions{0};

// From this many sessions at once, their end gives their memory back.
constexpr std::int64_t burstSessions = 16;

// How long the extension stays without a session before that: a trim walks the allocator's free
// memory under its lock, which batches of flows one right after another must not pay for each time.
constexpr auto quietBeforeTrim = std::chrono::milliseconds(100);

void sessionBegan() {
    begunSessions.fetch_add(1);
    const std::int64_t live = liveSessions.fetch_add(1) + 1;
    std::int64_t peak = peakSessions.load();
    while (peak < live && !peakSessions.compare_exchange_weak(peak, live)) {
    }
}

// The last session of a burst ended: once the extension has stayed without a session for a
// moment, the memory the burst took goes back to the system (the allocator keeps freed pages
// otherwise), so that an idle extension holds about what it held before.
// A session that begins meanwhile puts it off until the next time none is left. Flows one at a
// time never pay for the trim.
void sessionEnded(const asio::any_io_executor& executor) {
    if (liveSessions.fetch_sub(1) != 1 || peakSessions.load() < burstSessions)
        return;
    const std::uint64_t begun = begunSessions.load();
    auto timer = std::make_shared<asio::steady_timer>(executor, quietBeforeTrim);
    timer->async_wait([timer, begun](const boost::system::error_code& error) {
        if (error || liveSessions.load() != 0 || begunSessions.load() != begun)
            return;
        if (peakSessions.exchange(0) >= burstSessions)
            ::malloc_trim(0);
    });
}

// One strand carries the whole session: the flow's own when it has one, so that the flow's
// sockets, the connection and both directions complete on one thread, inline, one after another.
asio::any_io_executor strandFor(const std::shared_ptr<AppProxyFlow>& flow,
                                asio::any_io_executor executor) {
    if (auto strand = flow ? flow->strand() : std::nullopt)
        return *strand;
    return asio::make_strand(std::move(executor));
}

ZuzovidevIpc_TunnelInfo tunnelInfo(const FlowProcess& process) {
    ZuzovidevIpc_TunnelInfo info;
    // Set even when 0: the engine tells "process 0" from "no process".
    info.set_pid(process.pid);
    if (process.path)
        info.set_process_name(*process.path);
    return info;
}

ZuzovidevIpc_Address addressOf(const Endpoint& endpoint) {
    const HostEndpoint* host = hostEndpoint(endpoint);
    if (host == nullptr)
        throw IPCError::invalidFrame;
    return FlowSession::address(*host);
}

}  // namespace

std::shared_ptr<FlowSession> FlowSession::create(Executor executor,
                                                 std::shared_ptr<AppProxyFlow> flow,
                                                 std::string socket,
                                                 std::function<void()> onClose) {
    return std::shared_ptr<FlowSession>(new FlowSession(std::move(executor), std::move(flow),
                                                        std::move(socket), std::move(onClose)));
}

FlowSession::FlowSession(Executor executor, std::shared_ptr<AppProxyFlow> flow, std::string socket,
                         std::function<void()> onClose)
    : executor_(strandFor(flow, std::move(executor))),
      flow_(std::move(flow)),
      channel_(IPCConnection::create(executor_, std::move(socket))),
      onClose_(std::move(onClose)) {
    sessionBegan();
}

FlowSession::~FlowSession() {
    sessionEnded(executor_);
}

bool FlowSession::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

void FlowSession::close() noexcept {
    tearDown(true);
}

void FlowSession::drop() noexcept {
    tearDown(false);
}

void FlowSession::tearDown(bool touchFlow) noexcept {
    bool clean = false;
    {
        std::lock_guard guard(lock_);
        if (closed_)
            return;
        closed_ = true;
        clean = halves_ == 2;
    }
    // Only the caller that flipped closed_ gets here, so onClose_ is no longer
    // shared. It is released right after it ran: a callback that holds the
    // session must not keep it alive.
    auto onClose = std::move(onClose_);
    channel_->close();
    if (touchFlow) {
        if (clean) {
            flow_->closeRead();
            flow_->closeWrite();
        } else {
            // Cut short: a transfer that ends here must not look complete to the application.
            flow_->closeWithError();
        }
    }
    if (onClose)
        onClose();
}

void FlowSession::start(FlowProcess process, StartParameters parameters) {
    asio::co_spawn(executor_, run(shared_from_this(), std::move(process), std::move(parameters)),
                   asio::detached);
}

asio::awaitable<void> FlowSession::run(std::shared_ptr<FlowSession> session, FlowProcess process,
                                       StartParameters parameters) {
    try {
        // Closed or dropped before the start: the flow is left as it is.
        if (session->isClosed())
            co_return;
        if (co_await session->flow_->open()) {
            session->close();
            co_return;
        }
        const ZuzovidevIpc_NewFlow description = handshake(*session->flow_, process);
        // Closed while the flow opened: nobody wants this connection any more.
        if (session->isClosed())
            co_return;
        co_await session->channel_->connect(parameters.capability, IPCRole::flow);
        // A close that came while connect was finishing may not have reached
        // the connection in time; the engine must not hear of the flow then.
        if (session->isClosed())
            co_return;
        const Bytes encoded = encode(description);
        co_await session->channel_->sendFrame(encoded);
        session->forward();
    } catch (...) {
        // A detached task's boundary: the data path ends a failed flow silently, whatever failed.
        session->close();
    }
}

void FlowSession::forward() {
    auto self = shared_from_this();
    if (flow_->asTCP() != nullptr) {
        asio::co_spawn(executor_, outboundTCP(self), asio::detached);
        asio::co_spawn(executor_, inboundTCP(self), asio::detached);
    } else if (flow_->asUDP() != nullptr) {
        asio::co_spawn(executor_, outboundUDP(self), asio::detached);
        asio::co_spawn(executor_, inboundUDP(self), asio::detached);
    } else {
        close();
    }
}

void FlowSession::halfEnded() {
    std::int64_t ended = 0;
    {
        std::lock_guard guard(lock_);
        ended = ++halves_;
    }
    if (ended == 2)
        close();
}

asio::awaitable<void> FlowSession::outboundTCP(std::shared_ptr<FlowSession> self) {
    TCPFlow& flow = *self->flow_->asTCP();
    try {
        for (;;) {
            const TCPReadResult chunk = co_await flow.read();
            if (!chunk)
                throw IPCError::disconnected;
            if (!chunk->data || chunk->data->empty())
                break;
            if (chunk->data->size() > Limits::maxFrame)
                throw IPCError::invalidFrame;
            co_await self->channel_->send(*chunk->data);
        }
        // The engine hears of the application's end after every byte before it.
        co_await self->channel_->shutdownWrite();
    } catch (...) {
        // A detached task's boundary: the data path ends a failed flow silently, whatever failed.
        self->close();
        co_return;
    }
    self->halfEnded();
}

asio::awaitable<void> FlowSession::inboundTCP(std::shared_ptr<FlowSession> self) {
    TCPFlow& flow = *self->flow_->asTCP();
    try {
        for (;;) {
            std::optional<Bytes> chunk = co_await self->channel_->receiveSome();
            if (!chunk)
                break;
            if (co_await flow.write(std::move(*chunk)))
                throw IPCError::disconnected;
        }
    } catch (...) {
        // A detached task's boundary: the data path ends a failed flow silently, whatever failed.
        self->close();
        co_return;
    }
    // The application sees the end of the engine's stream and may still send.
    flow.closeWrite();
    self->halfEnded();
}

asio::awaitable<void> FlowSession::outboundUDP(std::shared_ptr<FlowSession> self) {
    UDPFlow& flow = *self->flow_->asUDP();
    try {
        for (;;) {
            UDPReadResult batch = co_await flow.readDatagrams();
            if (!batch || !batch->datagrams || !batch->endpoints) {
                throw IPCError::disconnected;
            }
            const std::vector<Bytes>& datagrams = *batch->datagrams;
            const std::vector<Endpoint>& endpoints = *batch->endpoints;
            if (datagrams.size() > Limits::datagramsPerRead ||
                datagrams.size() != endpoints.size()) {
                throw IPCError::invalidFrame;
            }
            if (datagrams.empty())
                break;
            for (std::size_t i = 0; i < datagrams.size(); ++i) {
                if (datagrams[i].size() >= Limits::datagramLimit)
                    throw IPCError::invalidFrame;
                ZuzovidevIpc_UdpPacket packet;
                *packet.mutable_remote_address() = addressOf(endpoints[i]);
                packet.set_data(datagrams[i].data(), datagrams[i].size());
                const Bytes encoded = encode(packet);
                co_await self->channel_->sendFrame(encoded);
            }
        }
        co_await self->channel_->finishWrite();
    } catch (...) {
        // A detached task's boundary: the data path ends a failed flow silently, whatever failed.
        self->close();
        co_return;
    }
    self->halfEnded();
}

asio::awaitable<void> FlowSession::inboundUDP(std::shared_ptr<FlowSession> self) {
    UDPFlow& flow = *self->flow_->asUDP();
    try {
        // No clean end: the engine ends a UDP flow by closing its connection,
        // which fails the receive.
        for (;;) {
            const Bytes payload = co_await self->channel_->receiveFrame();
            const auto packet = decode<ZuzovidevIpc_UdpPacket>(payload);
            if (!packet || !packet->has_remote_address() ||
                packet->data().size() >= Limits::datagramLimit ||
                packet->remote_address().port() > Limits::portMax) {
                throw IPCError::invalidFrame;
            }
            const auto& data = packet->data();
            std::vector<Bytes> datagrams;
            datagrams.emplace_back(data.begin(), data.end());
            std::vector<Endpoint> endpoints;
            endpoints.push_back(endpointWithHostname(
                packet->remote_address().host(), std::to_string(packet->remote_address().port())));
            if (co_await flow.writeDatagrams(std::move(datagrams), std::move(endpoints))) {
                throw IPCError::disconnected;
            }
        }
    } catch (...) {
        // A detached task's boundary: the data path ends a failed flow silently, whatever failed.
        self->close();
    }
}

ZuzovidevIpc_NewFlow FlowSession::handshake(const AppProxyFlow& flow, const FlowProcess& process) {
    ZuzovidevIpc_NewFlow description;
    if (const auto* tcp = dynamic_cast<const TCPFlow*>(&flow)) {
        ZuzovidevIpc_TcpFlow& message = *description.mutable_tcp();
        *message.mutable_remote_address() = addressOf(tcp->remoteEndpoint());
        *message.mutable_tunnel_info() = tunnelInfo(process);
    } else if (const auto* udp = dynamic_cast<const UDPFlow*>(&flow)) {
        const std::optional<Endpoint> local = udp->localEndpoint();
        if (!local)
            throw IPCError::invalidFrame;
        ZuzovidevIpc_UdpFlow& message = *description.mutable_udp();
        *message.mutable_local_address() = addressOf(*local);
        *message.mutable_tunnel_info() = tunnelInfo(process);
    } else {
        throw IPCError::invalidFrame;
    }
    return description;
}

ZuzovidevIpc_Address FlowSession::address(const HostEndpoint& endpoint) {
    // Digits only: from_chars takes no sign, no blank and no prefix for an
    // unsigned type, and must use up the whole text.
    const std::string& text = endpoint.port;
    std::uint32_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        throw IPCError::invalidFrame;
    }
    if (port > Limits::portMax)
        throw IPCError::invalidFrame;
    if (endpoint.hostname.size() > Limits::hostNameMax)
        throw IPCError::invalidFrame;
    ZuzovidevIpc_Address result;
    result.set_host(endpoint.hostname);
    result.set_port(port);
    return result;
}

}  // namespace kestrova
