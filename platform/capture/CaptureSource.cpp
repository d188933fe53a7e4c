#include "platform/capture/CaptureSource.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/Limits.hpp"
#include "platform/SystemCall.hpp"
#include "platform/capture/CaptureRules.hpp"
#include "platform/capture/CaptureTable.hpp"
#include "platform/capture/CapturedUDPFlow.hpp"
#include "platform/capture/DirectPath.hpp"
#include "platform/capture/KernelAttribution.hpp"
#include "platform/capture/PolicyRouting.hpp"
#include "platform/capture/SocketOwner.hpp"
#include "platform/capture/Strands.hpp"
#include "platform/capture/TransparentSockets.hpp"
#include "platform/flow/SocketFlow.hpp"

namespace kestrova::capture {
namespace {

namespace asio = boost::asio;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol, Strand>;
using Datagram = asio::basic_datagram_socket<asio::generic::datagram_protocol, Strand>;

constexpr RoutingSpec routing{captureMark, routingTable, routingPriority};

bool includesOutboundFlows(const TransparentProxyNetworkSettings& settings) {
    for (const auto& rule : settings.includedNetworkRules) {
        if (ruleMatch(rule))
            return true;
    }
    return false;
}

FlowTuple tupleOf(int protocol, const UdpEndpoint& application, const UdpEndpoint& remote) {
    return {protocol, unmapped(application.address()), application.port(),
            unmapped(remote.address()), remote.port()};
}

// The original destination that the kernel attached to a captured datagram.
std::optional<UdpEndpoint> originalDestination(msghdr& message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        const bool v4 = header->cmsg_level == SOL_IP && header->cmsg_type == IP_ORIGDSTADDR;
        const bool v6 = header->cmsg_level == SOL_IPV6 && header->cmsg_type == IPV6_ORIGDSTADDR;
        if (!v4 && !v6)
            continue;
        UdpEndpoint endpoint;
        const std::size_t length = header->cmsg_len - CMSG_LEN(0);
        if (length > endpoint.capacity())
            return std::nullopt;
        std::memcpy(endpoint.data(), CMSG_DATA(header), length);
        endpoint.resize(length);
        return endpoint;
    }
    return std::nullopt;
}

}  // namespace

// What exists while capturing. The listeners live on strands of their own; closing them ends
// their loops.
struct CaptureSource::Running {
    std::unique_ptr<CaptureTable> table;
    std::vector<std::shared_ptr<Acceptor>> acceptors;
    std::vector<std::shared_ptr<Datagram>> receivers;
    std::uint16_t port = 0;
    // The application UDP sockets whose datagrams are being carried, by their address.
    std::map<UdpEndpoint, std::weak_ptr<CapturedUDPFlow>> udpFlows;
};

// The captured UDP flows whose application socket's release the kernel reports, by the socket's
// cookie. Apart from the source, so that the kernel's release thread never owns the source (and
// through it the programs whose thread it is).
struct CaptureSource::ReleaseWatch {
    std::mutex lock;
    std::map<std::uint64_t, std::weak_ptr<CapturedUDPFlow>> flows;

    void released(std::uint64_t cookie) {
        std::shared_ptr<CapturedUDPFlow> flow;
        {
            std::lock_guard guard(lock);
            const auto found = flows.find(cookie);
            if (found == flows.end())
                return;
            flow = found->second.lock();
            flows.erase(found);
        }
        if (flow)
            flow->applicationReleased();
    }
};

std::shared_ptr<CaptureSource> CaptureSource::create(asio::any_io_executor executor, Offer offer) {
    return std::shared_ptr<CaptureSource>(new CaptureSource(std::move(executor), std::move(offer)));
}

CaptureSource::CaptureSource(asio::any_io_executor executor, Offer offer)
    : executor_(std::move(executor)),
      offer_(std::move(offer)),
      attribution_(std::make_shared<SocketAttribution>()),
      releases_(std::make_shared<ReleaseWatch>()) {}

