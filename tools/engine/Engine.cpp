#include "tools/engine/Engine.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/Errors.hpp"
#include "base/Uuid.hpp"
#include "ipc/Limits.hpp"
#include "platform/DescriptorLimit.hpp"
#include "platform/Limits.hpp"
#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "provider/EngineMessages.hpp"
#include "tools/engine/Destination.hpp"
#include "tools/engine/FlowFaults.hpp"
#include "tools/engine/FlowLog.hpp"
#include "tools/engine/Frames.hpp"
#include "tools/engine/HelperChild.hpp"
#include "tools/engine/Limits.hpp"
#include "tools/engine/Lines.hpp"
#include "tools/engine/ServerHandshake.hpp"
#include "tools/engine/SessionFolder.hpp"

namespace kestrova::engine {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Local = asio::local::stream_protocol;
using Tcp = asio::ip::tcp;
using Udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// A client gets this long for each step of its greeting: the handshake
// response and, on a flow connection, the NewFlow frame. The extension's own
// steps wait as long, so a working client is never cut short.
constexpr auto greetingStep =
    std::chrono::duration_cast<Clock::duration>(Limits::connectStepTimeout);

// A NewFlow frame is read where it lies, without taking it, so that a refused flow can be closed
// with it unread: it must fit in what the socket holds. A flow's description is a host name and a
// process path, far below this.
constexpr std::size_t newFlowFrameMax = 16 * 1'024;

// The destinations one UDP flow may send to, each with a relay socket of its own. Datagrams to a
// destination beyond these are lost.
constexpr std::size_t relaysPerFlow = 8;

// Standard output, one line per write. A reader that went away is nobody
// listening: the engine goes on serving and prints nothing more.
class LineOutput {
  public:
    void write(std::string line) {
        if (gone_)
            return;
        line.push_back('\n');
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = retryOnInterrupt([&] { return ::write(STDOUT_FILENO, data, left); });
            if (n >= 0) {
                data += n;
                left -= static_cast<std::size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // An inherited non-blocking descriptor: wait for room instead of spinning.
                pollfd room{STDOUT_FILENO, POLLOUT, 0};
                ::poll(&room, 1, -1);
            } else {
                gone_ = true;
                return;
            }
        }
    }

  private:
    bool gone_ = false;
};

class Link;

class Engine {
  public:
    Engine(asio::io_context& io, const Options& options, Lines::StartInput session,
           UniqueFd listener, asio::signal_set& signals, asio::signal_set& controlSignal,
           FlowLog& log)
        : io_(io),
          options_(options),
          log_(log),
          session_(std::move(session)),
          acceptor_(io),
          slot_(io),
          signals_(signals),
          controlSignal_(controlSignal) {
        // The accept loop waits for readiness and accepts itself (accept4, so
        // that every descriptor is close-on-exec from its first moment).
        const int flags = ::fcntl(listener.get(), F_GETFL);
        if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "listener");
        }
        acceptor_.assign(Local(), listener.release());
    }

    void start();
    void stop();

    asio::io_context& io() { return io_; }
    const Options& options() const { return options_; }
    const std::string& capability() const { return session_.capability; }
    LineOutput& output() { return output_; }
    FlowLog& log() { return log_; }
    // The session has ended for the flows still open: the engine stops, or a control connection
    // it had has gone (the extension ends every flow of its session then).
    bool sessionOver() const { return stopping_ || controlEnded_; }
    void controlEnded() { controlEnded_ = true; }
    Local::acceptor& acceptor() { return acceptor_; }
    asio::signal_set& signals() { return signals_; }
    asio::signal_set& controlSignal() { return controlSignal_; }
    bool stopping() const { return stopping_; }
    // Closes every control connection; flow connections go on.
    void closeControl();

    // Connections count from their acceptance until they close: then their
    // descriptors are gone, even if a task still holds the link for a moment.
    std::size_t openCount() const { return open_; }
    void enter(const std::shared_ptr<Link>& link);
    void closed();
    void leave(Link* link);
    // Until a connection ends, or a short while when none is open: what the
    // accept loop does when the process is out of descriptors.
    awaitable<void> awaitSlot();

  private:
    asio::io_context& io_;
    const Options& options_;
    FlowLog& log_;
    Lines::StartInput session_;
    LineOutput output_;
    Local::acceptor acceptor_;
    asio::steady_timer slot_;
    asio::signal_set& signals_;
    asio::signal_set& controlSignal_;
    std::unordered_map<Link*, std::weak_ptr<Link>> links_;
    std::size_t open_ = 0;
    bool stopping_ = false;
    bool controlEnded_ = false;
};

