#include "platform/capture/CapturedUDPFlow.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/Limits.hpp"
#include "platform/SystemCall.hpp"
#include "platform/capture/Strands.hpp"

namespace kestrova::capture {
namespace {

namespace asio = boost::asio;

// How often the flow asks whether the application's socket is still there.
constexpr auto watchInterval = std::chrono::seconds(2);

std::error_code code(std::errc value) {
    return std::make_error_code(value);
}

UDPReadResult endOfDatagrams() {
    return UDPBatch{std::vector<Bytes>{}, std::vector<Endpoint>{}};
}

// The remote endpoint in the application's family: a flow of an IPv4 socket (or of an IPv6
// socket talking to IPv4-mapped addresses, which the kernel shows as IPv4) answers from IPv4.
std::optional<UdpEndpoint> inFamilyOf(const UdpEndpoint& remote, const UdpEndpoint& application) {
    const auto address = unmapped(remote.address());
    if (address.is_v4() != application.address().is_v4())
        return std::nullopt;
    return UdpEndpoint(address, remote.port());
}

}  // namespace

std::shared_ptr<CapturedUDPFlow> CapturedUDPFlow::create(asio::any_io_executor executor,
                                                         Options options) {
    std::shared_ptr<CapturedUDPFlow> flow(
        new CapturedUDPFlow(std::move(executor), std::move(options)));
    if (flow->options_.alive || flow->options_.idleLimit)
        asio::co_spawn(flow->strand_, watchApplication(flow), asio::detached);
    return flow;
}

CapturedUDPFlow::CapturedUDPFlow(asio::any_io_executor executor, Options options)
    : strand_(asio::make_strand(std::move(executor))),
      options_(std::move(options)),
      wake_(strand_),
      watch_(strand_),
      lastDatagram_(std::chrono::steady_clock::now()) {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
}

CapturedUDPFlow::~CapturedUDPFlow() {
    // The reply sockets' readers hold only their sockets; closing them on the strand ends them.
    asio::post(strand_, [replies = std::move(replies_)] {
        boost::system::error_code ignored;
        for (const auto& [remote, socket] : replies)
            socket->close(ignored);
    });
    if (!released_ && options_.onReleased)
        options_.onReleased();
}

void CapturedUDPFlow::deliver(Bytes datagram, UdpEndpoint destination) {
    asio::post(strand_,
               [self = shared_from_this(), datagram = std::move(datagram), destination]() mutable {
                   self->enqueue(std::move(datagram), destination);
               });
}

void CapturedUDPFlow::enqueue(Bytes datagram, UdpEndpoint destination) {
    if (released_)
        return;
    lastDatagram_ = std::chrono::steady_clock::now();
    if (queue_.size() >= options_.queueLimit)
        return;
    queue_.push_back({std::move(datagram), destination});
    wake_.cancel();
}

void CapturedUDPFlow::setAuditToken(std::optional<Bytes> token) {
    std::lock_guard guard(mutex_);
    token_ = std::move(token);
}

std::optional<Bytes> CapturedUDPFlow::sourceAuditToken() const {
    std::lock_guard guard(mutex_);
    return token_;
}

std::optional<Endpoint> CapturedUDPFlow::localEndpoint() const {
    return hostEndpointOf(options_.application);
}

asio::awaitable<std::error_code> CapturedUDPFlow::open() {
    std::lock_guard guard(mutex_);
    co_return (readClosed_ || writeClosed_) ? code(std::errc::operation_canceled)
                                            : std::error_code{};
}

void CapturedUDPFlow::closeRead() {
    close(true, false);
}
void CapturedUDPFlow::closeWrite() {
    close(false, true);
}
void CapturedUDPFlow::closeWithError() {
    close(true, true);
}

void CapturedUDPFlow::close(bool read, bool write) {
    bool both = false;
    {
        std::lock_guard guard(mutex_);
        const bool before = readClosed_ && writeClosed_;
        readClosed_ = readClosed_ || read;
        writeClosed_ = writeClosed_ || write;
        both = !before && readClosed_ && writeClosed_;
    }
    asio::post(strand_, [self = shared_from_this(), both] {
        self->wake_.cancel();
        if (both)
            self->release();
    });
}

void CapturedUDPFlow::applicationReleased() {
    asio::post(strand_, [self = shared_from_this()] { self->end(); });
}

// On the strand: the application has gone; a waiting read learns it now, a later one at once.
void CapturedUDPFlow::end() {
    gone_ = true;
    wake_.cancel();
    watch_.cancel();
}

void CapturedUDPFlow::release() {
    if (released_)
        return;
    released_ = true;
    boost::system::error_code ignored;
    for (auto& [remote, socket] : replies_)
        socket->close(ignored);
    replies_.clear();
    queue_.clear();
    watch_.cancel();
    if (options_.onReleased)
        options_.onReleased();
}

asio::awaitable<UDPReadResult> CapturedUDPFlow::readDatagrams() {
    co_return co_await asio::co_spawn(strand_, readOnStrand(shared_from_this()),
                                      asio::use_awaitable);
}

OnStrand<UDPReadResult> CapturedUDPFlow::readOnStrand(std::shared_ptr<CapturedUDPFlow> self) {
    if (self->reading_)
        co_return UDPReadResult{code(std::errc::operation_in_progress)};
    self->reading_ = true;
    for (;;) {
        bool closed = false;
        {
            std::lock_guard guard(self->mutex_);
            closed = self->readClosed_;
        }
        if (closed) {
            self->reading_ = false;
            co_return endOfDatagrams();
        }
        if (self->gone_) {
            self->reading_ = false;
            co_return UDPReadResult{code(std::errc::connection_reset)};
        }
        if (!self->queue_.empty())
            break;
        self->wake_.expires_at(std::chrono::steady_clock::time_point::max());
        co_await self->wake_.async_wait(onStrand);
    }
    std::vector<Bytes> datagrams;
    std::vector<Endpoint> endpoints;
    while (!self->queue_.empty() && datagrams.size() < Limits::datagramsPerRead) {
        Queued& next = self->queue_.front();
        datagrams.push_back(std::move(next.data));
        endpoints.push_back(hostEndpointOf(next.destination));
        self->queue_.pop_front();
    }
    self->reading_ = false;
    co_return UDPBatch{std::move(datagrams), std::move(endpoints)};
}

asio::awaitable<std::error_code> CapturedUDPFlow::writeDatagrams(std::vector<Bytes> datagrams,
                                                                 std::vector<Endpoint> endpoints) {
    co_return co_await asio::co_spawn(
        strand_, writeOnStrand(shared_from_this(), std::move(datagrams), std::move(endpoints)),
        asio::use_awaitable);
}

OnStrand<std::error_code> CapturedUDPFlow::writeOnStrand(std::shared_ptr<CapturedUDPFlow> self,
                                                         std::vector<Bytes> datagrams,
                                                         std::vector<Endpoint> endpoints) {
    {
        std::lock_guard guard(self->mutex_);
        if (self->writeClosed_)
            co_return code(std::errc::broken_pipe);
    }
    if (self->writing_)
        co_return code(std::errc::operation_in_progress);
    if (datagrams.size() != endpoints.size())
        co_return code(std::errc::invalid_argument);
    // Every endpoint is checked before anything is sent: a batch goes out whole or not at all.
    std::vector<UdpEndpoint> senders;
    for (const auto& endpoint : endpoints) {
        const auto socketEndpoint = socketEndpointOf(endpoint);
        const auto sender =
            socketEndpoint ? inFamilyOf(*socketEndpoint, self->options_.application) : std::nullopt;
        if (!sender)
            co_return code(std::errc::invalid_argument);
        senders.push_back(*sender);
    }
    self->writing_ = true;
    for (std::size_t i = 0; i < datagrams.size(); ++i)
        self->send(datagrams[i], senders[i]);
    self->writing_ = false;
    co_return std::error_code{};
}

void CapturedUDPFlow::sendToApplication(Bytes datagram, UdpEndpoint from) {
    asio::post(strand_, [self = shared_from_this(), datagram = std::move(datagram), from] {
        if (const auto sender = inFamilyOf(from, self->options_.application))
            self->send(datagram, *sender);
    });
}

// On the strand. A datagram that finds the socket's buffer full is lost, as it would be on the
// way; the application's own socket buffer is where datagrams wait.
void CapturedUDPFlow::send(const Bytes& datagram, const UdpEndpoint& from) {
    const auto socket = replySocket(from);
    if (!socket)
        return;
    lastDatagram_ = std::chrono::steady_clock::now();
    retryOnInterrupt([&] {
        return ::send(socket->native_handle(), datagram.data(), datagram.size(),
                      MSG_DONTWAIT | MSG_NOSIGNAL);
    });
}

std::shared_ptr<CapturedUDPFlow::Socket> CapturedUDPFlow::replySocket(const UdpEndpoint& remote) {
    if (released_)
        return nullptr;
    if (const auto found = replies_.find(remote); found != replies_.end())
        return found->second;
    if (replies_.size() >= options_.endpointLimit)
        return nullptr;
    try {
        UniqueFd fd = transparentDatagramSocket(remote, options_.application);
        const int family = remote.address().is_v4() ? AF_INET : AF_INET6;
        auto socket = std::make_shared<Socket>(strand_);
        socket->assign(asio::generic::datagram_protocol(family, IPPROTO_UDP), fd.get());
        fd.release();
        replies_.emplace(remote, socket);
        asio::co_spawn(strand_, readReplies(weak_from_this(), socket, remote), asio::detached);
        return socket;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The application's later datagrams to `remote` arrive on the reply socket bound to it.
OnStrand<void> CapturedUDPFlow::readReplies(std::weak_ptr<CapturedUDPFlow> weak,
                                            std::shared_ptr<Socket> socket, UdpEndpoint remote) {
    thread_local std::array<std::uint8_t, Limits::datagramLimit> buffer;
    // The flow is held only while datagrams are taken in, so that a flow nobody holds can go.
    for (;;) {
        auto [error] = co_await socket->async_wait(Socket::wait_read, onStrand);
        const auto self = weak.lock();
        if (error || !self || self->released_)
            co_return;
        for (;;) {
            const ssize_t count = retryOnInterrupt([&] {
                return ::recv(socket->native_handle(), buffer.data(), buffer.size(),
                              MSG_DONTWAIT | MSG_TRUNC);
            });
            if (count < 0) {
                // EAGAIN: drained. An ICMP error from the application's side says nothing to us.
                break;
            }
            if (static_cast<std::size_t>(count) > buffer.size())
                continue;  // longer than any datagram a flow carries
            self->enqueue(Bytes(buffer.begin(), buffer.begin() + count), remote);
        }
    }
}

OnStrand<void> CapturedUDPFlow::watchApplication(std::shared_ptr<CapturedUDPFlow> flow) {
    using Clock = std::chrono::steady_clock;
    // Holds the flow only while it looks, never while it waits, so that a flow nobody carries
    // any more can go; its timer then goes with it and the wait ends.
    const std::weak_ptr<CapturedUDPFlow> weak = flow;
    flow.reset();
    auto nextLook = Clock::now() + watchInterval;
    for (;;) {
        Timer* timer = nullptr;
        {
            const auto self = weak.lock();
            if (!self || self->released_ || self->gone_)
                co_return;
            auto wake = self->options_.alive ? nextLook : Clock::time_point::max();
            if (self->options_.idleLimit)
                wake = std::min(wake, self->lastDatagram_ + *self->options_.idleLimit);
            self->watch_.expires_at(wake);
            timer = &self->watch_;
        }
        auto [error] = co_await timer->async_wait(onStrand);
        const auto self = weak.lock();
        if (error || !self || self->released_ || self->gone_)
            co_return;
        const auto now = Clock::now();
        if (self->options_.idleLimit && now >= self->lastDatagram_ + *self->options_.idleLimit) {
            self->end();
            co_return;
        }
        if (self->options_.alive && now >= nextLook) {
            if (!self->options_.alive()) {
                self->end();
                co_return;
            }
            nextLook = now + watchInterval;
        }
    }
}

}  // namespace kestrova::capture