CaptureSource::~CaptureSource() {
    stop();
}

bool CaptureSource::capturing() const {
    std::lock_guard guard(mutex_);
    return running_ != nullptr;
}

std::optional<CaptureSource::AttributionMode> CaptureSource::attributionMode() const {
    std::lock_guard guard(mutex_);
    return mode_;
}

std::shared_ptr<KernelAttribution> CaptureSource::kernel() const {
    std::lock_guard guard(mutex_);
    return kernel_;
}

void CaptureSource::exclude(std::optional<pid_t> pid) {
    std::shared_ptr<KernelAttribution> kernel;
    {
        std::lock_guard guard(mutex_);
        excluded_ = pid;
        kernel = kernel_;
    }
    if (!kernel)
        return;
    try {
        kernel->exclude(pid);
    } catch (const std::system_error&) {
        // The kernel leaves the process's flows to the capture, and the provider declines them.
    }
}

// Under the lock, once: the kernel's programs where they load, so that flows are recorded from
// before the first one is captured; /proc where they cannot be.
void CaptureSource::chooseAttribution() {
    if (mode_)
        return;
    try {
        auto kernel = KernelAttribution::load();
        kernel->onRelease(
            [releases = releases_](std::uint64_t cookie) { releases->released(cookie); });
        try {
            kernel->exclude(excluded_);
        } catch (const std::system_error&) {
        }
        kernel_ = std::move(kernel);
        mode_ = AttributionMode::kernel;
    } catch (const std::system_error&) {
        kernel_.reset();
        mode_ = AttributionMode::procfs;
    }
}

void CaptureSource::apply(const std::optional<TransparentProxyNetworkSettings>& settings) {
    if (!settings || !includesOutboundFlows(*settings)) {
        stop();
        return;
    }
    std::lock_guard guard(mutex_);
    if (running_) {
        running_->table->install(captureRuleset(*settings, running_->port));
        return;
    }
    chooseAttribution();
    auto running = std::make_unique<Running>();
    Listeners listeners = openListeners();
    running->port = listeners.port;
    // The table first: it is also the guard against a second capturing process, which must not
    // get as far as touching the routing the first one relies on.
    running->table = std::make_unique<CaptureTable>();
    running->table->install(captureRuleset(*settings, listeners.port));
    try {
        installPolicyRouting(routing);
    } catch (...) {
        // Whatever failed, the table goes with it; the failure goes on as it is.
        running->table->remove();
        throw;
    }
    auto self = shared_from_this();
    for (UniqueFd* fd : {&listeners.tcp4, &listeners.tcp6}) {
        const int family = fd == &listeners.tcp4 ? AF_INET : AF_INET6;
        auto acceptor = std::make_shared<Acceptor>(asio::make_strand(executor_));
        acceptor->assign(asio::generic::stream_protocol(family, IPPROTO_TCP), fd->release());
        running->acceptors.push_back(acceptor);
    }
    for (UniqueFd* fd : {&listeners.udp4, &listeners.udp6}) {
        const int family = fd == &listeners.udp4 ? AF_INET : AF_INET6;
        auto receiver = std::make_shared<Datagram>(asio::make_strand(executor_));
        receiver->assign(asio::generic::datagram_protocol(family, IPPROTO_UDP), fd->release());
        running->receivers.push_back(receiver);
    }
    for (const auto& acceptor : running->acceptors) {
        asio::co_spawn(
            acceptor->get_executor(),
            [self, acceptor]() -> OnStrand<void> {
                for (;;) {
                    auto [error] = co_await acceptor->async_wait(Acceptor::wait_read, onStrand);
                    if (error)
                        co_return;
                    self->acceptTCP(acceptor->native_handle());
                }
            },
            asio::detached);
    }
    for (const auto& receiver : running->receivers) {
        asio::co_spawn(
            receiver->get_executor(),
            [self, receiver]() -> OnStrand<void> {
                for (;;) {
                    auto [error] = co_await receiver->async_wait(Datagram::wait_read, onStrand);
                    if (error)
                        co_return;
                    self->receiveUDP(receiver->native_handle());
                }
            },
            asio::detached);
    }
    running_ = std::move(running);
}