// One accepted connection and the sockets its flow opened. Everything runs on
// the engine's one thread; close() may come from any task and is idempotent.
class Link : public std::enable_shared_from_this<Link> {
  public:
    Link(Engine& engine, Local::socket socket)
        : socket(std::move(socket)),
          engine_(engine),
          deadline_(engine.io()),
          idle_(engine.io()),
          rest_(engine.io()) {}
    ~Link() {
        close();
        engine_.leave(this);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // One socket per destination of a UDP flow, connected to it: only its datagrams come back,
    // and each is relayed as coming from the destination as the flow named it.
    struct Relay {
        Relay(asio::io_context& io, ZuzovidevIpc_Address named) : socket(io), named(named) {}
        Udp::socket socket;
        ZuzovidevIpc_Address named;
    };

    Local::socket socket;
    std::optional<Tcp::socket> destination;
    std::map<Udp::endpoint, std::unique_ptr<Relay>> relays;

    bool closed() const { return closed_; }
    bool control = false;                   // authenticated as the control connection
    std::unique_ptr<FlowLog::Flow> logged;  // a flow connection's entry in the flow log

    // What the relays moved, for the flow log.
    void counted(bool toRemote, std::size_t bytes) {
        if (logged)
            toRemote ? logged->toRemote(bytes) : logged->fromRemote(bytes);
    }
    void endsAs(FlowEnd end) {
        if (logged)
            logged->endAs(end);
    }

    // Whether the engine has ended its own stream towards the extension.
    bool extensionReadsAnEnd() const { return downEnded_; }

    // A TCP flow's direction has ended cleanly; once both have, so has the flow.
    void ended(bool towardsDestination) {
        (towardsDestination ? upEnded_ : downEnded_) = true;
        if (upEnded_ && downEnded_)
            close();
    }

    // Any close but the one of a flow whose two directions have ended is a teardown: the
    // destination's connection is reset (its socket lingers for no time from its start, so also
    // when the engine is killed), so that a cut transfer does not look complete there either,
    // and so that a destination that reads nothing learns of it at all (an ordinary close would
    // queue its end behind the bytes it does not take). After both ends the close is an ordinary
    // one: what the destination has not taken yet still goes out.
    void close() {
        if (closed_)
            return;
        closed_ = true;
        if (control)
            engine_.controlEnded();
        if (logged) {
            logged->finish(upEnded_ && downEnded_  ? FlowEnd::clean
                           : engine_.sessionOver() ? FlowEnd::sessionEnd
                                                   : FlowEnd::reset);
        }
        error_code ignored;
        socket.close(ignored);
        if (destination) {
            if (upEnded_ && downEnded_)
                destination->set_option(asio::socket_base::linger(false, 0), ignored);
            destination->close(ignored);
        }
        for (auto& [endpoint, relay] : relays)
            relay->socket.close(ignored);
        deadline_.cancel();
        idle_.cancel();
        rest_.cancel();
        outgoing_.clear();
        engine_.closed();
    }

    // Closes the link unless disarm() comes first.
    void arm(Clock::duration after) {
        const auto generation = ++armed_;
        deadline_.expires_after(after);
        deadline_.async_wait([weak = weak_from_this(), generation](const error_code& error) {
            // A wait that had already expired when disarm() ran still arrives
            // here without an error: the generation tells it apart.
            const auto link = weak.lock();
            if (!error && link && link->armed_ == generation)
                link->close();
        });
    }

    void disarm() {
        ++armed_;
        deadline_.cancel();
    }

    awaitable<void> untilClosed() {
        if (closed_)
            co_return;
        idle_.expires_at(Clock::time_point::max());
        error_code ignored;
        co_await idle_.async_wait(asio::redirect_error(use_awaitable, ignored));
    }

    // Carries out a relay's fault step; false when the relay must end (a cut,
    // or the link closed). The link closing ends a pause early, so that a long
    // pause never holds the engine past its stop.
    awaitable<bool> endure(FlowFaults::Step step) {
        if (step.kind == FlowFaults::Kind::cut) {
            endsAs(FlowEnd::engineFault);
            co_return false;
        }
        if (step.kind == FlowFaults::Kind::pause && !closed_) {
            rest_.expires_after(step.pause);
            error_code ignored;
            co_await rest_.async_wait(asio::redirect_error(use_awaitable, ignored));
        }
        co_return !closed_;
    }

    // Datagrams from the destinations reach the flow connection through this
    // queue, one write at a time. When the extension falls behind, further
    // datagrams are dropped, as a full socket buffer would drop them.
    void queueFrame(Bytes frame);

  private:
    friend awaitable<void> drainFrames(std::shared_ptr<Link> link);

    Engine& engine_;
    asio::steady_timer deadline_;
    asio::steady_timer idle_;
    asio::steady_timer rest_;
    std::uint64_t armed_ = 0;
    bool closed_ = false;
    bool upEnded_ = false;
    bool downEnded_ = false;
    std::deque<Bytes> outgoing_;
    bool writing_ = false;
};

awaitable<void> drainFrames(std::shared_ptr<Link> link) {
    while (!link->outgoing_.empty() && !link->closed()) {
        const Bytes frame = std::move(link->outgoing_.front());
        link->outgoing_.pop_front();
        error_code error;
        const auto buffer = asio::buffer(frame);
        co_await asio::async_write(link->socket, buffer,
                                   asio::redirect_error(use_awaitable, error));
        if (error)
            link->close();
    }
    link->writing_ = false;
}

void Link::queueFrame(Bytes frame) {
    if (closed_ || outgoing_.size() >= Limits::engineQueuedDatagrams)
        return;
    outgoing_.push_back(std::move(frame));
    if (!writing_) {
        writing_ = true;
        asio::co_spawn(engine_.io(), drainFrames(shared_from_this()), asio::detached);
    }
}

void Engine::enter(const std::shared_ptr<Link>& link) {
    links_.emplace(link.get(), link);
    ++open_;
}

void Engine::closed() {
    --open_;
    slot_.cancel();
}

void Engine::leave(Link* link) {
    links_.erase(link);
}

awaitable<void> Engine::awaitSlot() {
    slot_.expires_after(std::chrono::milliseconds(100));
    error_code ignored;
    co_await slot_.async_wait(asio::redirect_error(use_awaitable, ignored));
}

void Engine::closeControl() {
    std::vector<std::shared_ptr<Link>> control;
    for (const auto& [key, weak] : links_) {
        if (auto link = weak.lock(); link && link->control)
            control.push_back(std::move(link));
    }
    for (const auto& link : control)
        link->close();
}

void Engine::stop() {
    if (stopping_)
        return;
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    slot_.cancel();
    std::vector<std::shared_ptr<Link>> open;
    for (const auto& [key, weak] : links_) {
        if (auto link = weak.lock())
            open.push_back(std::move(link));
    }
    for (const auto& link : open)
        link->close();
}

// Sockets the engine opens itself are close-on-exec from the start, so that a
// child (the helper, later) inherits none of them.
template <typename Socket, typename Protocol>
void openCloseOnExec(Socket& socket, const Protocol& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    error_code error;
    socket.assign(protocol, fd, error);
    if (error) {
        ::close(fd);
        throw boost::system::system_error(error);
    }
}

awaitable<IPCRole> handshake(Link& link, const std::string& capability) {
    const Bytes challenge = ServerHandshake::challenge();
    const auto out = asio::buffer(challenge);
    co_await asio::async_write(link.socket, out, use_awaitable);
    std::array<std::uint8_t, ServerHandshake::responseBytes> response{};
    const auto in = asio::buffer(response);
    co_await asio::async_read(link.socket, in, use_awaitable);
    // A client that fails here is closed without a word, as the client expects.
    const auto answer = ServerHandshake::answer(response, capability, challenge);
    const auto proof = asio::buffer(answer.proof);
    co_await asio::async_write(link.socket, proof, use_awaitable);
    co_return answer.role;
}

awaitable<Bytes> readFrame(Local::socket& socket) {
    Frames::Header header{};
    const auto headerBuffer = asio::buffer(header);
    co_await asio::async_read(socket, headerBuffer, use_awaitable);
    const auto length = Frames::payloadLength(header);
    if (!length)
        throw IPCError::invalidFrame;
    Bytes payload(*length);
    if (!payload.empty()) {
        const auto payloadBuffer = asio::buffer(payload);
        co_await asio::async_read(socket, payloadBuffer, use_awaitable);
    }
    co_return payload;
}

// The first frame of a flow connection, left unread: a flow that is refused is closed with it
// still there, and the kernel resets a Unix stream closed with bytes unread, so that the extension
// meets a failure, not an end. The extension sends the frame in one piece; a frame that has not
// come whole yet is waited for (the greeting's deadline bounds the wait).
awaitable<Bytes> peekFrame(Local::socket& socket) {
    std::vector<std::uint8_t> buffer(Frames::headerBytes + newFlowFrameMax);
    for (;;) {
        const ssize_t n = retryOnInterrupt([&] {
            return ::recv(socket.native_handle(), buffer.data(), buffer.size(),
                          MSG_PEEK | MSG_DONTWAIT);
        });
        if (n == 0)
            throw IPCError::disconnected;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw IPCError::disconnected;
        if (n >= static_cast<ssize_t>(Frames::headerBytes)) {
            Frames::Header header{};
            std::copy_n(buffer.begin(), header.size(), header.begin());
            const auto length = Frames::payloadLength(header);
            if (!length || *length > newFlowFrameMax)
                throw IPCError::invalidFrame;
            if (static_cast<std::size_t>(n) >= header.size() + *length) {
                co_return Bytes(
                    buffer.begin() + static_cast<std::ptrdiff_t>(header.size()),
                    buffer.begin() + static_cast<std::ptrdiff_t>(header.size() + *length));
            }
        }
        // Looked at and waited for on the engine's one thread with no run of the reactor in
        // between: bytes that come after the look wake the wait.
        co_await socket.async_wait(Local::socket::wait_read, use_awaitable);
    }
}

// Takes the frame peekFrame() found; it lies whole in the socket.
void consumeFrame(Local::socket& socket, std::size_t payload) {
    std::vector<std::uint8_t> frame(Frames::headerBytes + payload);
    std::size_t taken = 0;
    while (taken < frame.size()) {
        const ssize_t n = retryOnInterrupt([&] {
            return ::recv(socket.native_handle(), frame.data() + taken, frame.size() - taken,
                          MSG_DONTWAIT);
        });
        if (n <= 0)
            throw IPCError::disconnected;
        taken += static_cast<std::size_t>(n);
    }
}

std::optional<ZuzovidevIpc_InterceptConf> interceptionMessage(Actions actions) {
    ZuzovidevIpc_InterceptConf message;
    switch (actions) {
        case Actions::intercept:
            message.add_actions("!" + std::to_string(::getpid()));
            return message;
        case Actions::empty:
            return message;
        case Actions::bad:
            // A process id that is certainly not the engine's own.
            message.add_actions(::getpid() == 1 ? "!2" : "!1");
            return message;
        case Actions::none:
            return std::nullopt;
    }
    return std::nullopt;
}

awaitable<void> control(Engine* engine, std::shared_ptr<Link> link) {
    if (const auto message = interceptionMessage(engine->options().actions)) {
        const Bytes frame = Frames::frame(encode(*message));
        const auto buffer = asio::buffer(frame);
        co_await asio::async_write(link->socket, buffer, use_awaitable);
    }
    if (const auto delay = engine->options().closeControlAfter)
        link->arm(*delay);
    // The extension sends nothing after the handshake: a byte from it is a
    // fault, and its end is the end of the session.
    std::array<std::uint8_t, 1> byte{};
    error_code ignored;
    const auto buffer = asio::buffer(byte);
    co_await link->socket.async_read_some(buffer, asio::redirect_error(use_awaitable, ignored));
    link->close();
}

// Where a flow may go: a loopback address written out, unless any destination
// is allowed (then also names, resolved).
template <typename Protocol>
awaitable<std::optional<typename Protocol::endpoint>> destinationOf(Engine* engine,
                                                                    ZuzovidevIpc_Address address) {
    const auto port = Destination::port(address.port());
    if (!port)
        co_return std::nullopt;
    const bool any = engine->options().allowAnyDestination;
    if (const auto literal = Destination::literal(address.host())) {
        if (!any && !Destination::isLoopback(*literal))
            co_return std::nullopt;
        co_return typename Protocol::endpoint(*literal, *port);
    }
    if (!any || address.host().empty() || address.host().find('\0') != std::string::npos) {
        co_return std::nullopt;
    }
    typename Protocol::resolver resolver(engine->io());
    error_code error;
    const auto results = co_await resolver.async_resolve(
        address.host(), std::to_string(*port), asio::redirect_error(use_awaitable, error));
    if (error || results.empty())
        co_return std::nullopt;
    co_return results.begin()->endpoint();
}

awaitable<void> toDestination(Engine* engine, std::shared_ptr<Link> link, std::uint16_t port) {
    std::vector<std::uint8_t> chunk(Limits::engineRelayChunk);
    FlowFaults faults(engine->options());
    error_code error;
    for (;;) {
        const auto in = asio::buffer(chunk.data(), std::min(chunk.size(), faults.untilDue(port)));
        const std::size_t n =
            co_await link->socket.async_read_some(in, asio::redirect_error(use_awaitable, error));
        if (error)
            break;
        const auto out = asio::buffer(chunk.data(), n);
        co_await asio::async_write(*link->destination, out,
                                   asio::redirect_error(use_awaitable, error));
        if (error)
            break;
        link->counted(true, n);
        const auto step = faults.relayed(port, n);
        const bool goOn = co_await link->endure(step);
        if (!goOn)
            break;
    }
    if (error == asio::error::eof && !link->closed()) {
        // The application ended its stream: the destination reads the end after the last byte
        // and may still answer.
        error_code ignored;
        link->destination->shutdown(Tcp::socket::shutdown_send, ignored);
        link->ended(true);
        co_return;
    }
    link->close();
}

awaitable<void> fromDestination(std::shared_ptr<Link> link) {
    std::vector<std::uint8_t> chunk(Limits::engineRelayChunk);
    error_code error;
    while (!error) {
        const auto in = asio::buffer(chunk);
        const std::size_t n = co_await link->destination->async_read_some(
            in, asio::redirect_error(use_awaitable, error));
        if (error)
            break;
        const auto out = asio::buffer(chunk.data(), n);
        co_await asio::async_write(link->socket, out, asio::redirect_error(use_awaitable, error));
        if (!error)
            link->counted(false, n);
    }
    if (error == asio::error::eof && !link->closed()) {
        // The destination ended its stream; the extension learns it as the end of ours and closes
        // the flow's write side. The application may still send, so the other direction keeps
        // going, and the connection stays open until both have ended.
        error_code ignored;
        link->socket.shutdown(Local::socket::shutdown_send, ignored);
        link->ended(false);
        co_return;
    }
    link->close();
}

// A relay stuck writing to one side reads nothing from the other, and would not learn that the
// other side has gone: an upload to a destination that reads nothing outlives the extension's
// close of the flow. Each side is watched for that apart from the relays. The extension has gone
// when its connection fails, or hangs up while the engine's own stream to it is still open (once
// that has ended, a hang-up is both ends meeting, and the relay drains what is left). The
// destination has gone when its connection fails; a hang-up there may still hold its last bytes.
awaitable<void> watchExtension(std::shared_ptr<Link> link) {
    error_code error;
    co_await link->socket.async_wait(Local::socket::wait_error,
                                     asio::redirect_error(use_awaitable, error));
    if (error || link->closed())
        co_return;
    pollfd state{link->socket.native_handle(), POLLIN, 0};
    if (::poll(&state, 1, 0) == 1 &&
        ((state.revents & POLLERR) != 0 ||
         ((state.revents & POLLHUP) != 0 && !link->extensionReadsAnEnd()))) {
        link->close();
    }
}

awaitable<void> watchDestination(std::shared_ptr<Link> link) {
    error_code error;
    co_await link->destination->async_wait(Tcp::socket::wait_error,
                                           asio::redirect_error(use_awaitable, error));
    if (error || link->closed())
        co_return;
    pollfd state{link->destination->native_handle(), POLLIN, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & POLLERR) != 0)
        link->close();
}

