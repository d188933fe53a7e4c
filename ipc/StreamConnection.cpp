#include "ipc/StreamConnection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace kestrova {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t readAheadBytes = 65'536;

// Paths the kernel would refuse or read differently: empty, too long for
// sun_path, or holding a NUL (which would name the abstract namespace).
bool usablePath(const std::string& path) {
    return !path.empty() && path.size() < sizeof(sockaddr_un{}.sun_path) &&
           path.find('\0') == std::string::npos;
}

// A socket completion of ours: runs on the connection's strand, and is marked as
// the continuation of the operation that started it, so a completion that is
// ready at once stays on the initiating thread instead of waking another one.
template <typename Strand, typename Function>
struct OnStrand {
    using executor_type = Strand;
    Strand strand;
    Function function;

    executor_type get_executor() const noexcept { return strand; }
    template <typename... Args>
    void operator()(Args&&... args) {
        function(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(OnStrand*) { return true; }
};

template <typename Strand, typename Function>
OnStrand<Strand, Function> onStrand(const Strand& strand, Function function) {
    return {strand, std::move(function)};
}

// The executor's own strand when it is one, so that a connection shares the strand of whoever
// drives it and its completions run inline there.
template <typename Strand, typename Executor>
Strand strandOfImpl(const Executor& executor) {
    if (const auto* strand = executor.template target<Strand>())
        return *strand;
    return asio::make_strand(executor);
}

}  // namespace

StreamConnection::Strand StreamConnection::strandOf(const Executor& executor) {
    return strandOfImpl<Strand>(executor);
}

std::shared_ptr<StreamConnection> StreamConnection::create(Executor executor, std::string path) {
    return std::shared_ptr<StreamConnection>(
        new StreamConnection(std::move(executor), std::move(path)));
}

StreamConnection::StreamConnection(Executor executor, std::string path)
    : executor_(std::move(executor)),
      strand_(strandOf(executor_)),
      path_(std::move(path)),
      socket_(strand_) {}

StreamConnection::~StreamConnection() = default;

void StreamConnection::startImpl(StateHandler handler) {
    asio::dispatch(strand_, [self = shared_from_this(), h = std::move(handler)]() mutable {
        PendingCompletion<void(State)> completion(std::move(h), self->strand_);
        if (self->cancelled_.load() || self->closed_) {
            completion.post(State::cancelled);
            return;
        }
        if (self->started_ || !usablePath(self->path_)) {
            self->started_ = true;
            completion.post(State::failed);
            return;
        }
        self->started_ = true;
        // Asio would open the socket without close-on-exec; open it ourselves.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            completion.post(State::failed);
            return;
        }
        error_code error;
        self->socket_.assign(asio::local::stream_protocol(), fd, error);
        if (error) {
            ::close(fd);
            completion.post(State::failed);
            return;
        }
        self->connecting_ = std::move(completion);
        self->socket_.async_connect(
            asio::local::stream_protocol::endpoint(self->path_),
            onStrand(self->strand_, [self](const error_code& e) { self->connected(e); }));
    });
}

void StreamConnection::connected(const error_code& error) {
    auto completion = std::move(connecting_);
    State state = State::ready;
    if (closed_ || cancelled_.load() || error == asio::error::operation_aborted) {
        state = State::cancelled;
    } else if (error) {
        state = State::failed;
    } else {
        // A listener whose backlog is full makes a non-blocking connect return
        // EAGAIN, which Asio then reports as connected; the socket has no peer.
        error_code peer;
        socket_.remote_endpoint(peer);
        if (peer)
            state = State::failed;
    }
    if (state == State::failed) {
        // A failed connection cannot be used again; release its descriptor now.
        closeNow(false);
    }
    completion.dispatch(state);
}

void StreamConnection::receiveImpl(std::size_t min, std::size_t max, ReceiveHandler handler) {
    asio::dispatch(strand_, [self = shared_from_this(), min, max,
                             h = std::move(handler)]() mutable {
        PendingCompletion<void(error_code, Bytes, bool)> completion(std::move(h), self->strand_);
        if (max == 0 || min > max) {
            completion.post(error_code(asio::error::invalid_argument), Bytes{}, false);
            return;
        }
        // Behind a receive in flight, an aborted one waits its turn so that
        // completions keep the issue order.
        if ((self->cancelled_.load() || self->closed_) && !self->receiving_) {
            completion.post(error_code(asio::error::operation_aborted), Bytes{}, false);
            return;
        }
        if (!self->socket_.is_open() && !self->receiving_) {
            completion.post(error_code(asio::error::not_connected), Bytes{}, false);
            return;
        }
        self->receives_.push_back(ReceiveRequest{min, max, std::move(completion), {}, 0});
        self->nextReceive();
    });
}

void StreamConnection::nextReceive() {
    if (receiving_ || receives_.empty())
        return;
    receiving_ = true;
    serve(true);
}

