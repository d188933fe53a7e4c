#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "base/Bytes.hpp"

namespace kestrova {

// A completion handler kept until its operation ends. It holds outstanding work
// on the handler's executor, so an io_context caller does not run out of work
// while the operation is pending, and it is always invoked on that executor.
// `home` is the executor of the operation itself.
template <typename Signature>
class PendingCompletion;

template <typename... Args>
class PendingCompletion<void(Args...)> {
  public:
    using Handler = boost::asio::any_completion_handler<void(Args...)>;

    PendingCompletion() = default;
    PendingCompletion(Handler handler, boost::asio::any_io_executor home)
        : home_(std::move(home)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler, home_),
                                    boost::asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}
    PendingCompletion(PendingCompletion&& other) noexcept
        : home_(std::move(other.home_)),
          work_(std::move(other.work_)),
          handler_(std::move(other.handler_)) {}
    PendingCompletion& operator=(PendingCompletion&& other) noexcept {
        PendingCompletion(std::move(other)).swap(*this);
        return *this;
    }

    explicit operator bool() const { return static_cast<bool>(handler_); }

    void swap(PendingCompletion& other) noexcept {
        std::swap(home_, other.home_);
        std::swap(work_, other.work_);
        handler_.swap(other.handler_);
    }

    // From a completion of our own: the handler may run inline when the
    // current thread already belongs to its executor.
    template <typename... Values>
    void dispatch(Values&&... values) {
        boost::asio::dispatch(std::exchange(work_, {}), invoker(std::forward<Values>(values)...));
    }

    // Also never inline, for an operation complete at once: the handler runs
    // after the current one, queued on `pool` (the executor beneath the
    // operation's strand) as a continuation of this thread's work, so no other
    // thread is woken for it.
    template <typename Pool, typename... Values>
    void defer(const Pool& pool, Values&&... values) {
        boost::asio::defer(pool, [work = std::exchange(work_, {}),
                                  call = invoker(std::forward<Values>(values)...)]() mutable {
            boost::asio::dispatch(std::move(work), std::move(call));
        });
    }

    // Where the initiating function may still be on the caller's stack: never
    // inline. The handler's own executor may not promise that, so the call goes
    // through the operation's executor first.
    template <typename... Values>
    void post(Values&&... values) {
        boost::asio::post(std::exchange(home_, {}),
                          [work = std::exchange(work_, {}),
                           call = invoker(std::forward<Values>(values)...)]() mutable {
                              boost::asio::dispatch(std::move(work), std::move(call));
                          });
    }

  private:
    template <typename... Values>
    auto invoker(Values&&... values) {
        return [handler = Handler(std::move(handler_)),
                ... args = std::forward<Values>(values)]() mutable {
            std::move(handler)(std::move(args)...);
        };
    }

    boost::asio::any_io_executor home_;
    boost::asio::any_completion_executor work_;
    Handler handler_;
};