void CaptureSource::stop() noexcept {
    std::unique_ptr<Running> running;
    {
        std::lock_guard guard(mutex_);
        running = std::move(running_);
    }
    if (!running)
        return;
    // New flows go direct from the moment the table is gone.
    running->table->remove();
    removePolicyRouting(routing);
    for (const auto& acceptor : running->acceptors) {
        asio::post(acceptor->get_executor(), [acceptor] {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        });
    }
    for (const auto& receiver : running->receivers) {
        asio::post(receiver->get_executor(), [receiver] {
            boost::system::error_code ignored;
            receiver->close(ignored);
        });
    }
}

// On the listener's strand: every connection that is waiting, each offered on the pool, where
// its attribution may take a while.
void CaptureSource::acceptTCP(int listener) {
    for (;;) {
        const int fd = retryOnInterrupt(
            [&] { return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); });
        if (fd < 0) {
            // A connection given up before it was taken leaves the others waiting.
            if (errno == ECONNABORTED)
                continue;
            return;
        }
        // Armed from the start, so that the application sees a reset, not a clean end, if this
        // process dies with the flow in flight; an orderly end disarms it.
        resetOnClose(fd, true);
        asio::post(executor_, [self = shared_from_this(), fd] { self->offerTCP(fd); });
    }
}

void CaptureSource::offerTCP(int accepted) {
    UniqueFd fd(accepted);
    const auto destination = localAddress(fd.get());
    const auto application = peerAddress(fd.get());
    if (!destination || !application)
        return;  // reset: the connection is already gone
    const auto token =
        attribution_->auditToken(tupleOf(IPPROTO_TCP, *application, *destination), kernel().get());
    // A second descriptor for the same connection, in case the provider leaves the flow: the flow
    // object owns the first and closes it when it goes, which does not end the connection.
    UniqueFd spare(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!spare)
        return;
    if (token) {
        std::shared_ptr<AppProxyFlow> flow;
        try {
            flow = SocketTCPFlow::create(executor_, std::move(fd),
                                         {hostEndpointOf(*destination), token});
        } catch (const std::exception&) {
        }
        if (flow && offer_(flow))
            return;
    }
    fd.close();
    if (!enterDirect())
        return;  // the spare closes with a reset
    const TcpEndpoint target(unmapped(destination->address()), destination->port());
    std::weak_ptr<CaptureSource> weak = weak_from_this();
    carryTCPDirectly(executor_, std::move(spare), target, [weak] {
        if (const auto self = weak.lock())
            self->leaveDirect();
    });
}

bool CaptureSource::enterDirect() {
    std::lock_guard guard(mutex_);
    if (direct_ >= directFlowsMax)
        return false;
    ++direct_;
    return true;
}

void CaptureSource::leaveDirect() {
    std::lock_guard guard(mutex_);
    if (direct_ > 0)
        --direct_;
}