// The front receive from the bytes read ahead, reading more while they fall short of its minimum.
// `initiating`: this may still run inside the caller's initiation, where its completion must not.
void StreamConnection::serve(bool initiating, const error_code& waited) {
    auto& request = receives_.front();
    for (;;) {
        takeBuffered(request);
        if (request.filled >= request.min || receiveFailure_ || endOfStream_ || closed_)
            break;
        if (!readAhead(request)) {
            // The wait saw a failure that the socket no longer reports: it stays the failure.
            if (waited && waited != asio::error::eof) {
                receiveFailure_ = waited;
                break;
            }
            if (request.min == request.max) {
                readExact(request);
            } else {
                awaitReadable();
            }
            return;
        }
    }
    completeReceive(initiating);
}

void StreamConnection::takeBuffered(ReceiveRequest& request) {
    const std::size_t count = std::min(aheadEnd_ - aheadBegin_, request.max - request.filled);
    if (count == 0)
        return;
    const std::uint8_t* from = ahead_.get() + aheadBegin_;
    if (request.buffer.size() >= request.filled + count) {
        std::memcpy(request.buffer.data() + request.filled, from, count);
    } else {
        // Appended, never zero-filled first.
        request.buffer.resize(request.filled);
        request.buffer.insert(request.buffer.end(), from, from + count);
    }
    request.filled += count;
    aheadBegin_ += count;
    if (aheadBegin_ == aheadEnd_) {
        // Drained: the memory goes back at once, also after a burst.
        ahead_.reset();
        aheadBegin_ = aheadEnd_ = 0;
    }
}

// One recv(2) that does not wait: into the read-ahead buffer, or straight into the request's own
// for a request of an exact count (a frame's header or payload: the stream is never taken beyond
// the frame, so the peer sees its bytes taken as the frames are asked for) and for one that still
// needs more than the read-ahead buffer holds. False when nothing is there yet; the end of the
// stream and a failure are recorded and count as progress.
bool StreamConnection::readAhead(ReceiveRequest& request) {
    const std::size_t wanted = request.max - request.filled;
    std::uint8_t* into = nullptr;
    std::size_t room = 0;
    if (request.min == request.max || wanted >= readAheadBytes) {
        // Kept at its full size until the request completes, so it is filled only once.
        if (request.buffer.size() < request.max)
            request.buffer.resize(request.max);
        into = request.buffer.data() + request.filled;
        room = wanted;
    } else {
        // Not zero-filled: recv(2) writes what it reports and nothing beyond is read.
        ahead_.reset(new std::uint8_t[readAheadBytes]);
        into = ahead_.get();
        room = readAheadBytes;
    }
    ssize_t count;
    do {
        count = ::recv(socket_.native_handle(), into, room, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count > 0 && into != ahead_.get()) {
        request.filled += static_cast<std::size_t>(count);
        return true;
    }
    if (into == ahead_.get() && count > 0) {
        aheadBegin_ = 0;
        aheadEnd_ = static_cast<std::size_t>(count);
        return true;
    }
    ahead_.reset();
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    if (count == 0 && !sendShut_ && peerClosed()) {
        receiveFailure_ = asio::error::connection_reset;
    } else if (count == 0) {
        endOfStream_ = true;
    } else {
        receiveFailure_ = error_code(errno, asio::error::get_system_category());
    }
    return true;
}

// An exact count has its buffer already (a frame's header or payload): the reactor reads into it
// as the bytes come, one system call each time.
void StreamConnection::readExact(ReceiveRequest& request) {
    socket_.async_read_some(
        asio::buffer(request.buffer.data() + request.filled, request.max - request.filled),
        onStrand(strand_, [self = shared_from_this()](const error_code& error, std::size_t count) {
            auto& waiting = self->receives_.front();
            waiting.filled += count;
            if (self->closed_ || error == asio::error::operation_aborted) {
                self->completeReceive();
                return;
            }
            if (error == asio::error::eof) {
                if (!self->sendShut_ && self->peerClosed()) {
                    self->receiveFailure_ = asio::error::connection_reset;
                } else {
                    self->endOfStream_ = true;
                }
            } else if (error) {
                self->receiveFailure_ = error;
            }
            self->serve(false);
        }));
}

void StreamConnection::awaitReadable() {
    // A peek at one byte, not a bare readiness wait: Asio tries a receive at once under its lock,
    // so data that arrived since the last recv(2) cannot slip by, and no buffer is taken while the
    // connection is idle.
    socket_.async_receive(
        asio::buffer(&peeked_, 1), Socket::message_peek,
        onStrand(strand_, [self = shared_from_this()](const error_code& error, std::size_t) {
            if (error == asio::error::operation_aborted || self->closed_) {
                self->completeReceive();
                return;
            }
            // The end and failures are read again by recv(2) and recorded there.
            self->serve(false, error);
        }));
}

void StreamConnection::completeReceive(bool initiating) {
    auto& request = receives_.front();
    error_code result;
    bool endOfStream = false;
    if (closed_) {
        result = asio::error::operation_aborted;
    } else if (request.filled < request.min) {
        if (receiveFailure_) {
            result = receiveFailure_;
        } else {
            endOfStream = endOfStream_;
        }
    }
    Bytes bytes = std::move(request.buffer);
    bytes.resize(request.filled);
    auto completion = std::move(request.completion);
    receives_.pop_front();
    receiving_ = false;
    // The handler may issue the next receive itself; the queue is consistent here. Inside the
    // caller's initiation it runs only later, queued on this thread (a post through the strand
    // would hand the strand to another thread).
    if (initiating) {
        completion.defer(strand_.get_inner_executor(), result, std::move(bytes), endOfStream);
    } else {
        completion.dispatch(result, std::move(bytes), endOfStream);
    }
    if (closed_ || cancelled_.load()) {
        failQueued(asio::error::operation_aborted);
    } else {
        nextReceive();
    }
}

bool StreamConnection::peerClosed() {
    // A peer's close leaves both directions of our socket shut down, which poll(2) reports as a
    // hang-up; its shutdown of its sending direction ends only our receiving one.
    pollfd state{socket_.native_handle(), POLLIN, 0};
    return ::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) != 0;
}

