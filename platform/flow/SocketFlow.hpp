#pragma once

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/Limits.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/flow/Flow.hpp"

// Flows over real sockets: the far end of the socket is the application.
// Each flow owns its descriptor and serialises every socket operation on a
// strand of the executor it is given, so that a read, a write and the closes
// may come from different threads at once. The closes take effect at once
// (the flags, and for TCP the kernel shutdown); they cancel a pending read or
// write on the strand, and the second of them releases the descriptor.
namespace kestrova {

namespace detail {
// The strand is kept as its own type, never wrapped in an any_io_executor:
// the wrapper's shared reference count synchronises through a fence that
// ThreadSanitizer cannot see, and the reports would bury real ones.
using FlowStrand = boost::asio::strand<boost::asio::any_io_executor>;
template <class T>
using OnFlowStrand = boost::asio::awaitable<T, FlowStrand>;
}  // namespace detail

struct SocketTCPFlowOptions {
    Endpoint remoteEndpoint;                        // where the application was going
    std::optional<Bytes> auditToken;                // the source process, when known
    std::size_t readChunk = Limits::flowReadChunk;  // most bytes one read returns
};

// A connected stream socket (Unix or TCP). closeRead() is shutdown(SHUT_RD),
// closeWrite() shutdown(SHUT_WR): the application reads an end of stream.
// closeWithError() releases the descriptor with SO_LINGER {1, 0}: a TCP
// application's connection is reset. Closing both sides cleanly releases it
// with an orderly close, also when its creator armed it to reset: the bytes the
// application has not taken yet still reach it. A Unix stream has no reset: its
// application reads ECONNRESET only when bytes of its own were still unread
// here, and otherwise the end of the stream.
// Once a read has met the end of the stream or an error, every later read
// gives the same; once a write has failed, every later write does.
class SocketTCPFlow final : public TCPFlow, public std::enable_shared_from_this<SocketTCPFlow> {
  public:
    // Throws std::system_error when `socket` is not a stream socket, and
    // std::invalid_argument for a read chunk of 0 or over Limits::flowReadChunkMax.
    static std::shared_ptr<SocketTCPFlow> create(boost::asio::any_io_executor executor,
                                                 UniqueFd socket, SocketTCPFlowOptions options);
    ~SocketTCPFlow() override;

    boost::asio::awaitable<std::error_code> open() override;
    void closeRead() override;
    void closeWrite() override;
    void closeWithError() override;
    std::optional<Bytes> sourceAuditToken() const override;
    std::optional<boost::asio::any_io_executor> strand() const override;
    Endpoint remoteEndpoint() const override;
    boost::asio::awaitable<TCPReadResult> read() override;
    boost::asio::awaitable<std::error_code> write(Bytes data) override;

  private:
    using Socket =
        boost::asio::basic_stream_socket<boost::asio::generic::stream_protocol, detail::FlowStrand>;
    SocketTCPFlow(boost::asio::any_io_executor executor, SocketTCPFlowOptions options);
    // The operations themselves, on the strand: a coroutine of the strand's type when the caller
    // runs elsewhere, of the caller's own type when it already runs on the strand.
    template <class Executor>
    static boost::asio::awaitable<TCPReadResult, Executor> readOnStrand(
        std::shared_ptr<SocketTCPFlow> self);
    template <class Executor>
    static boost::asio::awaitable<std::error_code, Executor> writeOnStrand(
        std::shared_ptr<SocketTCPFlow> self, Bytes data);
    void close(int how);
    bool sideClosed(int how) const;
    // On the strand: ends what is pending and releases the descriptor.
    void release(bool read, bool write);

    detail::FlowStrand strand_;
    Socket socket_;
    const SocketTCPFlowOptions options_;

    // Guards the two flags and every shutdown(2) and setsockopt(2) of the
    // descriptor, which the closes call from their own threads: the descriptor
    // is released on the strand only once both flags are set.
    mutable std::mutex mutex_;
    int fd_ = -1;
    bool readClosed_ = false;
    bool writeClosed_ = false;