awaitable<void> tcpFlow(Engine* engine, std::shared_ptr<Link> link, ZuzovidevIpc_Address remote,
                        std::size_t frame) {
    const auto target = co_await destinationOf<Tcp>(engine, std::move(remote));
    if (!target || link->closed()) {
        link->endsAs(FlowEnd::refused);
        link->close();
        co_return;
    }
    link->destination.emplace(engine->io());
    openCloseOnExec(*link->destination, target->protocol());
    link->destination->set_option(asio::socket_base::linger(true, 0));
    link->arm(greetingStep);
    error_code refused;
    co_await link->destination->async_connect(*target,
                                              asio::redirect_error(use_awaitable, refused));
    link->disarm();
    if (refused || link->closed()) {
        link->endsAs(refused ? FlowEnd::refused : FlowEnd::reset);
        link->close();
        co_return;
    }
    if (link->logged) {
        error_code unknown;
        const auto local = link->destination->local_endpoint(unknown);
        if (!unknown)
            link->logged->local({local.address().to_string(), local.port()});
    }
    consumeFrame(link->socket, frame);
    asio::co_spawn(engine->io(), watchExtension(link), asio::detached);
    asio::co_spawn(engine->io(), watchDestination(link), asio::detached);
    asio::co_spawn(engine->io(), toDestination(engine, link, target->port()), asio::detached);
    co_await fromDestination(link);
}

