#include "platform/flow/SocketFlow.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/SystemCall.hpp"

namespace kestrova {

namespace asio = boost::asio;

namespace {

std::error_code errnoCode(int value) {
    return {value, std::system_category()};
}
std::error_code inProgress() {
    return std::make_error_code(std::errc::operation_in_progress);
}
std::error_code writeSideClosed() {
    return std::make_error_code(std::errc::broken_pipe);
}
std::error_code cancelled() {
    return std::make_error_code(std::errc::operation_canceled);
}

struct SocketKind {
    int family;
    int type;
    int protocol;
};

SocketKind socketKind(int fd) {
    auto option = [fd](int name) {
        int value = 0;
        socklen_t length = sizeof value;
        if (::getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0) {
            throw std::system_error(errnoCode(errno));
        }
        return value;
    };
    return {option(SO_DOMAIN), option(SO_TYPE), option(SO_PROTOCOL)};
}

// Clears a strand-only "operation in flight" flag however the operation ends.
class InFlight {
  public:
    explicit InFlight(bool& flag) : flag_(flag) { flag_ = true; }
    ~InFlight() { flag_ = false; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    bool& flag_;
};

// Completion token for the operations the flows run on their strands.
constexpr auto onStrand = asio::as_tuple(asio::use_awaitable_t<detail::FlowStrand>{});

// What one recv(2) that does not wait finds: the bytes, exactly as many as came (copied out of a
// buffer of the thread's, so nothing is zero-filled or held while waiting); none with no error
// when nothing is there yet; none with `error` set at the end of the stream (eof) or a failure.
// Not inlined into the coroutine: a thread-local address must not outlive a suspension.
[[gnu::noinline]] std::optional<Bytes> receiveNow(int fd, std::size_t most,
                                                  boost::system::error_code& error) {
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < most)
        scratch.resize(most);
    const ssize_t count =
        retryOnInterrupt([&] { return ::recv(fd, scratch.data(), most, MSG_DONTWAIT); });
    if (count > 0)
        return Bytes(scratch.begin(), scratch.begin() + count);
    if (count == 0) {
        error = asio::error::eof;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        error = boost::system::error_code(errno, asio::error::get_system_category());
    }
    return std::nullopt;
}

// As many bytes as send(2) takes without waiting; `error` set on a failure.
std::size_t sendNow(int fd, ByteView data, boost::system::error_code& error) {
    std::size_t taken = 0;
    while (taken < data.size()) {
        const ssize_t count = retryOnInterrupt([&] {
            return ::send(fd, data.data() + taken, data.size() - taken,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
        });
        if (count < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                error = boost::system::error_code(errno, asio::error::get_system_category());
            break;
        }
        taken += static_cast<std::size_t>(count);
    }
    return taken;
}

UDPReadResult endOfDatagrams() {
    return UDPBatch{std::vector<Bytes>{}, std::vector<Endpoint>{}};
}

// The original destination that IP(V6)_RECVORIGDSTADDR attached to a datagram.
Endpoint originalDestination(msghdr& message) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        const bool v4 = header->cmsg_level == SOL_IP && header->cmsg_type == IP_ORIGDSTADDR;
        const bool v6 = header->cmsg_level == SOL_IPV6 && header->cmsg_type == IPV6_ORIGDSTADDR;
        if (!v4 && !v6)
            continue;
        sockaddr_storage address{};
        const std::size_t length = header->cmsg_len - CMSG_LEN(0);
        if (length > sizeof address)
            continue;
        std::memcpy(&address, CMSG_DATA(header), length);
        if (auto endpoint = numericHostEndpoint(reinterpret_cast<const sockaddr*>(&address),
                                                static_cast<socklen_t>(length))) {
            return *endpoint;
        }
    }
    return OtherEndpoint{"no original destination"};
}

}  // namespace

// TCP