// On the listener's strand: every datagram that is waiting goes to the flow of its application
// socket, a new flow for a socket not seen before.
void CaptureSource::receiveUDP(int listener) {
    thread_local std::array<std::uint8_t, Limits::datagramLimit> buffer;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(sockaddr_in6)) * 2> control;
    for (;;) {
        UdpEndpoint source;
        iovec vector{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = source.data();
        message.msg_namelen = static_cast<socklen_t>(source.capacity());
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t count = retryOnInterrupt([&] {
            return ::recvmsg(listener, &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        });
        if (count < 0)
            return;
        if (static_cast<std::size_t>(count) > buffer.size() || (message.msg_flags & MSG_CTRUNC))
            continue;  // no flow carries a datagram that long
        source.resize(message.msg_namelen);
        const auto destination = originalDestination(message);
        if (!destination)
            continue;
        Bytes datagram(buffer.begin(), buffer.begin() + count);

        std::shared_ptr<CapturedUDPFlow> flow;
        {
            std::lock_guard guard(mutex_);
            if (!running_)
                return;
            auto& flows = running_->udpFlows;
            if (const auto found = flows.find(source); found != flows.end())
                flow = found->second.lock();
            if (!flow) {
                if (flows.size() >= udpFlowsMax)
                    continue;
                const FlowTuple tuple = tupleOf(IPPROTO_UDP, source, *destination);
                auto cookie = std::make_shared<std::atomic<std::uint64_t>>(0);
                CapturedUDPFlow::Options options;
                options.application = source;
                if (!kernel_)
                    options.idleLimit = udpIdleLimit;
                options.alive = [tuple, cookie] {
                    const auto socket = findSocket(tuple);
                    return socket && (cookie->load() == 0 || socket->cookie == cookie->load());
                };
                std::weak_ptr<CaptureSource> weak = weak_from_this();
                options.onReleased = [weak, source, cookie] {
                    if (const auto self = weak.lock()) {
                        self->stopWatching(cookie->load());
                        std::lock_guard guard(self->mutex_);
                        if (self->running_) {
                            const auto found = self->running_->udpFlows.find(source);
                            if (found != self->running_->udpFlows.end() &&
                                found->second.expired()) {
                                self->running_->udpFlows.erase(found);
                            }
                        }
                    }
                };
                flow = CapturedUDPFlow::create(executor_, std::move(options));
                flows[source] = flow;
                asio::post(executor_, [self = shared_from_this(), flow, tuple, cookie] {
                    // The socket as it is now: a later socket on the same address is another.
                    const auto socket = findSocket(tuple);
                    if (socket)
                        cookie->store(socket->cookie);
                    self->offerUDP(flow, tuple, socket);
                });
            }
        }
        flow->deliver(std::move(datagram), *destination);
    }
}

void CaptureSource::offerUDP(std::shared_ptr<CapturedUDPFlow> flow, const FlowTuple& tuple,
                             const std::optional<SocketIdentity>& socket) {
    const auto kernel = this->kernel();
    std::optional<Bytes> token;
    if (socket) {
        token = attribution_->auditToken(*socket, kernel.get());
        if (kernel) {
            watchRelease(kernel, flow, socket->cookie);
            // Released before it was watched: nothing would report it.
            const auto now = findSocket(tuple);
            if (!now || now->cookie != socket->cookie)
                flow->applicationReleased();
        }
    }
    const bool known = token.has_value();
    flow->setAuditToken(std::move(token));
    if (known && offer_(flow))
        return;
    if (!enterDirect()) {
        flow->closeWithError();
        return;
    }
    std::weak_ptr<CaptureSource> weak = weak_from_this();
    carryUDPDirectly(executor_, std::move(flow), [weak] {
        if (const auto self = weak.lock())
            self->leaveDirect();
    });
}

void CaptureSource::watchRelease(const std::shared_ptr<KernelAttribution>& kernel,
                                 const std::shared_ptr<CapturedUDPFlow>& flow,
                                 std::uint64_t cookie) {
    {
        std::lock_guard guard(releases_->lock);
        releases_->flows[cookie] = flow;
    }
    // Too many watched at once: the flow's periodic look for its socket still ends it.
    if (!kernel->watchRelease(cookie)) {
        std::lock_guard guard(releases_->lock);
        releases_->flows.erase(cookie);
    }
}

void CaptureSource::stopWatching(std::uint64_t cookie) {
    if (cookie == 0)
        return;
    {
        std::lock_guard guard(releases_->lock);
        releases_->flows.erase(cookie);
    }
    if (const auto kernel = this->kernel())
        kernel->unwatchRelease(cookie);
}

}  // namespace kestrova::capture