awaitable<void> fromRelay(std::shared_ptr<Link> link, Link::Relay* relay) {
    std::vector<std::uint8_t> datagram(Limits::datagramLimit);
    for (;;) {
        error_code error;
        const auto in = asio::buffer(datagram);
        const std::size_t n =
            co_await relay->socket.async_receive(in, asio::redirect_error(use_awaitable, error));
        // A refused send (the destination's port is closed) loses that datagram, not the flow.
        if (error == asio::error::connection_refused && !link->closed())
            continue;
        if (error)
            break;
        link->counted(false, n);
        ZuzovidevIpc_UdpPacket packet;
        packet.set_data(datagram.data(), n);
        *packet.mutable_remote_address() = relay->named;
        link->queueFrame(Frames::frame(encode(packet)));
    }
    link->close();
}

// The relay socket for `target`, new when the flow sends there for the first time: bound to the
// loopback address of the destination's family when the destination is on loopback (so that it
// is reachable from this machine only), else left to the route, and connected to the destination.
// Null when the flow has as many relays as it may.
Link::Relay* relayFor(Engine* engine, const std::shared_ptr<Link>& link, Udp::endpoint target,
                      const ZuzovidevIpc_Address& named) {
    if (const auto found = link->relays.find(target); found != link->relays.end())
        return found->second.get();
    if (link->relays.size() >= relaysPerFlow)
        return nullptr;
    auto relay = std::make_unique<Link::Relay>(engine->io(), named);
    openCloseOnExec(relay->socket, target.protocol());
    error_code error;
    if (Destination::isLoopback(target.address())) {
        const auto loopback = target.address().is_v4()
                                  ? asio::ip::address(asio::ip::address_v4::loopback())
                              : target.address().to_v6().is_v4_mapped()
                                  ? asio::ip::address(asio::ip::make_address_v6(
                                        asio::ip::v4_mapped, asio::ip::address_v4::loopback()))
                                  : asio::ip::address(asio::ip::address_v6::loopback());
        relay->socket.bind(Udp::endpoint(loopback, 0), error);
    }
    if (!error)
        relay->socket.connect(target, error);
    if (error)
        return nullptr;
    Link::Relay* const kept = relay.get();
    link->relays.emplace(target, std::move(relay));
    asio::co_spawn(engine->io(), fromRelay(link, kept), asio::detached);
    return kept;
}

