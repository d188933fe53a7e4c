#include "ipc/IPCConnection.hpp"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/Errors.hpp"
#include "ipc/CallbackGate.hpp"
#include "ipc/FrameCodec.hpp"
#include "ipc/IPCAuthentication.hpp"
#include "platform/Deadline.hpp"
#include "platform/SystemCall.hpp"

namespace kestrova {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Timeout = std::optional<Limits::Seconds>;

constexpr std::size_t readAheadBytes = 65'536;

// Paths the kernel would refuse or read differently: empty, too long for sun_path, or holding a
// NUL (which would name the abstract namespace).
bool usablePath(const std::string& path) {
    return !path.empty() && path.size() < sizeof(sockaddr_un{}.sun_path) &&
           path.find('\0') == std::string::npos;
}

// The executor's own strand when it is one, so that a connection shares the strand of whoever
// drives it and its completions run inline there.
template <typename Strand, typename Executor>
Strand strandOf(const Executor& executor) {
    if (const auto* strand = executor.template target<Strand>())
        return *strand;
    return asio::make_strand(executor);
}

// A completion of the socket for an operation of ours: on the connection's strand, and marked as
// the continuation of the work that started it, so that a completion ready at once stays on this
// thread instead of waking another one for it (Asio's bind_executor does not say so). It names the
// connection's own strand instead of holding a copy: the operation it carries holds the connection,
// and a completion is moved several times on its way through the reactor, where each copy of a
// strand costs a count of its own.
template <typename Strand, typename Operation>
struct OnStrand {
    using executor_type = Strand;
    const Strand* strand;
    Operation operation;

