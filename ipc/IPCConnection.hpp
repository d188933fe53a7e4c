#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/Bytes.hpp"
#include "ipc/IPCRole.hpp"
#include "ipc/Limits.hpp"

namespace kestrova {

class StreamConnection;

// The client end of one authenticated connection to the capture engine over
// its Unix-domain socket: the handshake, then length-prefixed frames (4-byte
// big-endian length, 0 to maxFrame payload bytes) or raw bytes.
//
// Every operation throws IPCError. Callers keep at most one read sequence
// (readExactly, receiveFrame, receiveSome) and one write sequence (send,
// sendFrame, finishWrite, shutdownWrite) pending at a time; one task may read while another
// writes. A time-out of any operation force-cancels the connection, and every
// other pending or later operation then fails with IPCError::disconnected.
// Callers may await from any executor and are resumed on their own.
class IPCConnection : public std::enable_shared_from_this<IPCConnection> {
  public:
    static constexpr std::size_t maxFrame = Limits::maxFrame;

    // No I/O. Completions and time-outs run on `executor` (the extension's shared pool).
    // stepTimeout is for tests only; the deliverables always use the default 5.0 s.
    static std::shared_ptr<IPCConnection> create(
        boost::asio::any_io_executor executor, std::string socket,
        Limits::Seconds stepTimeout = Limits::connectStepTimeout);

    // Connects and authenticates; each of its steps has the step time-out.
    // Any failure after the stream is made closes the connection.
    boost::asio::awaitable<void> connect(std::string capability, IPCRole role);

    // A payload over maxFrame fails with invalidFrame, sends nothing and
    // leaves the connection usable.
    boost::asio::awaitable<void> sendFrame(ByteView payload);
    // An incoming length over maxFrame closes the connection: invalidFrame.
    boost::asio::awaitable<Bytes> receiveFrame();

    boost::asio::awaitable<void> send(ByteView data,
                                      std::optional<Limits::Seconds> timeout = std::nullopt);
    // count outside 1..maxFrame fails with invalidFrame without any I/O.
    boost::asio::awaitable<Bytes> readExactly(
        std::size_t count, std::optional<Limits::Seconds> timeout = std::nullopt);
    // 1 to rawReceiveMax bytes; none once the peer ended its stream. A peer
    // that closed the whole connection while ours could still send has not
    // ended its stream: that fails with disconnected (once ours has been shut
    // down the two look the same, and count as the end).
    boost::asio::awaitable<std::optional<Bytes>> receiveSome();
    // Completes once every earlier send has been processed; writes nothing
    // and leaves the sending direction open.
    boost::asio::awaitable<void> finishWrite();
    // Ends the sending direction once every earlier send has been processed:
    // the peer reads the end of the stream after the last byte and may still
    // send. Every later send fails with disconnected.
    boost::asio::awaitable<void> shutdownWrite();

    void close();      // any thread, any time, idempotent, never waits
    ~IPCConnection();  // graceful cancel

    IPCConnection(const IPCConnection&) = delete;
    IPCConnection& operator=(const IPCConnection&) = delete;

  private:
    IPCConnection(boost::asio::any_io_executor executor, std::string socket,
                  Limits::Seconds stepTimeout);

    boost::asio::awaitable<void> sendOwned(Bytes data, std::optional<Limits::Seconds> timeout);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<StreamConnection> connection_;
    Limits::Seconds stepTimeout_;
};

}  // namespace kestrova