awaitable<void> udpFlow(Engine* engine, std::shared_ptr<Link> link) {
    FlowFaults faults(engine->options());
    for (;;) {
        const Bytes payload = co_await readFrame(link->socket);
        const auto packet = decode<ZuzovidevIpc_UdpPacket>(payload);
        // The same rules the extension applies to what it sends.
        if (!packet || !packet->has_remote_address() ||
            packet->data().size() >= Limits::datagramLimit) {
            break;
        }
        const auto target = co_await destinationOf<Udp>(engine, packet->remote_address());
        if (!target || link->closed())
            break;
        if (link->logged)
            link->logged->remote(
                {packet->remote_address().host(), packet->remote_address().port()});
        Link::Relay* const relay = relayFor(engine, link, *target, packet->remote_address());
        // A datagram that cannot be sent is lost, as datagrams are; the flow goes on.
        if (!relay)
            continue;
        error_code lost;
        const auto out = asio::buffer(packet->data());
        co_await relay->socket.async_send(out, asio::redirect_error(use_awaitable, lost));
        if (link->closed())
            co_return;
        if (lost)
            continue;
        link->counted(true, packet->data().size());
        const auto step = faults.relayed(target->port(), packet->data().size());
        const bool goOn = co_await link->endure(step);
        if (!goOn)
            break;
    }
    link->close();
}