std::shared_ptr<SocketTCPFlow> SocketTCPFlow::create(asio::any_io_executor executor,
                                                     UniqueFd socket,
                                                     SocketTCPFlowOptions options) {
    if (options.readChunk == 0 || options.readChunk > Limits::flowReadChunkMax) {
        throw std::invalid_argument("read chunk out of range");
    }
    const auto kind = socketKind(socket.get());
    if (kind.type != SOCK_STREAM)
        throw std::system_error(std::make_error_code(std::errc::not_supported));
    std::shared_ptr<SocketTCPFlow> flow{new SocketTCPFlow(std::move(executor), std::move(options))};
    boost::system::error_code error;
    flow->socket_.assign(asio::generic::stream_protocol(kind.family, kind.protocol), socket.get(),
                         error);
    if (error)
        throw std::system_error(error);
    flow->fd_ = socket.release();
    return flow;
}

SocketTCPFlow::SocketTCPFlow(asio::any_io_executor executor, SocketTCPFlowOptions options)
    : strand_(asio::make_strand(std::move(executor))),
      socket_(strand_),
      options_(std::move(options)) {}

SocketTCPFlow::~SocketTCPFlow() = default;

asio::awaitable<std::error_code> SocketTCPFlow::open() {
    // The connection exists already; there is nothing to wait for.
    co_return (sideClosed(SHUT_RD) || sideClosed(SHUT_WR)) ? cancelled() : std::error_code{};
}

bool SocketTCPFlow::sideClosed(int how) const {
    std::lock_guard lock{mutex_};
    return how == SHUT_RD ? readClosed_ : writeClosed_;
}

void SocketTCPFlow::close(int how) {
    bool released = false;
    {
        std::lock_guard lock{mutex_};
        bool& closed = how == SHUT_RD ? readClosed_ : writeClosed_;
        if (std::exchange(closed, true))
            return;
        // At once, so the application sees its end even while the strand is
        // busy. An error (the peer is gone already) changes nothing for us.
        ::shutdown(fd_, how);
        released = readClosed_ && writeClosed_;
        // Both sides ended cleanly: the connection closes in order, also when its creator armed
        // it to reset on close (the capture arms every connection it accepts, so that its death
        // shows as a failure).
        if (released) {
            const linger orderly{0, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &orderly, sizeof orderly);
        }
    }
    asio::post(strand_, [self = shared_from_this(), how, released] {
        if (released) {
            self->release(how == SHUT_RD, how == SHUT_WR);
        } else {
            (how == SHUT_RD ? self->readCancel_ : self->writeCancel_)
                .emit(asio::cancellation_type::terminal);
        }
    });
}

