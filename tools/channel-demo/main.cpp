// Shows the IPC channel at work: an engine-side test peer on a temporary
// socket, a client connection for role flow with a fresh capability, and a few
// frames and raw bytes each way. Prints one line per step; exit 0 on success.
#include <cstdio>
#include <exception>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/Errors.hpp"
#include "ipc/IPCConnection.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestPeer.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestrova;
using testing::Handshake;
using testing::TempDir;
using testing::TestPeer;

void step(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string quoted(ByteView bytes) {
    return "\"" + std::string(textOf(bytes)) + "\"";
}

template <typename T>
T await(asio::thread_pool& pool, asio::awaitable<T> operation) {
    return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
}

const char* nameOf(IPCError error) {
    switch (error) {
        case IPCError::unauthorized:
            return "unauthorized";
        case IPCError::invalidFrame:
            return "invalidFrame";
        case IPCError::disconnected:
            return "disconnected";
        case IPCError::timedOut:
            return "timedOut";
    }
    return "unknown";
}

int demo() {
    TempDir dir;
    const std::string path = (dir / "engine.sock").string();
    const std::string capability = TestPeer::randomCapability();
    TestPeer peer(path, capability);
    step("engine listening on " + path);

    asio::thread_pool pool(4);
    auto connection = IPCConnection::create(pool.get_executor(), path);
    auto connected =
        asio::co_spawn(pool, connection->connect(capability, IPCRole::flow), asio::use_future);
    Handshake handshake;
    auto engine = peer.accept(&handshake);
    connected.get();
    step("handshake done: client sent " + std::to_string(handshake.received.size()) +
         " bytes, role byte " + std::to_string(handshake.received.at(0)) + ", client proof " +
         (handshake.clientVerified ? "verified" : "REJECTED"));

    const Bytes hello = bytesOf("hello engine");
    await(pool, connection->sendFrame(hello));
    const Bytes atEngine = engine.receiveFrame();
    step("client -> engine frame: " + quoted(atEngine));

    const Bytes reply = bytesOf("hello extension");
    engine.sendFrame(reply);
    const Bytes atClient = await(pool, connection->receiveFrame());
    step("engine -> client frame: " + quoted(atClient));

    const Bytes empty;
    await(pool, connection->sendFrame(empty));
    step("client -> engine empty frame: " + std::to_string(engine.receiveFrame().size()) +
         " payload bytes");

    const Bytes raw = bytesOf("GET / HTTP/1.1\r\n\r\n");
    await(pool, connection->send(raw));
    await(pool, connection->finishWrite());
    step("client -> engine raw: " + std::to_string(engine.receiveExactly(raw.size()).size()) +
         " bytes, every send processed");

    engine.sendBytes(bytesOf("HTTP/1.1 200 OK\r\n\r\n"));
    engine.shutdownWrite();
    std::size_t rawBytes = 0;
    while (auto some = await(pool, connection->receiveSome()))
        rawBytes += some->size();
    step("engine -> client raw: " + std::to_string(rawBytes) + " bytes, then end of stream");

    const Bytes oversized(IPCConnection::maxFrame + 1);
    try {
        await(pool, connection->sendFrame(oversized));
        step("oversized frame was sent: FAILED");
        return 1;
    } catch (IPCError error) {
        step(std::string("oversized frame refused: ") + nameOf(error));
    }

    connection->close();
    step(std::string("connection closed; engine sees ") +
         (engine.atEnd() ? "end of stream" : "more bytes"));
    return atEngine == hello && atClient == reply ? 0 : 1;
}

}  // namespace

int main() {
    try {
        return demo();
    } catch (IPCError error) {
        std::fprintf(stderr, "channel demo failed: %s\n", nameOf(error));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "channel demo failed: %s\n", e.what());
    }
    return 1;
}