// A TCP flow takes its NewFlow frame only once its destination has accepted the connection: a
// refused or unreachable destination closes the flow connection with the frame unread.
awaitable<void> flow(Engine* engine, std::shared_ptr<Link> link) {
    link->arm(greetingStep);
    const Bytes payload = co_await peekFrame(link->socket);
    link->disarm();
    const auto newFlow = decode<ZuzovidevIpc_NewFlow>(payload);
    if (!newFlow || (!newFlow->has_tcp() && !newFlow->has_udp()) || link->closed()) {
        link->close();
        co_return;
    }
    const auto& info =
        newFlow->has_tcp() ? newFlow->tcp().tunnel_info() : newFlow->udp().tunnel_info();
    link->logged =
        engine->log().start(*newFlow, info.has_pid() ? processUid(info.pid()) : std::nullopt);
    if (newFlow->has_tcp()) {
        co_await tcpFlow(engine, link, newFlow->tcp().remote_address(), payload.size());
    } else {
        consumeFrame(link->socket, payload.size());
        try {
            co_await udpFlow(engine, link);
        } catch (const boost::system::system_error& error) {
            // The extension ends a UDP flow by closing its connection.
            if (error.code() == asio::error::eof)
                link->endsAs(FlowEnd::clean);
            throw;
        }
    }
}

