// The IPC channel beside a plain Unix socket moving the same bytes in the same
// run: connect + handshake, frames each way, raw bytes each way. The engine end
// is the same blocking test peer for both, on its own thread, so the ratio shows
// what the channel costs on the extension's side.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ipc/FrameCodec.hpp"
#include "ipc/IPCAuthentication.hpp"
#include "ipc/IPCConnection.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestPeer.hpp"

namespace {

namespace asio = boost::asio;
using kestrova::Bytes;
using kestrova::IPCConnection;
using kestrova::IPCRole;
using kestrova::UniqueFd;
using kestrova::testing::PeerConnection;
using kestrova::testing::TempDir;
using kestrova::testing::TestPeer;

constexpr std::size_t poolThreads = 4;
constexpr std::size_t batchBytes = 4 << 20;  // per iteration, so small frames are measured in bulk
constexpr std::size_t rawChunk = 8'192;

std::size_t framesPerBatch(std::size_t size) {
    return std::max<std::size_t>(16, batchBytes / std::max<std::size_t>(size, 1));
}

template <typename T>
T run(asio::thread_pool& pool, asio::awaitable<T> operation) {
    return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
}

// --- plain socket side -----------------------------------------------------

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("plain write failed");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t readSome(int fd, std::uint8_t* data, std::size_t size) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0)
        throw std::runtime_error("plain read failed");
    return static_cast<std::size_t>(n);
}

void readAll(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const std::size_t n = readSome(fd, data, size);
        data += n;
        size -= n;
    }
}

Bytes frameOf(const Bytes& payload) {
    return *kestrova::FrameCodec::frame(payload);
}

struct PlainPair {
    UniqueFd client;
    PeerConnection engine;

    static PlainPair make() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        return PlainPair{UniqueFd(fds[0]), PeerConnection(UniqueFd(fds[1]))};
    }
};

// --- channel side ----------------------------------------------------------

struct Channel {
    TempDir dir;
    std::string path = (dir / "b.sock").string();
    std::string capability = TestPeer::randomCapability();
    TestPeer peer{path, capability};
    asio::thread_pool pool{poolThreads};
    std::shared_ptr<IPCConnection> connection = IPCConnection::create(pool.get_executor(), path);
    PeerConnection engine = connect();

    PeerConnection connect() {
        auto done =
            asio::co_spawn(pool, connection->connect(capability, IPCRole::flow), asio::use_future);
        PeerConnection end = peer.accept();
        done.get();
        return end;
    }
    ~Channel() { connection.reset(); }
};

asio::awaitable<void> sendFrames(std::shared_ptr<IPCConnection> c, const Bytes& payload,
                                 std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        co_await c->sendFrame(payload);
    co_await c->receiveFrame();  // the engine's acknowledgement
}

asio::awaitable<std::size_t> receiveFrames(std::shared_ptr<IPCConnection> c, std::size_t count) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += (co_await c->receiveFrame()).size();
    Bytes none;
    co_await c->sendFrame(none);
    co_return total;
}

asio::awaitable<void> sendRaw(std::shared_ptr<IPCConnection> c, const Bytes& chunk,
                              std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        co_await c->send(chunk);
    co_await c->readExactly(1);
}

asio::awaitable<std::size_t> receiveRaw(std::shared_ptr<IPCConnection> c, std::size_t total) {
    std::size_t got = 0;
    while (got < total) {
        auto some = co_await c->receiveSome();
        if (!some)
            break;
        got += some->size();
    }
    const Bytes ack(1, 0);
    co_await c->send(ack);
    co_return got;
}

// The engine's loops: take a batch, acknowledge it; or send a batch, await the acknowledgement.
void engineTakesFrames(PeerConnection& engine, std::size_t count, std::size_t rounds) {
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < count; ++i)
            engine.receiveFrame();
        engine.sendFrame({});
    }
}

void engineSendsFrames(PeerConnection& engine, const Bytes& payload, std::size_t count,
                       std::size_t rounds) {
    const Bytes frame = frameOf(payload);
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < count; ++i)
            engine.sendBytes(frame);
        engine.receiveFrame();
    }
}

void engineTakesRaw(PeerConnection& engine, std::size_t total, std::size_t rounds) {
    for (std::size_t r = 0; r < rounds; ++r) {
        std::size_t got = 0;
        while (got < total)
            got += engine.receiveSome(rawChunk)->size();
        engine.sendBytes(Bytes(1, 0));
    }
}

void engineSendsRaw(PeerConnection& engine, const Bytes& chunk, std::size_t count,
                    std::size_t rounds) {
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < count; ++i)
            engine.sendBytes(chunk);
        engine.receiveExactly(1);
    }
}

// --- connect + handshake ---------------------------------------------------

void BM_ChannelConnect(benchmark::State& state) {
    TempDir dir;
    const std::string path = (dir / "c.sock").string();
    const std::string capability = TestPeer::randomCapability();
    TestPeer peer(path, capability);
    asio::thread_pool pool(poolThreads);
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        for (;;) {
            PeerConnection end = peer.acceptRaw();
            if (stop)
                return;
            end.serveHandshake(capability, kestrova::testing::HandshakeMode::answer);
        }
    });
    for (auto _ : state) {
        auto connection = IPCConnection::create(pool.get_executor(), path);
        run(pool, connection->connect(capability, IPCRole::flow));
    }
    stop = true;
    {
        // Wake the engine's accept.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
    }
    engine.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelConnect)->UseRealTime();

// A plain blocking connect moving the same 32 + 65 + 32 bytes, without the proofs.
void BM_PlainConnect(benchmark::State& state) {
    TempDir dir;
    const std::string path = (dir / "c.sock").string();
    TestPeer peer(path);
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        for (;;) {
            PeerConnection end = peer.acceptRaw();
            if (stop)
                return;
            end.sendBytes(Bytes(32, 1));
            end.receiveExactly(65);
            end.sendBytes(Bytes(32, 2));
        }
    });
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::uint8_t buffer[65] = {};
    for (auto _ : state) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        readAll(fd.get(), buffer, 32);
        writeAll(fd.get(), buffer, 65);
        readAll(fd.get(), buffer, 32);
    }
    stop = true;
    UniqueFd wake(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::connect(wake.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    engine.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainConnect)->UseRealTime();

// --- frames ----------------------------------------------------------------

void frameSizes(benchmark::internal::Benchmark* b) {
    for (const std::int64_t size : {64, 4'096, 65'536, 1'048'576})
        b->Arg(size);
    b->UseRealTime();
}

void BM_ChannelFrameSend(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t count = framesPerBatch(size);
    Channel channel;
    const Bytes payload(size, 0x42);
    const auto rounds = static_cast<std::size_t>(state.max_iterations);
    std::thread engine([&] { engineTakesFrames(channel.engine, count, rounds); });
    for (auto _ : state)
        run(channel.pool, sendFrames(channel.connection, payload, count));
    engine.join();
    state.SetBytesProcessed(state.iterations() * count * size);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ChannelFrameSend)->Apply(frameSizes)->Iterations(20);

void BM_PlainFrameSend(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t count = framesPerBatch(size);
    PlainPair pair = PlainPair::make();
    const Bytes payload(size, 0x42);
    const auto rounds = static_cast<std::size_t>(state.max_iterations);
    std::thread engine([&] { engineTakesFrames(pair.engine, count, rounds); });
    std::uint8_t ack[4];
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            // The same one buffer per frame the channel builds.
            const Bytes frame = frameOf(payload);
            writeAll(pair.client.get(), frame.data(), frame.size());
        }
        readAll(pair.client.get(), ack, 4);
    }
    engine.join();
    state.SetBytesProcessed(state.iterations() * count * size);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PlainFrameSend)->Apply(frameSizes)->Iterations(20);

void BM_ChannelFrameReceive(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t count = framesPerBatch(size);
    Channel channel;
    const Bytes payload(size, 0x24);
    const auto rounds = static_cast<std::size_t>(state.max_iterations);
    std::thread engine([&] { engineSendsFrames(channel.engine, payload, count, rounds); });
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(channel.pool, receiveFrames(channel.connection, count)));
    }
    engine.join();
    state.SetBytesProcessed(state.iterations() * count * size);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ChannelFrameReceive)->Apply(frameSizes)->Iterations(20);

void BM_PlainFrameReceive(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::size_t count = framesPerBatch(size);
    PlainPair pair = PlainPair::make();
    const Bytes payload(size, 0x24);
    const auto rounds = static_cast<std::size_t>(state.max_iterations);
    std::thread engine([&] { engineSendsFrames(pair.engine, payload, count, rounds); });
    const std::uint8_t ack[4] = {0, 0, 0, 0};
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            kestrova::FrameCodec::Header header;
            readAll(pair.client.get(), header.data(), header.size());
            const std::size_t n = kestrova::FrameCodec::announced(header);
            Bytes body(n);  // one buffer per payload, as the channel allocates
            readAll(pair.client.get(), body.data(), n);
            benchmark::DoNotOptimize(body.data());
        }
        writeAll(pair.client.get(), ack, 4);
    }
    engine.join();
    state.SetBytesProcessed(state.iterations() * count * size);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_PlainFrameReceive)->Apply(frameSizes)->Iterations(20);

// --- raw bytes -------------------------------------------------------------

constexpr std::size_t rawChunks = batchBytes / rawChunk;

void BM_ChannelRawSend(benchmark::State& state) {
    Channel channel;
    const Bytes chunk(rawChunk, 0x11);
    const auto rounds = static_cast<std::size_t>(state.max_iterations);
    std::thread engine([&] { engineTakesRaw(channel.engine, rawChunks * rawChunk, rounds); });
    for (auto _ : state)
        run(channel.pool, sendRaw(channel.connection, chunk, rawChunks));
    engine.join();
    state.SetBytesProcessed(state.iterations() * rawChunks * rawChunk);
}
BENCHMARK(BM_ChannelRawSend)->UseRealTime()->Iterations(40);

void BM_PlainRawSend(benchmark::State& state) {
    PlainPair pair = PlainPair::make();
    const Bytes chunk(rawChunk, 0x11);
    const auto rounds = static_cast<std::size_t>(state.max_iterations);
    std::thread engine([&] { engineTakesRaw(pair.engine, rawChunks * rawChunk, rounds); });
    std::uint8_t ack = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < rawChunks; ++i) {
            writeAll(pair.client.get(), chunk.data(), chunk.size());
        }
        readAll(pair.client.get(), &ack, 1);
    }
    engine.join();
    state.SetBytesProcessed(state.iterations() * rawChunks * rawChunk);
}
BENCHMARK(BM_PlainRawSend)->UseRealTime()->Iterations(40);

void BM_ChannelRawReceive(benchmark::State& state) {
    Channel channel;
    const Bytes chunk(rawChunk, 0x22);
    const auto rounds = static_cast<std::size_t>(state.max_iterations);
    std::thread engine([&] { engineSendsRaw(channel.engine, chunk, rawChunks, rounds); });
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            run(channel.pool, receiveRaw(channel.connection, rawChunks * rawChunk)));
    }
    engine.join();
    state.SetBytesProcessed(state.iterations() * rawChunks * rawChunk);
}
BENCHMARK(BM_ChannelRawReceive)->UseRealTime()->Iterations(40);

void BM_PlainRawReceive(benchmark::State& state) {
    PlainPair pair = PlainPair::make();
    const Bytes chunk(rawChunk, 0x22);
    const auto rounds = static_cast<std::size_t>(state.max_iterations);
    std::thread engine([&] { engineSendsRaw(pair.engine, chunk, rawChunks, rounds); });
    const std::uint8_t ack = 0;
    for (auto _ : state) {
        std::size_t got = 0;
        while (got < rawChunks * rawChunk) {
            Bytes buffer(rawChunk);  // a fresh buffer per receive, as the channel hands out
            got += readSome(pair.client.get(), buffer.data(), buffer.size());
            benchmark::DoNotOptimize(buffer.data());
        }
        writeAll(pair.client.get(), &ack, 1);
    }
    engine.join();
    state.SetBytesProcessed(state.iterations() * rawChunks * rawChunk);
}
BENCHMARK(BM_PlainRawReceive)->UseRealTime()->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
