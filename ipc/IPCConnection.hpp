#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "base/Bytes.hpp"
#include "ipc/IPCRole.hpp"
#include "ipc/Limits.hpp"

namespace kestrova {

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
//
// One socket on one strand: every use of the socket, and every close, runs there, so that any
// thread may call any member at any time. The strand is the executor's own when that is a strand,
// so that a caller driving the connection from it is resumed inline.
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
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Socket = boost::asio::local::stream_protocol::socket;
    // The socket's operations, each an operation of its own on the strand that resumes its caller
    // on the caller's executor, never inside the call that started it.
    struct ConnectOperation;
    struct ReceiveOperation;
    struct SendOperation;

    IPCConnection(boost::asio::any_io_executor executor, std::string socket,
                  Limits::Seconds stepTimeout);

    // Signature void(error_code): none once connected, operation_aborted after a close.
    template <typename Token>
    auto start(Token&& token);
    // At least `min` bytes, at most `max`; fewer when the stream ended (then the flag is set) or
    // on an error. Signature void(error_code, Bytes, bool endOfStream).
    template <typename Token>
    auto receive(std::size_t min, std::size_t max, Token&& token);
    // Every byte of `data` to the kernel; `shutdown` ends the sending direction instead. An empty
    // send writes nothing. Signature void(error_code).
    template <typename Token>
    auto transmit(Bytes data, bool shutdown, Token&& token);

    boost::asio::awaitable<void> sendOwned(Bytes data, std::optional<Limits::Seconds> timeout);
    // A read of `count` bytes or a send under a time-out, each on its one-shot gate.
    auto gatedReceive(std::size_t count, Limits::Seconds timeout);
    auto gatedSend(Bytes data, Limits::Seconds timeout);

    // On the strand.
    void closeNow(bool gracefully);
    void takeAhead(Bytes& buffer, std::size_t& filled, std::size_t max);
    bool readNow(Bytes& buffer, std::size_t& filled, std::size_t min, std::size_t max);
    void readEnded(const boost::system::error_code& error);
    bool peerClosed();

    boost::asio::any_io_executor executor_;
    Strand strand_;
    const std::string path_;
    const Limits::Seconds stepTimeout_;
    Socket socket_;
    // Set by close() at once, so that an operation reaching the strand after a close fails even
    // before the close itself has run there.
    std::atomic<bool> cancelled_{false};

    // Strand state.
    bool started_ = false;
    bool closed_ = false;
    bool receiving_ = false;
    bool sending_ = false;
    // Bytes read ahead of the raw receives, so that many of them come from one recv(2); held only
    // while bytes are in it, so that an idle connection holds no buffer.
    std::unique_ptr<std::uint8_t[]> ahead_;
    std::size_t aheadBegin_ = 0;
    std::size_t aheadEnd_ = 0;
    std::uint8_t peeked_ = 0;  // the one byte a readiness wait peeks at
    bool endOfStream_ = false;
    boost::system::error_code receiveFailure_;  // every later receive fails with it
    bool sendShut_ = false;                     // our sending direction has been shut down
    boost::system::error_code sendFailure_;     // every later send fails with it
};

}  // namespace kestrova