awaitable<void> serve(Engine* engine, std::shared_ptr<Link> link) {
    try {
        link->arm(greetingStep);
        const IPCRole role = co_await handshake(*link, engine->capability());
        link->disarm();
        if (engine->options().stall) {
            co_await link->untilClosed();
        } else if (role == IPCRole::control) {
            link->control = true;
            co_await control(engine, link);
        } else {
            co_await flow(engine, link);
        }
    } catch (...) {
        // The boundary of one connection's task: IPCError from the handshake or framing, a
        // socket error, whatever it was, the connection ends and the engine goes on.
        link->close();
    }
}

awaitable<void> acceptLoop(Engine* engine) {
    auto& acceptor = engine->acceptor();
    while (!engine->stopping()) {
        error_code error;
        co_await acceptor.async_wait(Local::acceptor::wait_read,
                                     asio::redirect_error(use_awaitable, error));
        if (engine->stopping() || error == asio::error::operation_aborted)
            co_return;
        if (error) {
            co_await engine->awaitSlot();
            continue;
        }
        const int fd = retryOnInterrupt([&] {
            return ::accept4(acceptor.native_handle(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
        });
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
                continue;
            }
            // Out of descriptors or memory: the connection stays queued until
            // a link ends, rather than the loop spinning on the same error.
            co_await engine->awaitSlot();
            continue;
        }
        Local::socket socket(engine->io());
        socket.assign(Local(), fd, error);
        if (error) {
            ::close(fd);
            continue;
        }
        if (engine->openCount() >= engine->options().maxConnections) {
            // Refused at once: the client sees the end instead of waiting out its time-out.
            socket.close(error);
            continue;
        }
        auto link = std::make_shared<Link>(*engine, std::move(socket));
        engine->enter(link);
        asio::co_spawn(engine->io(), serve(engine, std::move(link)), asio::detached);
    }
}

awaitable<void> awaitSignal(Engine* engine) {
    error_code error;
    co_await engine->signals().async_wait(asio::redirect_error(use_awaitable, error));
    engine->controlSignal().cancel();
    engine->stop();
}

awaitable<void> awaitControlSignal(Engine* engine) {
    for (;;) {
        error_code error;
        co_await engine->controlSignal().async_wait(asio::redirect_error(use_awaitable, error));
        if (error || engine->stopping())
            co_return;
        engine->closeControl();
    }
}

void Engine::start() {
    asio::co_spawn(io_, acceptLoop(this), asio::detached);
    asio::co_spawn(io_, awaitSignal(this), asio::detached);
    asio::co_spawn(io_, awaitControlSignal(this), asio::detached);
}

}  // namespace

int run(const Options& options) {
    // Before the io_context: a connection that its destruction ends still finds the log.
    FlowLog log(options.logFormat);
    if (options.log)
        log.alsoTo(*options.log);
    asio::io_context io(1);
    // Before anything is created on disk, so that no signal can end the
    // engine without its clean-up.
    asio::signal_set signals(io, SIGTERM, SIGINT);
    asio::signal_set controlSignal(io, SIGUSR1);
    // Every connection holds its own descriptor and a TCP socket or its UDP relays; the soft
    // limit is raised as far as that needs.
    raiseDescriptorLimit((1 + relaysPerFlow) * options.maxConnections + 64);

    Lines::StartInput session{
        Uuid::random(), {}, static_cast<std::int32_t>(::getpid()), ServerHandshake::capability()};
    SessionFolder folder(options.base, static_cast<std::uint32_t>(::getuid()), session.session);
    session.socket = folder.socketPath();
    Engine engine(io, options, session, folder.takeListener(), signals, controlSignal, log);
    engine.start();
    engine.output().write(Lines::startLine(session, options.printStartInput));
    // The capture helper's start run as the engine's child. The session lasts
    // as long as the helper: once it has ended, the engine ends too, the way a
    // signal would end it.
    std::optional<HelperChild> helper;
    if (options.helper) {
        helper.emplace(
            io, *options.helper, Lines::startLine(session, true),
            [&engine](std::string line) { engine.output().write(std::move(line)); },
            [&signals] { signals.cancel(); });
    }
    io.run();
    log.summary();
    return helper ? helper->exitStatus() : 0;
}

}  // namespace kestrova::engine