    executor_type get_executor() const noexcept { return *strand; }
    template <typename... Args>
    void operator()(Args&&... args) {
        operation(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(OnStrand*) { return true; }
};

template <typename Strand, typename Operation>
OnStrand<Strand, std::decay_t<Operation>> onStrand(const Strand& strand, Operation&& operation) {
    return {&strand, std::forward<Operation>(operation)};
}

// How an operation of the socket meets its caller. It holds work on the caller's executor while it
// runs (an io_context caller must not run out of work meanwhile), moves onto the connection's
// strand, and resumes the caller on the caller's executor: inline from a completion of the socket,
// and from an operation that ended at once as the continuation of this thread's work, queued
// beneath the strand (never inside the call that started it, and never by handing the strand to
// another thread).
class Meeting {
  public:
    template <typename Self, typename Strand>
    void begin(Self& self, const Strand& strand) {
        // The strand's own context is held by the operations queued on it; only a caller elsewhere
        // (an io_context of its own) needs work of its own. Held apart, so that the operation
        // stays cheap to move on every other way.
        const auto caller = asio::get_associated_executor(self);
        const asio::execution_context* callers = &asio::query(caller, asio::execution::context);
        if (callers != &asio::query(strand, asio::execution::context)) {
            work_ = std::make_unique<asio::any_completion_executor>(
                asio::prefer(caller, asio::execution::outstanding_work.tracked));
        }
        asio::dispatch(onStrand(strand, std::move(self)));
    }

    template <typename Self, typename Strand>
    void resume(Self& self, const Strand& strand, bool atOnce) {
        resuming_ = true;
        if (atOnce) {
            // Asio's dispatcher for the caller's executor holds work there until it has handed on.
            asio::defer(strand.get_inner_executor(), std::move(self));
        } else {
            // Held on this thread until the caller has its completion queued: released on the
            // caller's thread instead, the caller's io_context could run out of work and be
            // destroyed while this thread still wakes it.
            const auto work = std::move(work_);
            asio::dispatch(std::move(self));
        }
    }

    bool resuming() const { return resuming_; }

    // On the caller's executor, just before the caller is resumed.
    std::unique_ptr<asio::any_completion_executor> release() { return std::move(work_); }

  private:
    std::unique_ptr<asio::any_completion_executor> work_;
    bool resuming_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// The socket's operations

struct IPCConnection::ConnectOperation {
    std::shared_ptr<IPCConnection> c;
    Meeting meeting{};
    bool begun = false;
    bool connecting = false;
    error_code result{};

    template <typename Self>
    void operator()(Self& self, error_code error = {}) {
        if (meeting.resuming()) {
            const auto work = meeting.release();
            self.complete(result);
            return;
        }
        if (!begun) {
            begun = true;
            meeting.begin(self, c->strand_);
            return;
        }
        if (connecting) {
            connected(self, error);
            return;
        }
        if (c->cancelled_.load() || c->closed_) {
            result = asio::error::operation_aborted;
        } else if (c->started_ || !usablePath(c->path_)) {
            result = asio::error::invalid_argument;
        } else if (!open()) {
            result = asio::error::bad_descriptor;
        }
        c->started_ = true;
        if (result) {
            meeting.resume(self, c->strand_, true);
            return;
        }
        connecting = true;
        // Everything taken from the operation before it is moved into its own completion.
        const asio::local::stream_protocol::endpoint endpoint(c->path_);
        Socket& socket = c->socket_;
        socket.async_connect(endpoint, onStrand(c->strand_, std::move(self)));
    }

    // Asio would open the socket without close-on-exec; it is opened here.
    bool open() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        error_code error;
        c->socket_.assign(asio::local::stream_protocol(), fd, error);
        if (error) {
            ::close(fd);
            return false;
        }
        return true;
    }

    template <typename Self>
    void connected(Self& self, const error_code& error) {
        if (c->closed_ || c->cancelled_.load() || error == asio::error::operation_aborted) {
            result = asio::error::operation_aborted;
        } else if (error) {
            result = error;
        } else {
            // A listener whose backlog is full makes a non-blocking connect return EAGAIN, which
            // Asio then reports as connected; the socket has no peer.
            error_code peer;
            c->socket_.remote_endpoint(peer);
            result = peer;
        }
        // A failed connection cannot be used again; its descriptor goes now.
        if (result && result != asio::error::operation_aborted)
            c->closeNow(false);
        meeting.resume(self, c->strand_, false);
    }
};

struct IPCConnection::ReceiveOperation {
    std::shared_ptr<IPCConnection> c;
    std::size_t min;
    std::size_t max;
    Meeting meeting{};
    Bytes buffer{};
    std::size_t filled = 0;
    enum class Step { begin, serve, read, wait } step = Step::begin;
    error_code result{};
    bool endOfStream = false;

    template <typename Self>
    void operator()(Self& self, error_code error = {}, std::size_t count = 0) {
        if (meeting.resuming()) {
            const auto work = meeting.release();
            self.complete(result, std::move(buffer), endOfStream);
            return;
        }
        switch (step) {
            case Step::begin:
                step = Step::serve;
                meeting.begin(self, c->strand_);
                return;
            case Step::serve:
                if (c->cancelled_.load() || c->closed_) {
                    result = asio::error::operation_aborted;
                } else if (!c->socket_.is_open()) {
                    result = asio::error::not_connected;
                } else if (c->receiving_) {
                    // Only one read sequence at a time: another one would take bytes out of it.
                    result = asio::error::in_progress;
                }
                if (result) {
                    meeting.resume(self, c->strand_, true);
                    return;
                }
                c->receiving_ = true;
                serve(self, true);
                return;
            case Step::read:
                // A frame's header or payload, read by the reactor straight into its buffer.
                filled += count;
                if (c->closed_ || error == asio::error::operation_aborted) {
                    finish(self, false);
                    return;
                }
                c->readEnded(error);
                serve(self, false);
                return;
            case Step::wait:
                if (c->closed_ || error == asio::error::operation_aborted) {
                    finish(self, false);
                    return;
                }
                // The end and failures are read again by recv(2) and recorded there.
                serve(self, false, error);
                return;
        }
    }

    // From the bytes read ahead, reading more while they fall short of the minimum. `atOnce`: this
    // may still run inside the caller's initiation.
    template <typename Self>
    void serve(Self& self, bool atOnce, const error_code& waited = {}) {
        for (;;) {
            c->takeAhead(buffer, filled, max);
            if (filled >= min || c->receiveFailure_ || c->endOfStream_ || c->closed_)
                break;
            if (!c->readNow(buffer, filled, min, max)) {
                // The wait saw a failure that the socket no longer reports: it stays the failure.
                if (waited && waited != asio::error::eof) {
                    c->receiveFailure_ = waited;
                    break;
                }
                // Everything taken from the operation before it is moved into its own completion.
                Socket& socket = c->socket_;
                const Strand& strand = c->strand_;
                if (min == max) {
                    step = Step::read;
                    const auto into = asio::buffer(buffer.data() + filled, max - filled);
                    socket.async_read_some(into, onStrand(strand, std::move(self)));
                } else {
                    // A peek at one byte, not a bare readiness wait: Asio tries a receive at once
                    // under its lock, so data that arrived since the last recv(2) cannot slip by,
                    // and no buffer is taken while the connection is idle.
                    step = Step::wait;
                    const auto into = asio::buffer(&c->peeked_, 1);
                    socket.async_receive(into, Socket::message_peek,
                                         onStrand(strand, std::move(self)));
                }
                return;
            }
        }
        finish(self, atOnce);
    }

    template <typename Self>
    void finish(Self& self, bool atOnce) {
        if (c->closed_) {
            result = asio::error::operation_aborted;
        } else if (filled < min) {
            if (c->receiveFailure_) {
                result = c->receiveFailure_;
            } else {
                endOfStream = c->endOfStream_;
            }
        }
        buffer.resize(filled);
        c->receiving_ = false;
        meeting.resume(self, c->strand_, atOnce);
    }
};

struct IPCConnection::SendOperation {
    std::shared_ptr<IPCConnection> c;
    Bytes data;
    bool shutdown;
    Meeting meeting{};
    bool begun = false;
    bool writing = false;
    error_code result{};

    template <typename Self>
    void operator()(Self& self, error_code error = {}, std::size_t = 0) {
        if (meeting.resuming()) {
            const auto work = meeting.release();
            self.complete(result);
            return;
        }
        if (!begun) {
            begun = true;
            meeting.begin(self, c->strand_);
            return;
        }
        if (writing) {
            c->sending_ = false;
            result = c->closed_ ? error_code(asio::error::operation_aborted) : error;
            if (result && !c->sendFailure_)
                c->sendFailure_ = result;
            meeting.resume(self, c->strand_, false);
            return;
        }
        if (c->cancelled_.load() || c->closed_) {
            result = asio::error::operation_aborted;
        } else if (!c->socket_.is_open()) {
            result = asio::error::not_connected;
        } else if (c->sending_) {
            // Only one write sequence at a time.
            result = asio::error::in_progress;
        } else if (shutdown && !c->sendFailure_) {
            // Every earlier send has completed: the end goes after their last byte.
            c->socket_.shutdown(Socket::shutdown_send, result);
            c->sendShut_ = true;
            if (!result)
                c->sendFailure_ = asio::error::broken_pipe;
        } else if (c->sendFailure_ || data.empty()) {
            result = c->sendFailure_;
        } else {
            c->sending_ = true;
            writing = true;
            // Everything taken from the operation before it is moved into its own completion; the
            // bytes stay where they are, in the vector the completion carries.
            Socket& socket = c->socket_;
            const auto from = asio::buffer(data);
            asio::async_write(socket, from, onStrand(c->strand_, std::move(self)));
            return;
        }
        meeting.resume(self, c->strand_, true);
    }
};

template <typename Token>
auto IPCConnection::start(Token&& token) {
    return asio::async_compose<Token, void(error_code)>(ConnectOperation{shared_from_this()},
                                                        token);
}

template <typename Token>
auto IPCConnection::receive(std::size_t min, std::size_t max, Token&& token) {
    return asio::async_compose<Token, void(error_code, Bytes, bool)>(
        ReceiveOperation{shared_from_this(), min, max}, token);
}

template <typename Token>
auto IPCConnection::transmit(Bytes data, bool shutdown, Token&& token) {
    return asio::async_compose<Token, void(error_code)>(
        SendOperation{shared_from_this(), std::move(data), shutdown}, token);
}

void IPCConnection::takeAhead(Bytes& buffer, std::size_t& filled, std::size_t max) {
    const std::size_t count = std::min(aheadEnd_ - aheadBegin_, max - filled);
    if (count == 0)
        return;
    const std::uint8_t* from = ahead_.get() + aheadBegin_;
    if (buffer.size() >= filled + count) {
        std::memcpy(buffer.data() + filled, from, count);
    } else {
        // Appended, never zero-filled first.
        buffer.resize(filled);
        buffer.insert(buffer.end(), from, from + count);
    }
    filled += count;
    aheadBegin_ += count;
    if (aheadBegin_ == aheadEnd_) {
        // Drained: the memory goes back at once, also after a burst.
        ahead_.reset();
        aheadBegin_ = aheadEnd_ = 0;
    }
}

// One recv(2) that does not wait: into the read-ahead buffer, or straight into the receive's own
// for an exact count (a frame's header or payload: the stream is never taken beyond the frame, so
// the peer sees its bytes taken as the frames are asked for) and for one that still needs more
// than the read-ahead buffer holds. False when nothing is there yet; the end of the stream and a
// failure are recorded and count as progress.
bool IPCConnection::readNow(Bytes& buffer, std::size_t& filled, std::size_t min, std::size_t max) {
    const std::size_t wanted = max - filled;
    std::uint8_t* into = nullptr;
    std::size_t room = 0;
    if (min == max || wanted >= readAheadBytes) {
        // Kept at its full size until the receive completes, so it is filled only once.
        if (buffer.size() < max)
            buffer.resize(max);
        into = buffer.data() + filled;
        room = wanted;
    } else {
        // Not zero-filled: recv(2) writes what it reports and nothing beyond is read.
        ahead_.reset(new std::uint8_t[readAheadBytes]);
        into = ahead_.get();
        room = readAheadBytes;
    }
    const ssize_t count =
        retryOnInterrupt([&] { return ::recv(socket_.native_handle(), into, room, MSG_DONTWAIT); });
    if (count > 0 && into != ahead_.get()) {
        filled += static_cast<std::size_t>(count);
        return true;
    }
    if (count > 0) {
        aheadBegin_ = 0;
        aheadEnd_ = static_cast<std::size_t>(count);
        return true;
    }
    ahead_.reset();
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    readEnded(count == 0 ? error_code(asio::error::eof)
                         : error_code(errno, asio::error::get_system_category()));
    return true;
}

// A read that gave no bytes: the end of the stream, or a failure that every later read repeats.
// A peer that ends its stream while still able to read what we send has shut down its own
// sending direction: that is the end of the stream. A peer that closed the whole connection while
// our sending direction was still open has not ended its stream but gone away, and that fails
// with connection_reset, as when it left bytes of ours unread. Once our own sending direction is
// shut down the two cannot be told apart; the end of the stream is then taken as such.
void IPCConnection::readEnded(const error_code& error) {
    if (!error)
        return;
    if (error != asio::error::eof) {
        receiveFailure_ = error;
    } else if (!sendShut_ && peerClosed()) {
        receiveFailure_ = asio::error::connection_reset;
    } else {
        endOfStream_ = true;
    }
}

bool IPCConnection::peerClosed() {
    // A peer's close leaves both directions of our socket shut down, which poll(2) reports as a
    // hang-up; its shutdown of its sending direction ends only our receiving one.
    pollfd state{socket_.native_handle(), POLLIN, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) != 0;
}

void IPCConnection::closeNow(bool gracefully) {
    if (closed_)
        return;
    closed_ = true;
    cancelled_.store(true);
    ahead_.reset();
    aheadBegin_ = aheadEnd_ = 0;
    if (socket_.is_open()) {
        error_code ignored;
        if (gracefully)
            socket_.shutdown(Socket::shutdown_both, ignored);
        // Pending reads, writes and the connect complete with operation_aborted.
        socket_.close(ignored);
    }
}

// ---------------------------------------------------------------------------
// The channel

namespace {

// What a time-out does to the connection: force-cancel it. Weak, so a pending deadline or gate does
// not keep the connection alive on its own.
std::function<void()> closer(const std::shared_ptr<IPCConnection>& connection) {
    return [weak = std::weak_ptr<IPCConnection>(connection)] {
        if (auto c = weak.lock())
            c->close();
    };
}

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::shared_ptr<IPCConnection> IPCConnection::create(asio::any_io_executor executor,
                                                     std::string socket,
                                                     Limits::Seconds stepTimeout) {
    return std::shared_ptr<IPCConnection>(
        new IPCConnection(std::move(executor), std::move(socket), stepTimeout));
}

IPCConnection::IPCConnection(asio::any_io_executor executor, std::string socket,
                             Limits::Seconds stepTimeout)
    : executor_(std::move(executor)),
      strand_(strandOf<Strand>(executor_)),
      path_(std::move(socket)),
      stepTimeout_(stepTimeout),
      socket_(strand_) {}

IPCConnection::~IPCConnection() {
    // Graceful cancel. Every operation holds the connection, so none is pending here and nothing
    // else touches the socket.
    closeNow(true);
}

void IPCConnection::close() {
    cancelled_.store(true);
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeNow(false); });
}

// The timed operations, built in plain functions and only awaited in the coroutines: g++ 12
// destroys a lambda or a braced temporary twice when it is created inside a co_await expression.
// Each waits on its one-shot gate, whose time-out closes the connection.
auto IPCConnection::gatedReceive(std::size_t count, Limits::Seconds timeout) {
    using Gate = CallbackGate<Bytes>;
    const auto self = shared_from_this();
    return Gate::wait(
        executor_, timeout, closer(self),
        [self, count](std::shared_ptr<Gate> gate) {
            self->receive(count, count, [gate, count](const error_code& error, Bytes bytes, bool) {
                // A stream that ended early gives fewer bytes.
                if (!error && bytes.size() == count) {
                    gate->finish(std::move(bytes));
                } else {
                    gate->finish(IPCError::disconnected);
                }
            });
        },
        asio::use_awaitable);
}

auto IPCConnection::gatedSend(Bytes data, Limits::Seconds timeout) {
    using Gate = CallbackGate<void>;
    const auto self = shared_from_this();
    return Gate::wait(
        executor_, timeout, closer(self),
        [self, bytes = std::move(data)](std::shared_ptr<Gate> gate) mutable {
            self->transmit(std::move(bytes), false, [gate](const error_code& error) {
                if (error) {
                    gate->finish(IPCError::disconnected);
                } else {
                    gate->finish(std::monostate{});
                }
            });
        },
        asio::use_awaitable);
}

asio::awaitable<void> IPCConnection::connect(std::string capability, IPCRole role) {
    const auto self = shared_from_this();
    // One deadline for the handshake, moved on at each step; once a step's time has passed it
    // closes the connection, which fails that step.
    const auto deadline = Deadline::create(executor_, closer(self));
    deadline->expiresAfter(stepTimeout_);
    auto started = start(asTuple);
    auto [failure] = co_await std::move(started);
    if (failure) {
        deadline->clear();
        throw deadline->expired() ? IPCError::timedOut : IPCError::disconnected;
    }

    try {
        deadline->expiresAfter(stepTimeout_);
        const Bytes server = co_await readExactly(IPCAuthentication::challengeBytes);
        Bytes client(IPCAuthentication::challengeBytes);
        if (RAND_bytes(client.data(), static_cast<int>(client.size())) != 1) {
            throw IPCError::unauthorized;
        }
        // An unusable capability is found here, before anything is sent.
        const Bytes proof = IPCAuthentication::clientResponse(capability, role, server, client);
        Bytes response;
        response.reserve(1 + proof.size());
        response.push_back(byteOf(role));
        response.insert(response.end(), proof.begin(), proof.end());
        deadline->expiresAfter(stepTimeout_);
        co_await sendOwned(std::move(response), std::nullopt);
        deadline->expiresAfter(stepTimeout_);
        const Bytes serverProof = co_await readExactly(IPCAuthentication::proofBytes);
        deadline->clear();
        IPCAuthentication::verifyServer(serverProof, capability, role, server, client);
    } catch (const IPCError& error) {
        deadline->clear();
        close();
        // A step the deadline cut short failed because the connection was closed.
        throw deadline->expired() ? IPCError::timedOut : error;
    } catch (...) {
        deadline->clear();
        // Whatever ended the handshake, also asio's error for a cancelled caller, the stream
        // cannot be authenticated any more.
        close();
        throw;
    }
}

asio::awaitable<Bytes> IPCConnection::readExactly(std::size_t count,
                                                  std::optional<Limits::Seconds> timeout) {
    if (count < 1 || count > maxFrame)
        throw IPCError::invalidFrame;
    const auto self = shared_from_this();
    if (timeout) {
        auto operation = gatedReceive(count, *timeout);
        co_return gateValue<Bytes>(co_await std::move(operation));
    }
    // Without a time-out no gate: the socket's own completion resumes the caller.
    auto operation = receive(count, count, asTuple);
    auto [error, bytes, endOfStream] = co_await std::move(operation);
    // A stream that ended early gives fewer bytes.
    if (error || bytes.size() != count)
        throw IPCError::disconnected;
    co_return std::move(bytes);
}

asio::awaitable<Bytes> IPCConnection::receiveFrame() {
    const auto self = shared_from_this();
    const Bytes header = co_await readExactly(FrameCodec::headerBytes);
    const std::uint32_t length = FrameCodec::announced(header.data());
    if (length > maxFrame) {
        // The rest of the stream cannot be framed any more.
        close();
        throw IPCError::invalidFrame;
    }
    if (length == 0)
        co_return Bytes{};
    co_return co_await readExactly(length);
}

asio::awaitable<void> IPCConnection::sendFrame(ByteView payload) {
    auto frame = FrameCodec::frame(payload);
    if (!frame)
        throw IPCError::invalidFrame;
    const auto self = shared_from_this();
    co_await sendOwned(std::move(*frame), std::nullopt);
}

asio::awaitable<void> IPCConnection::send(ByteView data, std::optional<Limits::Seconds> timeout) {
    // The connection keeps its own copy: a send that timed out may still be in the kernel's
    // hands after the caller's buffer is gone.
    co_await sendOwned(Bytes(data.begin(), data.end()), timeout);
}

asio::awaitable<void> IPCConnection::sendOwned(Bytes data, std::optional<Limits::Seconds> timeout) {
    const auto self = shared_from_this();
    if (timeout) {
        auto operation = gatedSend(std::move(data), *timeout);
        gateValue<void>(co_await std::move(operation));
        co_return;
    }
    auto operation = transmit(std::move(data), false, asTuple);
    auto [error] = co_await std::move(operation);
    if (error)
        throw IPCError::disconnected;
}

asio::awaitable<std::optional<Bytes>> IPCConnection::receiveSome() {
    const auto self = shared_from_this();
    auto operation = receive(1, Limits::rawReceiveMax, asTuple);
    auto [error, bytes, endOfStream] = co_await std::move(operation);
    if (error)
        throw IPCError::disconnected;
    // Bytes that arrived together with the end are still delivered; the next call reports the end.
    if (!bytes.empty())
        co_return std::optional<Bytes>(std::move(bytes));
    if (endOfStream)
        co_return std::nullopt;
    throw IPCError::disconnected;
}

asio::awaitable<void> IPCConnection::finishWrite() {
    // One write sequence at a time: every earlier send has completed already, and an empty send
    // writes nothing.
    co_await sendOwned(Bytes{}, std::nullopt);
}

asio::awaitable<void> IPCConnection::shutdownWrite() {
    const auto self = shared_from_this();
    auto operation = transmit(Bytes{}, true, asTuple);
    auto [error] = co_await std::move(operation);
    if (error)
        throw IPCError::disconnected;
}

}  // namespace kestrova

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer builds only. A connection shares the strand of whoever drives it, wrapped in an
// any_io_executor; the wrapper's shared count is released with a release decrement and an acquire
// fence, and ThreadSanitizer does not model fences, so the last release on a pool thread reads as
// a race with an earlier one on another thread. Only that release is left out of the reports.
// Weak: the extension host names the same release for its strands, and its definition wins where
// both are linked.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif
