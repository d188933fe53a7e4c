#include "tools/soak/AppFlows.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/UniqueFd.hpp"
#include "tools/soak/Constants.hpp"
#include "tools/soak/Payload.hpp"

namespace kestrova::soak {

namespace asio = boost::asio;
using boost::system::error_code;
using AnyStream = asio::generic::stream_protocol;
using LocalDatagram = asio::local::datagram_protocol;
using asio::awaitable;
using asio::use_awaitable;
using netext::FlowHandoff::Request;
using netext::FlowHandoff::Verdict;

std::string faultName(Fault fault, Transport transport) {
    const std::string suffix = transport == Transport::tcp ? "-tcp" : "-udp";
    switch (fault) {
        case Fault::none:
            return "normal" + suffix;
        case Fault::cut:
            return "engine-cut" + suffix;
        case Fault::pause:
            return "engine-pause" + suffix;
        case Fault::readError:
            return "app-read-error";
        case Fault::writeError:
            return "app-write-error";
        case Fault::bigChunk:
            return "big-chunk";
        case Fault::oversize:
            return "oversized-datagram";
        case Fault::halfClose:
            return "app-half-close";
    }
    return "unknown";
}

namespace {

Destination destinationOf(Fault fault) {
    if (fault == Fault::cut)
        return Destination::cut;
    if (fault == Fault::pause)
        return Destination::pause;
    if (fault == Fault::halfClose)
        return Destination::halfClose;
    return Destination::normal;
}

// Faults that must complete like a normal flow.
bool mustComplete(const FlowPlan& plan) {
    return !plan.endExpected && (plan.fault == Fault::none || plan.fault == Fault::pause ||
                                 plan.fault == Fault::bigChunk || plan.fault == Fault::halfClose);
}

// TCP flows that the system cuts short: the engine's cut, or the end of their session. Their
// application is a TCP socket, which must see the reset, never the end a complete transfer gives.
// It keeps its writing side open until its echo is complete, so that the cut finds both
// directions running: once its end has gone out, the engine's close would look like its end.
bool resetExpected(const FlowPlan& plan) {
    return plan.transport == Transport::tcp && (plan.fault == Fault::cut || plan.endExpected);
}

std::string label(const FlowPlan& plan) {
    return plan.phase + ": " + faultName(plan.fault, plan.transport) + " flow " +
           std::to_string(plan.id);
}

struct SocketPair {
    UniqueFd app;
    UniqueFd handed;
};

// A stream pair for a TCP flow (a loopback TCP connection where a reset is expected), a datagram
// pair for a UDP flow, whose buffers hold a datagram of the datagram limit (which the oversized
// fault sends).
std::optional<SocketPair> makePair(FlowContext* context, const FlowPlan& plan) {
    const Transport transport = plan.transport;
    if (resetExpected(plan)) {
        auto connection = context->tcp.connection();
        if (!connection)
            return std::nullopt;
        return SocketPair{std::move(connection->first), std::move(connection->second)};
    }
    const int type = transport == Transport::tcp ? SOCK_STREAM : SOCK_DGRAM;
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0)
        return std::nullopt;
    SocketPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
    if (transport == Transport::udp) {
        const int size = static_cast<int>(datagramBuffer);
        for (const int fd : {pair.app.get(), pair.handed.get()}) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    return pair;
}

// Offers the handed end, which is closed afterwards whatever the verdict: the soak never carries
// a flow itself. A taken UDP flow's request connection lands in `lifetime`: the flow lives as long
// as it stays open.
awaitable<FlowEnd> offer(FlowContext* context, const FlowPlan& plan, SocketPair& pair,
                         UniqueFd& lifetime) {
    const auto port = context->echo.port(destinationOf(plan.fault));
    Request request;
    request.transport = plan.transport;
    request.remote = HostEndpoint{"127.0.0.1", std::to_string(port)};
    if (plan.transport == Transport::udp)
        request.local = HostEndpoint{"127.0.0.1", "0"};
    ++context->figures.offered;
    auto handoff = co_await context->handoff.offer(context->extension, pair.handed.get(), request);
    pair.handed.close();
    if (!handoff) {
        context->figures.fail(label(plan) + ": the extension did not answer the hand-off");
        co_return FlowEnd::lost;
    }
    if (handoff->verdict == Verdict::left) {
        ++context->figures.refused;
        co_return FlowEnd::refused;
    }
    ++context->figures.admitted;
    lifetime = std::move(handoff->lifetime);
    if (plan.transport == Transport::udp && !lifetime) {
        context->figures.fail(label(plan) + ": a taken UDP flow came without its lifetime");
        co_return FlowEnd::lost;
    }
    co_return FlowEnd::completed;
}

// A flow that the system did not carry ends here; its hold must not wait for it.
FlowEnd notCarried(const FlowPlan& plan, FlowEnd end) {
    if (plan.hold) {
        plan.hold->settled.add();
        plan.hold->finished.add();
    }
    return end;
}

// A new flow's socket pair, its far end offered to the extension. Gives `completed` with the
// application's end in `app` once the flow is taken; any other end has been counted off the hold.
awaitable<FlowEnd> handOver(FlowContext* context, const FlowPlan& plan, UniqueFd& app,
                            UniqueFd& lifetime) {
    auto pair = makePair(context, plan);
    if (!pair) {
        context->figures.fail(label(plan) + ": no socket pair: " + std::strerror(errno));
        co_return notCarried(plan, FlowEnd::failed);
    }
    const FlowEnd verdict = co_await offer(context, plan, *pair, lifetime);
    if (verdict != FlowEnd::completed)
        co_return notCarried(plan, verdict);
    app = std::move(pair->app);
    co_return FlowEnd::completed;
}

// ---------------------------------------------------------------------------------------- TCP

// What the application side of every flow keeps: its socket, its plan, when it last moved, and
// its first problem, whose finding closes the socket.
template <typename Socket>
struct AppFlow {
    AppFlow(Socket socket, FlowPlan plan, Figures& figures)
        : socket(std::move(socket)), plan(std::move(plan)), figures(figures) {}

    Socket socket;
    FlowPlan plan;
    Figures& figures;
    Clock::time_point progress = Clock::now();
    std::string problem;

    void touch() { progress = Clock::now(); }
    void close() {
        error_code ignored;
        socket.close(ignored);
    }
    void fail(const std::string& what) {
        if (problem.empty())
            problem = what;
        close();
    }
};

// The family of a socket the soak made itself.
int familyOf(int fd) {
    int family = AF_UNIX;
    socklen_t length = sizeof family;
    ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length);
    return family;
}

struct TcpFlow : AppFlow<AnyStream::socket> {
    TcpFlow(asio::any_io_executor executor, int fd, FlowPlan plan, Figures& figures)
        : AppFlow(AnyStream::socket(executor, AnyStream(familyOf(fd), 0), fd), std::move(plan),
                  figures),
          stream(this->plan.id, this->plan.payload) {}

    Stream stream;

    std::uint64_t written = 0;
    std::uint64_t received = 0;
    bool holding = false;
    bool sawEnd = false;  // end of stream or reset
    bool reset = false;
    bool writeFailed = false;
    bool shutRead = false;
    bool appClosed = false;
    bool settled = false;  // counted in its hold
    bool done = false;
    Event readerDone;
    Event writerDone;
    Event readShut;

    std::string where() const {
        return std::to_string(received) + " of " + std::to_string(stream.total()) +
               " bytes echoed, " + std::to_string(written) + " written";
    }
};

// Waits, while the flow is held, for the release or for the reader to meet the flow's end.
awaitable<void> holdTcp(std::shared_ptr<TcpFlow> flow) {
    flow->holding = true;
    while (!flow->plan.hold->release.isSet() && !flow->readerDone.isSet())
        co_await Event::waitAny(flow->plan.hold->release, flow->readerDone, std::chrono::hours(1));
    flow->holding = false;
    flow->touch();
    if (flow->plan.hold->abandon && !flow->readerDone.isSet())
        flow->fail("hang: still open when the phase gave up on it (" + flow->where() + ")");
}

// Where an app that shuts its reading side mid-transfer does so: once all it wrote before has come
// back, so that none of the echo waits in its socket at that moment. A Unix stream socket reports
// no event to a writer whose peer stops reading while the peer's queue stays full, so a write of
// the system's already waiting on that queue would wait on; a write begun after the shutdown fails
// at once. The rest of the stream follows the shutdown, which leaves the system echo to fail on.
std::uint64_t readShutAt(std::uint64_t total) {
    return std::min<std::uint64_t>(total - 1, total / 2 + tcpChunkMax);
}

awaitable<void> tcpWriter(std::shared_ptr<TcpFlow> flow) {
    Prng prng(mix(flow->plan.id) ^ 0x7c3a9e51d2b4f688ULL);
    const std::uint64_t total = flow->stream.total();
    const std::uint64_t holdAt =
        flow->plan.hold ? std::min<std::uint64_t>(total, streamHeader + firstEcho) : 0;
    bool held = false;
    std::vector<std::uint8_t> chunk;
    error_code error;
    // The app shuts its reading side while the system still has echo to write to it: the rest
    // of the stream waits until then. Were the whole echo written before, the system would have
    // nothing to fail on.
    const std::uint64_t shutAt = readShutAt(total);
    while (flow->written < total && flow->problem.empty() && !flow->appClosed) {
        if (flow->plan.fault == Fault::writeError && flow->written >= shutAt) {
            while (!flow->readShut.isSet() && !flow->readerDone.isSet())
                co_await Event::waitAny(flow->readShut, flow->readerDone, std::chrono::hours(1));
        }
        std::uint64_t n = 0;
        if (flow->written < streamHeader)
            n = streamHeader - flow->written;
        else if (flow->plan.fault == Fault::bigChunk)
            n = total - flow->written;  // one write call for the whole payload
        else
            n = prng.between(1, tcpChunkMax);
        if (flow->plan.hold && !held)
            n = std::min(n, holdAt - flow->written);
        if (flow->plan.fault == Fault::writeError && flow->written < shutAt)
            n = std::min(n, shutAt - flow->written);
        n = std::min(n, total - flow->written);
        chunk.resize(static_cast<std::size_t>(n));
        flow->stream.fill(flow->written, chunk);
        co_await asio::async_write(flow->socket, asio::buffer(chunk),
                                   asio::redirect_error(use_awaitable, error));
        if (error) {
            flow->writeFailed = true;
            // Whichever of the two directions meets the reset first takes it.
            if (error == asio::error::connection_reset)
                flow->reset = true;
            break;
        }
        flow->written += n;
        flow->figures.bytesSent += n;
        flow->touch();
        if (flow->plan.hold && !held && flow->written >= holdAt) {
            held = true;
            co_await holdTcp(flow);
            if (flow->readerDone.isSet())
                break;  // the flow ended while held
        }
    }
    if (!error && flow->problem.empty() && !flow->appClosed) {
        if (flow->plan.fault == Fault::writeError) {
            // Until the system, whose writes to us fail, ends the flow: the app's writes fail
            // then. Probes past the stream's end are dropped by the echo server.
            const std::uint8_t probe = 0;
            while (!error) {
                co_await sleepFor(probeInterval);
                co_await asio::async_write(flow->socket, asio::buffer(&probe, 1),
                                           asio::redirect_error(use_awaitable, error));
            }
            flow->writeFailed = true;
        } else if (flow->plan.fault == Fault::readError || resetExpected(flow->plan)) {
            // No end of stream from the app: the extension's pending read is what must fail, or
            // the cut must find both directions still running.
            co_await flow->readerDone.wait(std::chrono::hours(1));
        } else {
            flow->socket.shutdown(AnyStream::socket::shutdown_send, error);
        }
    }
    flow->writerDone.set();
}

awaitable<void> tcpReader(std::shared_ptr<TcpFlow> flow) {
    std::vector<std::uint8_t> buffer(65'536);
    const std::uint64_t total = flow->stream.total();
    const std::uint64_t faultAt = total / 2;
    const std::uint64_t readyAt =
        flow->plan.hold ? std::min<std::uint64_t>(total, streamHeader + firstEcho) : 0;
    for (;;) {
        error_code error;
        const std::size_t n = co_await flow->socket.async_read_some(
            asio::buffer(buffer), asio::redirect_error(use_awaitable, error));
        if (error) {
            if (error == asio::error::eof) {
                flow->sawEnd = true;
            } else if (error == asio::error::connection_reset) {
                flow->sawEnd = true;
                flow->reset = true;
            } else if (error != asio::error::operation_aborted &&
                       error != asio::error::bad_descriptor) {
                flow->sawEnd = true;
                flow->fail("read failed: " + error.message() + " (" + flow->where() + ")");
            }
            break;
        }
        const std::span<const std::uint8_t> got(buffer.data(), n);
        if (flow->received + n > total) {
            flow->fail("corrupt: more bytes came back than were sent (" + flow->where() + ")");
            break;
        }
        if (const auto at = flow->stream.mismatch(flow->received, got); at >= 0) {
            flow->fail("corrupt: echoed byte " +
                       std::to_string(flow->received + static_cast<std::uint64_t>(at)) +
                       " differs (" + flow->where() + ")");
            break;
        }
        flow->received += n;
        flow->figures.bytesChecked += n;
        flow->touch();
        if (flow->plan.hold && !flow->settled && flow->received >= readyAt) {
            flow->settled = true;
            flow->plan.hold->settled.add();
        }
        if (flow->plan.fault == Fault::writeError && flow->received >= readShutAt(total)) {
            flow->socket.shutdown(AnyStream::socket::shutdown_receive, error);
            flow->shutRead = true;
            flow->readShut.set();
            break;
        }
        if (flow->plan.fault == Fault::readError && flow->received >= faultAt) {
            // Close with echoed bytes unread in the socket's queue.
            co_await flow->socket.async_wait(AnyStream::socket::wait_read,
                                             asio::redirect_error(use_awaitable, error));
            int queued = 0;
            if (!error)
                ::ioctl(flow->socket.native_handle(), FIONREAD, &queued);
            if (queued <= 0 && flow->problem.empty()) {
                flow->fail("the echo stopped before the app could leave bytes unread (" +
                           flow->where() + ")");
                break;
            }
            flow->appClosed = true;
            flow->close();
            break;
        }
    }
    flow->readerDone.set();
}

awaitable<void> tcpWatchdog(std::shared_ptr<TcpFlow> flow) {
    while (!flow->done) {
        co_await sleepFor(std::chrono::seconds(1));
        if (flow->done)
            break;
        if (flow->holding) {
            flow->touch();
            continue;
        }
        if (Clock::now() - flow->progress > stallDeadline) {
            flow->fail("hang: nothing moved for " +
                       std::to_string(std::chrono::seconds(stallDeadline).count()) + " s (" +
                       flow->where() + ")");
        }
    }
}

awaitable<FlowEnd> runTcp(FlowContext* context, FlowPlan plan) {
    UniqueFd app;
    UniqueFd lifetime;
    if (const auto verdict = co_await handOver(context, plan, app, lifetime);
        verdict != FlowEnd::completed) {
        co_return verdict;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto flow = std::make_shared<TcpFlow>(executor, app.release(), plan, context->figures);
    asio::co_spawn(executor, tcpWriter(flow), asio::detached);
    asio::co_spawn(executor, tcpWatchdog(flow), asio::detached);
    co_await tcpReader(flow);
    co_await flow->writerDone.wait(std::chrono::hours(24));
    flow->done = true;
    flow->close();

    const std::uint64_t total = flow->stream.total();
    const bool complete = flow->received == total && flow->sawEnd && !flow->reset &&
                          !flow->writeFailed && flow->problem.empty();
    std::string failure = flow->problem;
    FlowEnd end = FlowEnd::failed;
    if (failure.empty()) {
        if (mustComplete(plan)) {
            if (complete) {
                end = FlowEnd::completed;
            } else if (flow->writeFailed) {
                failure = "ended early: a write failed (" + flow->where() + ")";
            } else {
                failure = std::string(flow->reset ? "ended early by a reset" : "ended early") +
                          " (" + flow->where() + ")";
            }
        } else if (plan.fault == Fault::readError && !plan.endExpected) {
            end = FlowEnd::ended;
        } else if (plan.fault == Fault::writeError && !plan.endExpected) {
            if (flow->writeFailed)
                end = FlowEnd::ended;
            else
                failure = "the app's writes never failed after it shut its reading side (" +
                          flow->where() + ")";
        } else if (complete) {
            failure = plan.endExpected ? "completed although the system was to end it"
                                       : "completed although the engine was to cut it";
        } else if (resetExpected(plan) && !flow->reset) {
            failure = "cut short, but the application saw " +
                      std::string(flow->sawEnd ? "a clean end of stream" : "no reset") + " (" +
                      flow->where() + ")";
        } else {
            end = FlowEnd::ended;
            if (resetExpected(plan))
                ++context->figures.resets;
        }
    }
    // The system's own end of the flow: the destination connection the engine opened for it
    // closes once the extension has closed the flow connection.
    if (flow->written >= streamHeader) {
        if (!co_await context->echo.awaitClosed(plan.id, faultEndDeadline) && failure.empty()) {
            failure = "the system kept the flow's destination connection open " +
                      std::to_string(std::chrono::seconds(faultEndDeadline).count()) +
                      " s after the app's end (" + flow->where() + ")";
            end = FlowEnd::failed;
        }
        context->echo.forget(plan.id);
    }
    if (!failure.empty()) {
        context->figures.fail(label(plan) + ": " + failure);
        end = FlowEnd::failed;
    }
    if (end == FlowEnd::completed)
        ++context->figures.completed;
    if (plan.hold) {
        if (!flow->settled)
            plan.hold->settled.add();
        plan.hold->finished.add();
    }
    co_return end;
}

// ---------------------------------------------------------------------------------------- UDP

struct UdpFlow : AppFlow<LocalDatagram::socket> {
    UdpFlow(asio::any_io_executor executor, int fd, FlowPlan plan, Figures& figures)
        : AppFlow(LocalDatagram::socket(executor, LocalDatagram(), fd), std::move(plan), figures) {}

    struct Sent {
        std::size_t size = 0;
        Clock::time_point at;
    };
    std::map<std::uint32_t, Sent> outstanding;
    std::uint32_t nextSequence = 0;
    std::uint64_t sentBytes = 0;
    std::uint64_t echoed = 0;  // datagrams
    Counter changes;
    bool ended = false;  // a send failed as the end of the flow shows itself
    bool receiverEnded = false;
    // A flow has at most one probe on its way, so that probes never pile up in front of its
    // datagrams when the system falls behind (a queue that overflows drops datagrams); one whose
    // echo does not come back is followed by the next after probeRetry.
    std::optional<Clock::time_point> probeSent;

    bool probeDue() const { return !probeSent || Clock::now() - *probeSent >= probeRetry; }

    std::string where() const {
        return std::to_string(echoed) + " datagrams echoed, " + std::to_string(outstanding.size()) +
               " unanswered, " + std::to_string(sentBytes) + " bytes sent";
    }
};

// How the end of a UDP flow shows at the application's datagram socket: a receive fails with
// ECONNRESET when datagrams it sent were lost with the flow, and a send is refused, or fails with
// EPIPE while the system's end is being let go.
bool endsTheFlow(const error_code& error) {
    return error == asio::error::connection_refused || error == asio::error::connection_reset ||
           error == asio::error::broken_pipe;
}

awaitable<void> udpReceiver(std::shared_ptr<UdpFlow> flow) {
    std::vector<std::uint8_t> buffer(Limits::datagramLimit + 1);
    for (;;) {
        error_code error;
        const std::size_t n = co_await flow->socket.async_receive(
            asio::buffer(buffer), asio::redirect_error(use_awaitable, error));
        if (error) {
            if (endsTheFlow(error))
                flow->ended = true;
            break;
        }
        ++flow->figures.datagramsEchoed;
        if (n == 1) {
            flow->probeSent.reset();  // a probe's echo
            continue;
        }
        std::uint32_t sequence = 0;
        const std::span<const std::uint8_t> got(buffer.data(), n);
        const bool matches = datagramMatches(flow->plan.id, got, sequence);
        const auto sent = flow->outstanding.find(sequence);
        if (!matches || sent == flow->outstanding.end() || sent->second.size != n) {
            flow->fail("corrupt: an echoed datagram of " + std::to_string(n) +
                       " bytes is none that is awaited (" + flow->where() + ")");
            break;
        }
        flow->outstanding.erase(sent);
        ++flow->echoed;
        flow->figures.bytesChecked += n;
        flow->touch();
        flow->changes.add();
    }
    flow->receiverEnded = true;
    flow->changes.add();
}

// One datagram out; false when the send failed (as the flow's end, or otherwise).
awaitable<bool> send(std::shared_ptr<UdpFlow> flow, std::size_t size, bool probe) {
    std::vector<std::uint8_t> datagram(size, 0);
    std::uint32_t sequence = 0;
    if (!probe) {
        // Awaited before the send completes: its echo may come back first.
        sequence = flow->nextSequence++;
        fillDatagram(flow->plan.id, sequence, datagram);
        flow->outstanding.emplace(sequence, UdpFlow::Sent{size, Clock::now()});
    }
    error_code error;
    co_await flow->socket.async_send(asio::buffer(datagram),
                                     asio::redirect_error(use_awaitable, error));
    if (error) {
        if (!probe)
            flow->outstanding.erase(sequence);
        if (endsTheFlow(error))
            flow->ended = true;
        else if (error != asio::error::operation_aborted && error != asio::error::bad_descriptor)
            flow->fail("send failed: " + error.message() + " (" + flow->where() + ")");
        co_return false;
    }
    ++flow->figures.datagramsSent;
    if (probe) {
        flow->probeSent = Clock::now();
    } else {
        flow->sentBytes += size;
        flow->figures.bytesSent += size;
    }
    co_return true;
}

awaitable<FlowEnd> runUdp(FlowContext* context, FlowPlan plan) {
    UniqueFd app;
    UniqueFd lifetime;
    if (const auto verdict = co_await handOver(context, plan, app, lifetime);
        verdict != FlowEnd::completed) {
        co_return verdict;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto flow = std::make_shared<UdpFlow>(executor, app.release(), plan, context->figures);
    asio::co_spawn(executor, udpReceiver(flow), asio::detached);

    Prng prng(mix(plan.id) ^ 0x2f6b1d09e8a4c357ULL);
    const bool mayEnd =
        plan.fault == Fault::cut || plan.fault == Fault::oversize || plan.endExpected;
    bool held = !plan.hold;
    bool oversizeSent = false;
    std::size_t seen = flow->changes.value();
    while (flow->problem.empty() && !flow->ended && !flow->receiverEnded) {
        // Held: one datagram echoed, then probes until the release or the end.
        if (!held && flow->echoed >= 1) {
            held = true;
            plan.hold->settled.add();
            while (!plan.hold->release.isSet() && !flow->ended && !flow->receiverEnded) {
                if (flow->probeDue()) {
                    const bool sent = co_await send(flow, 1, true);
                    if (!sent)
                        break;
                }
                co_await plan.hold->release.wait(probeInterval);
            }
            flow->touch();
            if (plan.hold->abandon && !flow->ended) {
                flow->fail("hang: still open when the phase gave up on it (" + flow->where() + ")");
            }
            continue;
        }
        bool sent = true;
        if (plan.fault == Fault::oversize && !oversizeSent &&
            flow->nextSequence >= datagramsBeforeOversize && flow->outstanding.empty()) {
            oversizeSent = true;
            sent = co_await send(flow, oversizeDatagram, false);
            flow->touch();
        }
        // Before the oversized datagram only a few normal ones, each echoed before it goes.
        const auto sendMore = [&] {
            return !oversizeSent && (held || flow->nextSequence == 0) &&
                   !(plan.fault == Fault::oversize &&
                     flow->nextSequence >= datagramsBeforeOversize);
        };
        while (sent && sendMore() && flow->outstanding.size() < datagramWindow &&
               flow->sentBytes < plan.payload) {
            sent = co_await send(flow, prng.between(datagramMin, datagramMax), false);
            if (!held)
                break;
        }
        if (!sent)
            break;
        if (plan.fault != Fault::oversize && flow->sentBytes >= plan.payload &&
            flow->outstanding.empty())
            break;  // complete
        const bool changed = co_await flow->changes.reach(seen + 1, probeInterval);
        seen = flow->changes.value();
        if (!changed && mayEnd && (oversizeSent || plan.fault != Fault::oversize) &&
            flow->probeDue()) {
            if (!co_await send(flow, 1, true))
                break;
        }
        const auto now = Clock::now();
        if (!mayEnd) {
            for (const auto& [sequence, datagram] : flow->outstanding) {
                if (now - datagram.at > datagramDeadline) {
                    // Echoes waiting in this end's queue have come back; only the soak is behind
                    // (its one thread, slowed by a sanitizer, can trail the flows it drives).
                    int waiting = 0;
                    if (::ioctl(flow->socket.native_handle(), SIOCINQ, &waiting) == 0 &&
                        waiting > 0) {
                        break;
                    }
                    // What the extension has not yet taken from its end of the pair tells
                    // where the datagram went missing.
                    int unread = 0;
                    ::ioctl(flow->socket.native_handle(), SIOCOUTQ, &unread);
                    const std::uint8_t probe = 0;
                    const bool open = ::send(flow->socket.native_handle(), &probe, 1,
                                             MSG_DONTWAIT | MSG_NOSIGNAL) == 1 ||
                                      errno != ECONNREFUSED;
                    flow->fail("lost: datagram " + std::to_string(sequence) + " of " +
                               std::to_string(datagram.size) + " bytes not echoed within " +
                               std::to_string(std::chrono::seconds(datagramDeadline).count()) +
                               " s (" + flow->where() + ", " + std::to_string(unread) +
                               " bytes not yet read by the extension, which " +
                               (open ? "still holds" : "has closed") + " its end)");
                    break;
                }
            }
        }
        if (flow->problem.empty() && now - flow->progress > stallDeadline) {
            flow->fail("hang: no echo and no end for " +
                       std::to_string(std::chrono::seconds(stallDeadline).count()) + " s (" +
                       flow->where() + ")");
        }
    }
    flow->close();
    lifetime.close();  // the end of the flow for the extension

    const bool complete = flow->problem.empty() && !flow->ended &&
                          flow->sentBytes >= plan.payload && flow->outstanding.empty() &&
                          !oversizeSent;
    std::string failure = flow->problem;
    FlowEnd end = FlowEnd::failed;
    if (failure.empty()) {
        if (mustComplete(plan)) {
            if (complete)
                end = FlowEnd::completed;
            else
                failure = "ended early (" + flow->where() + ")";
        } else if (complete) {
            failure = plan.endExpected ? "completed although the system was to end it"
                                       : "completed although the engine was to cut it";
        } else if (plan.fault == Fault::oversize && flow->echoed < datagramsBeforeOversize) {
            failure = "ended before the datagrams ahead of the oversized one were echoed (" +
                      flow->where() + ")";
        } else {
            end = FlowEnd::ended;
        }
    }
    if (!failure.empty()) {
        context->figures.fail(label(plan) + ": " + failure);
        end = FlowEnd::failed;
    }
    if (end == FlowEnd::completed)
        ++context->figures.completed;
    if (plan.hold) {
        if (!held)
            plan.hold->settled.add();
        plan.hold->finished.add();
    }
    co_return end;
}

}  // namespace

AppListener::AppListener() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "application listener");
    }
    port_ = ntohs(address.sin_port);
}

std::optional<std::pair<UniqueFd, UniqueFd>> AppListener::connection() {
    // A loopback connect completes at once while the queue has room, and the soak makes its
    // connections one at a time on its one thread: the next one accepted is this one.
    UniqueFd app(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (!app || ::connect(app.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted)
        return std::nullopt;
    return std::pair{std::move(app), std::move(accepted)};
}

awaitable<FlowEnd> runFlow(FlowContext* context, FlowPlan plan) {
    const std::string kind = faultName(plan.fault, plan.transport);
    const bool faulted = plan.fault != Fault::none;
    if (faulted)
        ++context->figures.faults[kind].injected;
    const FlowEnd end = plan.transport == Transport::tcp ? co_await runTcp(context, plan)
                                                         : co_await runUdp(context, plan);
    if (faulted) {
        auto& counts = context->figures.faults[kind];
        if (end == FlowEnd::ended)
            ++counts.ended;
        else if (end == FlowEnd::completed)
            ++counts.completed;
        else if (end == FlowEnd::refused || end == FlowEnd::lost)
            --counts.injected;  // never carried: nothing was injected
    }
    co_return end;
}

}  // namespace kestrova::soak