    // Touched only on the strand.
    bool reading_ = false;
    bool writing_ = false;
    std::optional<TCPReadResult> readFinal_;  // the end or error that every later read repeats
    std::error_code writeFinal_;              // the error that every later write repeats
    boost::asio::cancellation_signal readCancel_;
    boost::asio::cancellation_signal writeCancel_;
};

struct SocketUDPFlowOptions {
    // The application socket's own address, when the creator knows it.
    std::optional<Endpoint> localEndpoint;
    // Where every datagram was sent. None: each datagram's original destination
    // as the socket reports it (IP_ORIGDSTADDR / IPV6_ORIGDSTADDR, which the
    // flow switches on; an IPv4 or IPv6 socket is then required); a datagram
    // without one reads with an OtherEndpoint.
    std::optional<Endpoint> destination;
    std::optional<Bytes> auditToken;
};

// A connected datagram socket (Unix or UDP). A batch read takes what is
// queued, up to Limits::datagramsPerRead datagrams, waiting only while nothing
// is. A datagram longer than Limits::datagramLimit fails the read with
// std::errc::message_size rather than arrive cut short (the datagrams before
// it in the same batch are delivered first). Writes go to the socket's peer;
// the kernel gives them the socket's own address as their source, whatever
// endpoints they name. The closes only stop this flow's use of the socket:
// a datagram socket has no end of stream to send. closeWithError() breaks a
// Unix socket's connection and shuts it down before releasing it: an
// application whose datagrams were still unread here reads ECONNRESET, and its
// next send fails with EPIPE. An IP socket's application is told nothing.
class SocketUDPFlow final : public UDPFlow, public std::enable_shared_from_this<SocketUDPFlow> {
  public:
    // Throws std::system_error when `socket` is not a datagram socket or the
    // original destinations cannot be switched on, and std::invalid_argument
    // when they are asked of a socket that is neither IPv4 nor IPv6.
    static std::shared_ptr<SocketUDPFlow> create(boost::asio::any_io_executor executor,
                                                 UniqueFd socket, SocketUDPFlowOptions options);
    ~SocketUDPFlow() override;

    boost::asio::awaitable<std::error_code> open() override;
    void closeRead() override;
    void closeWrite() override;
    void closeWithError() override;
    std::optional<Bytes> sourceAuditToken() const override;
    std::optional<Endpoint> localEndpoint() const override;
    boost::asio::awaitable<UDPReadResult> readDatagrams() override;
    boost::asio::awaitable<std::error_code> writeDatagrams(
        std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints) override;

  private:
    using Socket = boost::asio::basic_datagram_socket<boost::asio::generic::datagram_protocol,
                                                      detail::FlowStrand>;
    SocketUDPFlow(boost::asio::any_io_executor executor, SocketUDPFlowOptions options);
    static detail::OnFlowStrand<UDPReadResult> readOnStrand(std::shared_ptr<SocketUDPFlow> self);
    static detail::OnFlowStrand<std::error_code> writeOnStrand(std::shared_ptr<SocketUDPFlow> self,
                                                               std::vector<Bytes> datagrams,
                                                               bool matched);
    UDPReadResult takeQueued();
    void close(bool read);
    void release(bool read, bool write);
    bool readClosed() const;
    bool writeClosed() const;

    detail::FlowStrand strand_;
    Socket socket_;
    const SocketUDPFlowOptions options_;

    // As for TCP: the descriptor outlives the flags' change to both closed.
    mutable std::mutex mutex_;
    int fd_ = -1;
    int family_ = AF_UNSPEC;
    bool readClosed_ = false;
    bool writeClosed_ = false;

    // Touched only on the strand.
    bool reading_ = false;
    bool writing_ = false;
    std::error_code deferredReadError_;  // met after datagrams that went out first
    boost::asio::cancellation_signal readCancel_;
    boost::asio::cancellation_signal writeCancel_;
};

}  // namespace kestrova