// A stream connection to a Unix-domain socket path. Every initiation and every
// cancel runs on the connection's strand, so any thread may call any member at
// any time, also while a receive and a send are pending. Receives run in the
// order they were issued, and so do sends; one receive and one send may be in
// flight at once. Completions run on the handler's executor (by default the
// connection's strand).
class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
  public:
    // What the connect step ends in. A path where nothing listens fails at once.
    enum class State { ready, failed, cancelled };

    using Executor = boost::asio::any_io_executor;
    using StateHandler = boost::asio::any_completion_handler<void(State)>;
    // Bytes, end of stream, error.
    using ReceiveHandler =
        boost::asio::any_completion_handler<void(boost::system::error_code, Bytes, bool)>;
    using SendHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    // No I/O: the socket is opened by start().
    static std::shared_ptr<StreamConnection> create(Executor executor, std::string path);
    ~StreamConnection();
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // Connects once. Signature void(State).
    template <typename Token>
    auto start(Token&& token) {
        return boost::asio::async_initiate<Token, void(State)>(
            [self = shared_from_this()](auto handler) { self->startImpl(std::move(handler)); },
            token);
    }

    // Completes once at least `min` bytes arrived (up to `max`), the peer ended
    // its stream (then with what arrived and the flag set), or on an error.
    // min > max or max == 0 fails with invalid_argument.
    //
    // A peer that ends its stream while still able to read what we send has
    // shut down its own sending direction: that is the end of the stream. A
    // peer that closed the whole connection while our sending direction was
    // still open has not ended its stream but gone away, and the receive fails
    // with connection_reset, as when it left bytes of ours unread. Once our own
    // sending direction is shut down the two cannot be told apart; the end of
    // the stream is then reported as such. After a failed receive every later
    // one fails the same way.
    // Signature void(error_code, Bytes, bool endOfStream).
    template <typename Token>
    auto receive(std::size_t min, std::size_t max, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, Bytes, bool)>(
            [self = shared_from_this(), min, max](auto handler) {
                self->receiveImpl(min, max, std::move(handler));
            },
            token);
    }

    // Completes once the kernel took every byte; sends complete in the order
    // issued. An empty send writes nothing and completes once every earlier
    // send has. After a failed send every later one fails the same way.
    // Signature void(error_code).
    template <typename Token>
    auto send(Bytes data, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this()](auto handler, Bytes bytes) {
                self->sendImpl(std::move(bytes), std::move(handler));
            },
            token, std::move(data));
    }

    // Ends the sending direction (shutdown(SHUT_WR)) once every earlier send
    // has completed: the peer reads the end of the stream after the last byte,
    // and may still send. Every later send fails with broken_pipe; a failed
    // earlier send fails it the same way. Signature void(error_code).
    template <typename Token>
    auto shutdownSend(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this()](auto handler) {
                self->shutdownSendImpl(std::move(handler));
            },
            token);
    }

    // Forced cancel: close now; every pending and later operation fails with
    // operation_aborted. Never waits; idempotent.
    void cancel();
    // Graceful cancel: shut both directions down (the peer sees the end of the
    // stream after every byte already sent), then close.
    void cancelGracefully();

    const Executor& executor() const { return executor_; }

  private:
    using Strand = boost::asio::strand<Executor>;
    using Socket = boost::asio::local::stream_protocol::socket;

    struct ReceiveRequest {
        std::size_t min;
        std::size_t max;
        PendingCompletion<void(boost::system::error_code, Bytes, bool)> completion;
        Bytes buffer;
        std::size_t filled = 0;
    };
    struct SendRequest {
        Bytes data;
        PendingCompletion<void(boost::system::error_code)> completion;
        bool shutdown = false;  // end the sending direction instead of writing
    };

    StreamConnection(Executor executor, std::string path);
    static Strand strandOf(const Executor& executor);

    void startImpl(StateHandler handler);
    void receiveImpl(std::size_t min, std::size_t max, ReceiveHandler handler);
    void sendImpl(Bytes data, SendHandler handler);
    void shutdownSendImpl(SendHandler handler);
    void enqueueSend(Bytes data, bool shutdown, SendHandler handler);

    // These run on the strand.
    void closeNow(bool gracefully);
    void connected(const boost::system::error_code& error);
    void nextReceive();
    void serve(bool initiating, const boost::system::error_code& waited = {});
    void takeBuffered(ReceiveRequest& request);
    bool readAhead(ReceiveRequest& request);
    void awaitReadable();
    void readExact(ReceiveRequest& request);
    void completeReceive(bool initiating = false);
    bool peerClosed();
    void nextSend();
    void sent(const boost::system::error_code& error);
    void failQueued(const boost::system::error_code& error);

    Executor executor_;
    Strand strand_;
    std::string path_;
    Socket socket_;
    // Set by cancel() at once, so an initiation that reaches the strand after a
    // cancel fails even before the close itself has run there.
    std::atomic<bool> cancelled_{false};

    // Strand state.
    bool started_ = false;
    bool closed_ = false;
    PendingCompletion<void(State)> connecting_;
    std::deque<ReceiveRequest> receives_;
    bool receiving_ = false;
    // Bytes read ahead of the receives that take what is there (the raw chunks), so that many of
    // them come from one recv(2).
    // Allocated once the socket is readable and released once it is drained, so that an idle
    // connection holds no buffer.
    std::unique_ptr<std::uint8_t[]> ahead_;
    std::size_t aheadBegin_ = 0;
    std::size_t aheadEnd_ = 0;
    std::uint8_t peeked_ = 0;  // the one byte a readiness wait peeks at
    bool endOfStream_ = false;
    boost::system::error_code receiveFailure_;  // every later receive fails with it
    std::deque<SendRequest> sends_;
    bool sending_ = false;
    bool sendShut_ = false;  // our shutdown of the sending direction has run
    boost::system::error_code sendFailure_;
};

}  // namespace kestrova
