#include "platform/StreamConnection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace kestrova {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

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

}  // namespace

std::shared_ptr<StreamConnection> StreamConnection::create(Executor executor, std::string path) {
    return std::shared_ptr<StreamConnection>(
        new StreamConnection(std::move(executor), std::move(path)));
}

StreamConnection::StreamConnection(Executor executor, std::string path)
    : executor_(std::move(executor)),
      strand_(asio::make_strand(executor_)),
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
    if (receiveFailure_) {
        asio::post(strand_,
                   [self = shared_from_this()] { self->received(self->receiveFailure_, 0); });
        return;
    }
    if (endOfStream_) {
        // Asio stops trying a read at once after a stream socket gave its end,
        // and waits for a readiness edge that never comes: a read after the end
        // would hang. The end is final, so report it again.
        asio::post(strand_, [self = shared_from_this()] { self->received(asio::error::eof, 0); });
        return;
    }
    auto& request = receives_.front();
    request.buffer.resize(request.max);
    readMore();
}

void StreamConnection::readMore() {
    auto& request = receives_.front();
    socket_.async_read_some(
        asio::buffer(request.buffer.data() + request.filled, request.max - request.filled),
        onStrand(strand_, [self = shared_from_this()](const error_code& e, std::size_t count) {
            self->received(e, count);
        }));
}

void StreamConnection::received(const error_code& error, std::size_t count) {
    auto& request = receives_.front();
    request.filled += count;
    error_code result = error;
    bool endOfStream = false;
    if (closed_) {
        result = asio::error::operation_aborted;
    } else if (error == asio::error::eof && !endOfStream_ && !sendShut_ && peerClosed()) {
        result = asio::error::connection_reset;
        receiveFailure_ = result;
    } else if (error == asio::error::eof) {
        result = {};
        endOfStream = true;
        endOfStream_ = true;
    } else if (!error && request.filled < request.min) {
        readMore();
        return;
    } else if (error) {
        // As after the end, Asio would wait for a readiness edge that has been used up: a failed
        // stream stays failed.
        receiveFailure_ = error;
    }
    Bytes bytes = std::move(request.buffer);
    bytes.resize(request.filled);
    auto completion = std::move(request.completion);
    receives_.pop_front();
    receiving_ = false;
    // The handler may issue the next receive itself; the queue is consistent here.
    completion.dispatch(result, std::move(bytes), endOfStream);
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