void SocketTCPFlow::release(bool read, bool write) {
    if (read)
        readCancel_.emit(asio::cancellation_type::terminal);
    if (write)
        writeCancel_.emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void SocketTCPFlow::closeWithError() {
    bool read = false;
    bool write = false;
    {
        std::lock_guard lock{mutex_};
        read = !std::exchange(readClosed_, true);
        write = !std::exchange(writeClosed_, true);
        // Both closed already: the descriptor is released, or on its way, too late for a reset.
        if (!read && !write)
            return;
        // No shutdown(2) first: its FIN would show the application a clean end before the reset.
        // The reset goes out as the strand releases the descriptor; until then this side acts as
        // closed.
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    asio::post(strand_, [self = shared_from_this(), read, write] { self->release(read, write); });
}

void SocketTCPFlow::closeRead() {
    close(SHUT_RD);
}
void SocketTCPFlow::closeWrite() {
    close(SHUT_WR);
}

std::optional<Bytes> SocketTCPFlow::sourceAuditToken() const {
    return options_.auditToken;
}
Endpoint SocketTCPFlow::remoteEndpoint() const {
    return options_.remoteEndpoint;
}

std::optional<asio::any_io_executor> SocketTCPFlow::strand() const {
    return asio::any_io_executor(strand_);
}

asio::awaitable<TCPReadResult> SocketTCPFlow::read() {
    if (strand_.running_in_this_thread())
        co_return co_await readOnStrand<asio::any_io_executor>(shared_from_this());
    co_return co_await asio::co_spawn(strand_, readOnStrand<detail::FlowStrand>(shared_from_this()),
                                      asio::use_awaitable);
}

template <class Executor>
asio::awaitable<TCPReadResult, Executor> SocketTCPFlow::readOnStrand(
    std::shared_ptr<SocketTCPFlow> self) {
    constexpr auto onThisStrand = asio::as_tuple(asio::use_awaitable_t<Executor>{});
    // Checked on the strand: a close posts its cancellation after setting the
    // flag, so a read started here either sees the flag or is cancelled.
    if (self->sideClosed(SHUT_RD))
        co_return TCPReadResult{};
    if (self->reading_)
        co_return TCPReadResult{inProgress()};
    // The socket is not asked again after an end or an error: the reactor
    // would wait for a readiness change that never comes.
    if (self->readFinal_)
        co_return *self->readFinal_;
    InFlight inFlight{self->reading_};
    boost::system::error_code error;
    for (;;) {
        if (auto data = receiveNow(self->socket_.native_handle(), self->options_.readChunk, error))
            co_return TCPChunk{std::move(*data)};
        if (error)
            break;
        // Nothing there yet. The wait peeks at one byte rather than holding a read buffer, so
        // that an idle flow holds none; Asio tries the peek at once under its lock, so bytes
        // that came since the recv(2) above cannot slip by.
        std::uint8_t peeked = 0;
        auto [waited, count] = co_await self->socket_.async_receive(
            asio::buffer(&peeked, 1), Socket::message_peek,
            asio::bind_cancellation_slot(self->readCancel_.slot(), onThisStrand));
        (void)count;
        if (self->sideClosed(SHUT_RD))
            co_return TCPReadResult{};
        // The end of the stream is read again by recv(2).
        if (waited && waited != asio::error::eof) {
            error = waited;
            break;
        }
    }
    if (self->sideClosed(SHUT_RD))
        co_return TCPReadResult{};
    self->readFinal_ = (!error || error == asio::error::eof)
                           ? TCPReadResult{}
                           : TCPReadResult{std::error_code{error}};
    co_return *self->readFinal_;
}

asio::awaitable<std::error_code> SocketTCPFlow::write(Bytes data) {
    if (strand_.running_in_this_thread())
        co_return co_await writeOnStrand<asio::any_io_executor>(shared_from_this(),
                                                                std::move(data));
    co_return co_await asio::co_spawn(
        strand_, writeOnStrand<detail::FlowStrand>(shared_from_this(), std::move(data)),
        asio::use_awaitable);
}

template <class Executor>
asio::awaitable<std::error_code, Executor> SocketTCPFlow::writeOnStrand(
    std::shared_ptr<SocketTCPFlow> self, Bytes data) {
    constexpr auto onThisStrand = asio::as_tuple(asio::use_awaitable_t<Executor>{});
    if (self->sideClosed(SHUT_WR))
        co_return writeSideClosed();
    if (self->writing_)
        co_return inProgress();
    if (self->writeFinal_)
        co_return self->writeFinal_;
    InFlight inFlight{self->writing_};
    boost::system::error_code error;
    // What the socket takes at once completes here, on the caller's thread; only the rest waits
    // in the reactor, whose completion would wake another thread.
    const std::size_t taken = sendNow(self->socket_.native_handle(), data, error);
    if (!error && taken < data.size()) {
        auto [waited, count] = co_await asio::async_write(
            self->socket_, asio::buffer(data.data() + taken, data.size() - taken),
            asio::bind_cancellation_slot(self->writeCancel_.slot(), onThisStrand));
        (void)count;
        error = waited;
    }
    if (!error)
        co_return std::error_code{};
    if (self->sideClosed(SHUT_WR))
        co_return cancelled();
    self->writeFinal_ = std::error_code{error};
    co_return self->writeFinal_;
}

// UDP

std::shared_ptr<SocketUDPFlow> SocketUDPFlow::create(asio::any_io_executor executor,
                                                     UniqueFd socket,
                                                     SocketUDPFlowOptions options) {
    const auto kind = socketKind(socket.get());
    if (kind.type != SOCK_DGRAM)
        throw std::system_error(std::make_error_code(std::errc::not_supported));
    if (!options.destination) {
        const int on = 1;
        if (kind.family == AF_INET) {
            if (::setsockopt(socket.get(), SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on) != 0) {
                throw std::system_error(errnoCode(errno));
            }
        } else if (kind.family == AF_INET6) {
            if (::setsockopt(socket.get(), SOL_IPV6, IPV6_RECVORIGDSTADDR, &on, sizeof on) != 0) {
                throw std::system_error(errnoCode(errno));
            }
            // IPv4 traffic on a dual-stack socket reports its destination at
            // the IPv4 level; a socket that takes none refuses, which is fine.
            ::setsockopt(socket.get(), SOL_IP, IP_RECVORIGDSTADDR, &on, sizeof on);
        } else {
            throw std::invalid_argument("original destinations need an IP socket");
        }
    }
    std::shared_ptr<SocketUDPFlow> flow{new SocketUDPFlow(std::move(executor), std::move(options))};
    boost::system::error_code error;
    flow->socket_.assign(asio::generic::datagram_protocol(kind.family, kind.protocol), socket.get(),
                         error);
    if (error)
        throw std::system_error(error);
    flow->fd_ = socket.release();
    flow->family_ = kind.family;
    return flow;
}

SocketUDPFlow::SocketUDPFlow(asio::any_io_executor executor, SocketUDPFlowOptions options)
    : strand_(asio::make_strand(std::move(executor))),
      socket_(strand_),
      options_(std::move(options)) {}

SocketUDPFlow::~SocketUDPFlow() = default;

asio::awaitable<std::error_code> SocketUDPFlow::open() {
    co_return (readClosed() || writeClosed()) ? cancelled() : std::error_code{};
}

bool SocketUDPFlow::readClosed() const {
    std::lock_guard lock{mutex_};
    return readClosed_;
}

bool SocketUDPFlow::writeClosed() const {
    std::lock_guard lock{mutex_};
    return writeClosed_;
}

void SocketUDPFlow::close(bool read) {
    bool released = false;
    {
        std::lock_guard lock{mutex_};
        if (std::exchange(read ? readClosed_ : writeClosed_, true))
            return;
        released = readClosed_ && writeClosed_;
    }
    asio::post(strand_, [self = shared_from_this(), read, released] {
        if (released) {
            self->release(read, !read);
        } else {
            (read ? self->readCancel_ : self->writeCancel_).emit(asio::cancellation_type::terminal);
        }
    });
}

void SocketUDPFlow::release(bool read, bool write) {
    if (read)
        readCancel_.emit(asio::cancellation_type::terminal);
    if (write)
        writeCancel_.emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void SocketUDPFlow::closeWithError() {
    bool read = false;
    bool write = false;
    {
        std::lock_guard lock{mutex_};
        read = !std::exchange(readClosed_, true);
        write = !std::exchange(writeClosed_, true);
        if (!read && !write)
            return;
        if (family_ == AF_UNIX) {
            // The kernel tells the peer of a Unix datagram connection broken with its datagrams
            // still queued here that they were lost: its next receive fails with ECONNRESET. The
            // shutdown refuses its next send with EPIPE at once. A plain close would tell it
            // nothing until the descriptor is gone.
            sockaddr unspecified{};
            unspecified.sa_family = AF_UNSPEC;
            ::connect(fd_, &unspecified, sizeof unspecified);
            ::shutdown(fd_, SHUT_RDWR);
        }
    }
    asio::post(strand_, [self = shared_from_this(), read, write] { self->release(read, write); });
}

void SocketUDPFlow::closeRead() {
    close(true);
}
void SocketUDPFlow::closeWrite() {
    close(false);
}

std::optional<Bytes> SocketUDPFlow::sourceAuditToken() const {
    return options_.auditToken;
}
std::optional<Endpoint> SocketUDPFlow::localEndpoint() const {
    return options_.localEndpoint;
}

asio::awaitable<UDPReadResult> SocketUDPFlow::readDatagrams() {
    co_return co_await asio::co_spawn(strand_, readOnStrand(shared_from_this()),
                                      asio::use_awaitable);
}

UDPReadResult SocketUDPFlow::takeQueued() {
    // Filled and copied out without suspending, so one buffer per thread
    // serves every flow.
    thread_local std::array<std::uint8_t, Limits::datagramLimit> buffer;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(sockaddr_in6)) * 2> control;

    std::vector<Bytes> datagrams;
    std::vector<Endpoint> endpoints;
    std::error_code error;
    while (datagrams.size() < Limits::datagramsPerRead) {
        iovec vector{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        if (!options_.destination) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
        }
        const ssize_t count = retryOnInterrupt([&] {
            return ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        });
        if (count < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                error = errnoCode(errno);
            break;
        }
        // A shut-down socket reads as empty datagrams: closeWithError() came.
        if (count == 0 && readClosed())
            break;
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            error = std::make_error_code(std::errc::message_size);
            break;
        }
        datagrams.emplace_back(buffer.begin(), buffer.begin() + count);
        endpoints.push_back(options_.destination ? *options_.destination
                                                 : originalDestination(message));
    }
    if (error && datagrams.empty())
        return error;
    deferredReadError_ = error;
    return UDPBatch{std::move(datagrams), std::move(endpoints)};
}

detail::OnFlowStrand<UDPReadResult> SocketUDPFlow::readOnStrand(
    std::shared_ptr<SocketUDPFlow> self) {
    if (self->readClosed())
        co_return endOfDatagrams();
    if (self->reading_)
        co_return UDPReadResult{inProgress()};
    if (self->deferredReadError_)
        co_return UDPReadResult{std::exchange(self->deferredReadError_, std::error_code{})};
    InFlight inFlight{self->reading_};
    for (;;) {
        auto batch = self->takeQueued();
        if (!batch || !batch->datagrams->empty())
            co_return batch;
        auto [error] = co_await self->socket_.async_wait(
            Socket::wait_read, asio::bind_cancellation_slot(self->readCancel_.slot(), onStrand));
        if (self->readClosed())
            co_return endOfDatagrams();
        if (error)
            co_return UDPReadResult{std::error_code{error}};
    }
}

asio::awaitable<std::error_code> SocketUDPFlow::writeDatagrams(std::vector<Bytes> datagrams,
                                                               std::vector<Endpoint> endpoints) {
    const bool matched = datagrams.size() == endpoints.size();
    co_return co_await asio::co_spawn(
        strand_, writeOnStrand(shared_from_this(), std::move(datagrams), matched),
        asio::use_awaitable);
}

detail::OnFlowStrand<std::error_code> SocketUDPFlow::writeOnStrand(
    std::shared_ptr<SocketUDPFlow> self, std::vector<Bytes> datagrams, bool matched) {
    if (self->writeClosed())
        co_return writeSideClosed();
    if (self->writing_)
        co_return inProgress();
    if (!matched)
        co_return std::make_error_code(std::errc::invalid_argument);
    InFlight inFlight{self->writing_};
    for (const auto& datagram : datagrams) {
        for (;;) {
            // A close while this batch waited cuts off the rest of it.
            if (self->writeClosed())
                co_return cancelled();
            const auto sent = retryOnInterrupt([&] {
                return ::send(self->socket_.native_handle(), datagram.data(), datagram.size(),
                              MSG_DONTWAIT | MSG_NOSIGNAL);
            });
            if (sent >= 0)
                break;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                co_return errnoCode(errno);
            auto [error] = co_await self->socket_.async_wait(
                Socket::wait_write,
                asio::bind_cancellation_slot(self->writeCancel_.slot(), onStrand));
            if (self->writeClosed())
                co_return cancelled();
            if (error)
                co_return std::error_code{error};
        }
    }
    co_return std::error_code{};
}

}  // namespace kestrova