void StreamConnection::sendImpl(Bytes data, SendHandler handler) {
    enqueueSend(std::move(data), false, std::move(handler));
}

void StreamConnection::shutdownSendImpl(SendHandler handler) {
    enqueueSend(Bytes{}, true, std::move(handler));
}

void StreamConnection::enqueueSend(Bytes data, bool shutdown, SendHandler handler) {
    asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(data), shutdown,
                             h = std::move(handler)]() mutable {
        PendingCompletion<void(error_code)> completion(std::move(h), self->strand_);
        if ((self->cancelled_.load() || self->closed_) && !self->sending_) {
            completion.post(error_code(asio::error::operation_aborted));
            return;
        }
        if (!self->socket_.is_open() && !self->sending_) {
            completion.post(error_code(asio::error::not_connected));
            return;
        }
        self->sends_.push_back(SendRequest{std::move(bytes), std::move(completion), shutdown});
        self->nextSend();
    });
}

void StreamConnection::nextSend() {
    if (sending_ || sends_.empty())
        return;
    sending_ = true;
    auto& request = sends_.front();
    if (request.shutdown && !sendFailure_) {
        // Every earlier send has completed: the end goes after their last byte.
        error_code error;
        socket_.shutdown(Socket::shutdown_send, error);
        sendShut_ = true;
        if (!error)
            sendFailure_ = asio::error::broken_pipe;
        asio::post(strand_, [self = shared_from_this(), error] { self->sent(error); });
        return;
    }
    if (sendFailure_ || request.data.empty()) {
        // Completed through the strand, never inside the caller's initiation.
        asio::post(strand_, [self = shared_from_this()] { self->sent(self->sendFailure_); });
        return;
    }
    asio::async_write(socket_, asio::buffer(request.data),
                      onStrand(strand_, [self = shared_from_this()](
                                            const error_code& e, std::size_t) { self->sent(e); }));
}

void StreamConnection::sent(const error_code& error) {
    error_code result = closed_ ? error_code(asio::error::operation_aborted) : error;
    if (result && !sendFailure_)
        sendFailure_ = result;
    auto completion = std::move(sends_.front().completion);
    sends_.pop_front();
    sending_ = false;
    completion.dispatch(result);
    if (closed_ || cancelled_.load()) {
        failQueued(asio::error::operation_aborted);
    } else {
        nextSend();
    }
}

void StreamConnection::cancel() {
    cancelled_.store(true);
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeNow(false); });
}

void StreamConnection::cancelGracefully() {
    cancelled_.store(true);
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeNow(true); });
}

void StreamConnection::closeNow(bool gracefully) {
    if (closed_)
        return;
    closed_ = true;
    cancelled_.store(true);
    error_code ignored;
    ahead_.reset();
    aheadBegin_ = aheadEnd_ = 0;
    if (socket_.is_open()) {
        if (gracefully)
            socket_.shutdown(Socket::shutdown_both, ignored);
        // Pending reads, writes and the connect complete with operation_aborted.
        socket_.close(ignored);
    }
    failQueued(asio::error::operation_aborted);
}

void StreamConnection::failQueued(const error_code& error) {
    // While an operation of a direction is in flight, its own completion reports
    // the abort and then comes back here, so completions keep the issue order.
    std::deque<ReceiveRequest> receives;
    if (!receiving_)
        receives.swap(receives_);
    std::deque<SendRequest> sends;
    if (!sending_)
        sends.swap(sends_);
    for (auto& request : receives)
        request.completion.post(error, Bytes{}, false);
    for (auto& request : sends)
        request.completion.post(error);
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
