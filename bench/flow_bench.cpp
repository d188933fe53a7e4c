// TCP throughput through one FlowSession with a socket-backed flow, beside a
// plain relay of our own that moves the same bytes between the same kinds of
// sockets (a stream socket pair on the application's side, a Unix stream
// connection to the engine) on the same pool. The application's and the
// engine's ends are the same blocking loops for both, so the ratio shows what
// the session costs. Then the memory and descriptors that idle sessions hold.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ipc/Limits.hpp"
#include "platform/Limits.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/flow/SocketFlow.hpp"
#include "provider/FlowSession.hpp"
#include "tests/support/InMemoryFlow.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestPeer.hpp"

namespace {

namespace asio = boost::asio;
using kestrova::AppProxyFlow;
using kestrova::Bytes;
using kestrova::FlowProcess;
using kestrova::FlowSession;
using kestrova::HostEndpoint;
using kestrova::InMemoryTCPFlow;
using kestrova::SocketTCPFlow;
using kestrova::SocketTCPFlowOptions;
using kestrova::StartParameters;
using kestrova::UniqueFd;
using kestrova::Uuid;
using kestrova::testing::PeerConnection;
using kestrova::testing::TempDir;
using kestrova::testing::TestPeer;

constexpr std::size_t poolThreads = 4;
constexpr std::size_t batchBytes = 64 << 20;  // per iteration and direction
constexpr std::size_t idleSessions = kestrova::Limits::flowsPerSession;
const HostEndpoint destination{"example.com", "443"};

void check(bool ok, const char* what) {
    if (!ok)
        throw std::system_error(errno, std::system_category(), what);
}

std::pair<UniqueFd, UniqueFd> streamPair() {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The blocking ends: one side writes `total` bytes, the other reads and
// discards them.
void source(int fd, std::size_t total) {
    static const std::vector<std::uint8_t> chunk(256 << 10, 0x5a);
    while (total > 0) {
        const ssize_t n = ::send(fd, chunk.data(), std::min(total, chunk.size()), MSG_NOSIGNAL);
        check(n > 0, "send");
        total -= static_cast<std::size_t>(n);
    }
}

void sink(int fd, std::size_t total) {
    std::vector<std::uint8_t> buffer(256 << 10);
    while (total > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(total, buffer.size()), 0);
        check(n > 0, "recv");
        total -= static_cast<std::size_t>(n);
    }
}

enum class Direction { outbound, inbound, both };

// Moves one batch between the application's fd and the engine's fd.
void moveBatch(int app, int engine, Direction direction) {
    std::vector<std::jthread> sides;
    if (direction != Direction::inbound) {
        sides.emplace_back([=] { source(app, batchBytes); });
        sides.emplace_back([=] { sink(engine, batchBytes); });
    }
    if (direction != Direction::outbound) {
        sides.emplace_back([=] { source(engine, batchBytes); });
        sides.emplace_back([=] { sink(app, batchBytes); });
    }
}

StartParameters parametersFor(const std::string& socket, const std::string& capability) {
    return StartParameters{Uuid::random(), socket, 1, capability};
}

// --- one FlowSession -------------------------------------------------------

struct SessionRig {
    TempDir dir;
    std::string socket = (dir / "e.sock").string();
    TestPeer peer{socket, TestPeer::randomCapability()};
    asio::thread_pool pool{poolThreads};
    UniqueFd app;
    std::shared_ptr<FlowSession> session;
    std::optional<PeerConnection> engine;

    SessionRig() {
        auto [appEnd, flowEnd] = streamPair();
        app = std::move(appEnd);
        auto flow = SocketTCPFlow::create(pool.get_executor(), std::move(flowEnd),
                                          SocketTCPFlowOptions{destination, std::nullopt});
        session = FlowSession::create(pool.get_executor(), flow, socket, {});
        session->start(FlowProcess{1, std::nullopt}, parametersFor(socket, peer.capability()));
        engine.emplace(peer.accept());
        engine->receiveFrame();  // NewFlow
    }
    ~SessionRig() {
        session->close();
        session.reset();
        pool.join();
    }
};

// --- the plain relay -------------------------------------------------------

using Strand = asio::strand<asio::thread_pool::executor_type>;
using RelaySocket = asio::basic_stream_socket<asio::local::stream_protocol, Strand>;

// One direction: read what is there, write all of it, repeat.
asio::awaitable<void, Strand> pump(RelaySocket& from, RelaySocket& to, std::size_t chunk) {
    std::vector<std::uint8_t> buffer(chunk);
    try {
        for (;;) {
            const std::size_t n = co_await from.async_read_some(asio::buffer(buffer),
                                                                asio::use_awaitable_t<Strand>{});
            co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                       asio::use_awaitable_t<Strand>{});
        }
    } catch (const boost::system::system_error&) {
    }
}

struct RelayRig {
    TempDir dir;
    std::string socket = (dir / "r.sock").string();
    TestPeer peer{socket};
    asio::thread_pool pool{poolThreads};
    Strand strand = asio::make_strand(pool.get_executor());
    RelaySocket appSide{strand};
    RelaySocket engineSide{strand};
    UniqueFd app;
    std::optional<PeerConnection> engine;

    explicit RelayRig(std::size_t inboundChunk) {
        auto [appEnd, relayEnd] = streamPair();
        app = std::move(appEnd);
        appSide.assign(asio::local::stream_protocol(), relayEnd.release());
        engineSide.connect(asio::local::stream_protocol::endpoint(socket));
        engine.emplace(peer.acceptRaw());
        asio::co_spawn(strand, pump(appSide, engineSide, kestrova::Limits::flowReadChunk),
                       asio::detached);
        asio::co_spawn(strand, pump(engineSide, appSide, inboundChunk), asio::detached);
    }
    ~RelayRig() {
        asio::post(strand, [this] {
            boost::system::error_code ignored;
            appSide.close(ignored);
            engineSide.close(ignored);
        });
        pool.join();
    }
};

// --- throughput ------------------------------------------------------------

template <typename Rig, typename... Args>
void throughput(benchmark::State& state, Direction direction, Args... args) {
    Rig rig(args...);
    for (auto _ : state)
        moveBatch(rig.app.get(), rig.engine->fd(), direction);
    const std::size_t directions = direction == Direction::both ? 2 : 1;
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * batchBytes * directions));
}

void BM_SessionOutbound(benchmark::State& state) {
    throughput<SessionRig>(state, Direction::outbound);
}
void BM_RelayOutbound(benchmark::State& state) {
    throughput<RelayRig>(state, Direction::outbound, kestrova::Limits::flowReadChunk);
}
void BM_SessionInbound(benchmark::State& state) {
    throughput<SessionRig>(state, Direction::inbound);
}
void BM_RelayInbound(benchmark::State& state) {
    throughput<RelayRig>(state, Direction::inbound, kestrova::Limits::flowReadChunk);
}
// The relay with the session's inbound piece size, to tell the cost of the
// small pieces from the cost of the machinery.
void BM_RelayInbound8KiB(benchmark::State& state) {
    throughput<RelayRig>(state, Direction::inbound, kestrova::Limits::rawReceiveMax);
}
void BM_SessionBothWays(benchmark::State& state) {
    throughput<SessionRig>(state, Direction::both);
}
void BM_RelayBothWays(benchmark::State& state) {
    throughput<RelayRig>(state, Direction::both, kestrova::Limits::flowReadChunk);
}

// --- idle sessions -----------------------------------------------------------

std::size_t openDescriptors() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    check(dir != nullptr, "opendir");
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    return count - 1;  // the directory itself
}

std::size_t residentBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    check(statm != nullptr, "statm");
    unsigned long size = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    if (read != 2)
        throw std::runtime_error("statm");
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t heapBytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// `socketFlows`: socket-backed flows (their pending reads hold buffers of
// their own); otherwise in-memory flows, which show the session alone.
void idle(benchmark::State& state, bool socketFlows) {
    for (auto _ : state) {
        TempDir dir;
        const std::string socket = (dir / "e.sock").string();
        TestPeer peer{socket, TestPeer::randomCapability()};
        asio::thread_pool pool{poolThreads};
        const auto parameters = parametersFor(socket, peer.capability());

        // Flows and the engine's ends exist before the count starts: only
        // what the sessions add is measured.
        std::vector<UniqueFd> apps;
        std::vector<std::shared_ptr<AppProxyFlow>> flows;
        std::vector<std::shared_ptr<InMemoryTCPFlow>> memoryFlows;
        for (std::size_t i = 0; i < idleSessions; ++i) {
            if (socketFlows) {
                auto [app, flowEnd] = streamPair();
                apps.push_back(std::move(app));
                flows.push_back(SocketTCPFlow::create(pool.get_executor(), std::move(flowEnd),
                                                      SocketTCPFlowOptions{destination, {}}));
            } else {
                memoryFlows.push_back(InMemoryTCPFlow::create(destination));
                flows.push_back(memoryFlows.back());
            }
        }
        std::vector<PeerConnection> engines;
        engines.reserve(idleSessions);
        std::vector<std::shared_ptr<FlowSession>> sessions;
        sessions.reserve(idleSessions);

        const std::size_t fdsBefore = openDescriptors();
        const std::size_t rssBefore = residentBytes();
        const std::size_t heapBefore = heapBytes();

        for (auto& flow : flows) {
            sessions.push_back(FlowSession::create(pool.get_executor(), flow, socket, {}));
            sessions.back()->start(FlowProcess{1, std::nullopt}, parameters);
        }
        const Bytes one{0x01};
        for (std::size_t i = 0; i < idleSessions; ++i) {
            engines.push_back(peer.accept());
            engines.back().receiveFrame();
        }
        // One byte from the engine to each application: both directions are
        // then running and waiting. (The engine's connections come in any
        // order, so every byte goes out before any is awaited.)
        for (auto& engine : engines)
            engine.sendBytes(one);
        for (std::size_t i = 0; i < idleSessions; ++i) {
            if (socketFlows) {
                std::uint8_t byte = 0;
                check(::recv(apps[i].get(), &byte, 1, 0) == 1, "recv");
            } else if (!memoryFlows[i]->waitForWrites(1)) {
                throw std::runtime_error("byte did not arrive");
            }
        }

        const std::size_t fds = openDescriptors() - fdsBefore - engines.size();
        const double rss = static_cast<double>(residentBytes() - rssBefore);
        const double heap = static_cast<double>(heapBytes() - heapBefore);
        state.counters["sessions"] = static_cast<double>(idleSessions);
        state.counters["fds_per_session"] =
            static_cast<double>(fds) / static_cast<double>(idleSessions);
        state.counters["rss_KiB_total"] = rss / 1024;
        state.counters["rss_KiB_per_session"] = rss / 1024 / static_cast<double>(idleSessions);
        state.counters["heap_KiB_per_session"] = heap / 1024 / static_cast<double>(idleSessions);

        for (auto& session : sessions)
            session->close();
        sessions.clear();
        pool.join();
    }
}

void BM_IdleSessionsInMemoryFlows(benchmark::State& state) {
    idle(state, false);
}
void BM_IdleSessionsSocketFlows(benchmark::State& state) {
    idle(state, true);
}

// First, so that earlier runs have not left freed memory behind to reuse.
BENCHMARK(BM_IdleSessionsInMemoryFlows)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessionsSocketFlows)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionOutbound)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayOutbound)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionInbound)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayInbound)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayInbound8KiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionBothWays)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayBothWays)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
