// The real kestrova-engine as a child process, driven through real Unix
// sockets by IPCConnection clients, relaying to loopback servers in the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/Errors.hpp"
#include "ipc/IPCAuthentication.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/tools/EngineHarness.hpp"

namespace kestrova::testing {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Json = nlohmann::json;
using Tcp = asio::ip::tcp;
using Udp = asio::ip::udp;

// What a test server does with the bytes it reads: nothing, echo them (a failed
// write is a fault), or echo them until a write fails, for a flow the engine cuts.
enum class Echo { none, always, untilCut };

// Reads until the stream ends and appends every byte to `received`.
awaitable<void> readToEnd(Tcp::socket& socket, Bytes& received, Echo echo) {
    std::vector<std::uint8_t> chunk(65'536);
    for (;;) {
        error_code error;
        const auto in = asio::buffer(chunk);
        const std::size_t n =
            co_await socket.async_read_some(in, asio::redirect_error(use_awaitable, error));
        if (error)
            co_return;
        received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        const auto out = asio::buffer(chunk.data(), n);
        if (echo == Echo::always) {
            co_await asio::async_write(socket, out, use_awaitable);
        } else if (echo == Echo::untilCut) {
            co_await asio::async_write(socket, out, asio::redirect_error(use_awaitable, error));
            if (error)
                echo = Echo::none;
        }
    }
}

// Accepts one connection and echoes it until the peer ends its stream; gives
// every byte it received.
awaitable<Bytes> echoOnce(Tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(use_awaitable);
    Bytes received;
    co_await readToEnd(socket, received, Echo::always);
    co_return received;
}

// Accepts one connection, sends `greeting`, ends its own stream and then
// gives the first `count` bytes that still arrive.
awaitable<Bytes> greetAndEnd(Tcp::acceptor& acceptor, Bytes greeting, std::size_t count) {
    auto socket = co_await acceptor.async_accept(use_awaitable);
    const auto out = asio::buffer(greeting);
    co_await asio::async_write(socket, out, use_awaitable);
    socket.shutdown(Tcp::socket::shutdown_send);
    Bytes received(count);
    const auto in = asio::buffer(received);
    co_await asio::async_read(socket, in, use_awaitable);
    co_return received;
}

// Echoes one connection as long as it lasts, for a flow the engine cuts: a
// write into the cut fails and is no fault. Gives every byte it received.
awaitable<Bytes> echoUntilCut(Tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(use_awaitable);
    Bytes received;
    co_await readToEnd(socket, received, Echo::untilCut);
    co_return received;
}

// Accepts one connection, reads `count` bytes, answers with `reply`, and then
// gives everything it received until the stream ends.
awaitable<Bytes> answerAfter(Tcp::acceptor& acceptor, std::size_t count, Bytes reply) {
    auto socket = co_await acceptor.async_accept(use_awaitable);
    Bytes received(count);
    const auto in = asio::buffer(received);
    co_await asio::async_read(socket, in, use_awaitable);
    const auto out = asio::buffer(reply);
    co_await asio::async_write(socket, out, use_awaitable);
    co_await readToEnd(socket, received, Echo::none);
    co_return received;
}

awaitable<void> echoDatagrams(Udp::socket& socket, std::size_t count) {
    std::vector<std::uint8_t> datagram(65'536);
    for (std::size_t i = 0; i < count; ++i) {
        Udp::endpoint sender;
        const auto in = asio::buffer(datagram);
        const std::size_t n = co_await socket.async_receive_from(in, sender, use_awaitable);
        const auto out = asio::buffer(datagram.data(), n);
        co_await socket.async_send_to(out, sender, use_awaitable);
    }
}

awaitable<void> sendAll(Connection connection, Bytes data) {
    // Pieces of several sizes, so the relay meets more than one shape of read.
    std::size_t offset = 0;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{8'191}, std::size_t{1'048'576}}) {
        const std::size_t n = std::min(piece, data.size() - offset);
        co_await connection->send(ByteView(data).subspan(offset, n));
        offset += n;
    }
    co_await connection->send(ByteView(data).subspan(offset));
}

// Sends `data` on a flow connection while its echo comes back; gives the echo.
Bytes echoThrough(Loop& loop, const Connection& flow, const Bytes& data) {
    auto sending = loop.spawn(sendAll(flow, data));
    auto echoed = loop.spawn(receiveBytes(flow, data.size()));
    loop.wait(sending);
    return loop.wait(echoed);
}

// As sendAll, into a connection the engine may cut: true if all was sent.
awaitable<bool> sendUntilCut(Connection connection, Bytes data) {
    try {
        co_await sendAll(connection, std::move(data));
    } catch (IPCError) {
        co_return false;
    }
    co_return true;
}

// Every byte until the connection ends, by its end of stream or broken.
awaitable<Bytes> receiveUntilEnd(Connection connection) {
    Bytes out;
    try {
        while (const auto some = co_await connection->receiveSome())
            out.insert(out.end(), some->begin(), some->end());
    } catch (IPCError) {
    }
    co_return out;
}

bool isPrefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The actions of the first frame on a control connection; none when the
// connection ends before a frame arrives.
awaitable<std::optional<std::vector<std::string>>> firstActions(Connection connection) {
    Bytes frame;
    try {
        frame = co_await connection->receiveFrame();
    } catch (IPCError) {
        co_return std::nullopt;
    }
    const auto message = decode<ZuzovidevIpc_InterceptConf>(frame);
    if (!message)
        throw std::runtime_error("a control frame that is no InterceptConf");
    co_return std::vector<std::string>(message->actions().begin(), message->actions().end());
}

awaitable<bool> endsWithoutFrame(Connection connection) {
    try {
        co_await connection->receiveFrame();
        co_return false;
    } catch (IPCError) {
        co_return true;
    }
}

awaitable<std::optional<IPCError>> connectError(std::string socket, std::string capability,
                                                IPCRole role) {
    try {
        co_await connectTo(std::move(socket), std::move(capability), role);
    } catch (IPCError error) {
        co_return error;
    }
    co_return std::nullopt;
}

awaitable<ZuzovidevIpc_UdpPacket> receivePacket(Connection connection) {
    const Bytes frame = co_await connection->receiveFrame();
    const auto packet = decode<ZuzovidevIpc_UdpPacket>(frame);
    if (!packet)
        throw std::runtime_error("an engine frame that is no UdpPacket");
    co_return *packet;
}

// A blocking client without IPCConnection, for what IPCConnection never
// sends; its receives give up after the hang guard. Invalid if it cannot connect.
UniqueFd plainClient(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval guard{static_cast<time_t>(hangGuard.count()), 0};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard) != 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Nobody connected: a listener that was never reached has nothing to accept.
bool neverReached(Tcp::acceptor& acceptor) {
    acceptor.non_blocking(true);
    error_code error;
    Tcp::socket socket(acceptor.get_executor());
    acceptor.accept(socket, error);
    return error == asio::error::would_block;
}

bool nothingArrived(Udp::socket& socket) {
    socket.non_blocking(true);
    std::array<std::uint8_t, 16> datagram{};
    error_code error;
    socket.receive(asio::buffer(datagram), 0, error);
    return error == asio::error::would_block;
}

bool ipv6Loopback() {
    asio::io_context io;
    error_code error;
    Udp::socket socket(io);
    socket.open(Udp::v6(), error);
    if (!error)
        socket.bind(Udp::endpoint(asio::ip::make_address("::1"), 0), error);
    return !error;
}

class EngineTest : public ::testing::Test {
  protected:
    std::vector<std::string> options(std::vector<std::string> extra = {}) const {
        std::vector<std::string> all{"--base", dir.path().string(), "--print-start-input"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }

    Tcp::acceptor listener(const char* address = "127.0.0.1") {
        return Tcp::acceptor(loop.io, Tcp::endpoint(asio::ip::make_address(address), 0));
    }

    TempDir dir;
    Loop loop;
};

// SIGTERM ends the engine cleanly whatever it was doing: status 0 and nothing
// on standard error, where a sanitizer would have reported.
void expectCleanStop(EngineProcess& engine) {
    EXPECT_EQ(engine.stop(), 0);
    EXPECT_EQ(engine.errors(), "");
}

// A flow log line without the members that differ from run to run.
Json withoutTimeAndUid(std::optional<Json> line) {
    if (!line)
        return Json();
    line->erase("time");
    line->erase("uid");
    line->erase("durationMs");
    return *line;
}

// What a stopped engine that logged no flow printed last: a summary of nothing, then no more.
void expectEmptySummary(EngineProcess& engine) {
    const auto summary = engine.nextLine();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->value("event", ""), "summary") << summary->dump();
    EXPECT_EQ(summary->value("flows", -1), 0) << summary->dump();
    EXPECT_FALSE(engine.nextLine());
}

void expectPrivate(const std::string& socket) {
    const std::string folder = std::filesystem::path(socket).parent_path().string();
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0) << socket;
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::getuid());
}

TEST(EngineStart, TheStartLineIsAStartInputTheHelperAccepts) {
    if (!std::filesystem::is_directory("/private/tmp")) {
        GTEST_SKIP() << "/private/tmp is missing; the project's setup creates it";
    }
    EngineProcess engine({"--print-start-input"});
    const Json& line = engine.startLine();
    const auto uid = static_cast<std::uint32_t>(::getuid());
    const StartParameters parameters =
        HelperRequest::start(bytesOf(line.dump()), engine.pid(), uid);
    EXPECT_EQ(parameters.socket,
              HelperRequest::engineSocketPath(uid, parameters.session.lowercase()));
    EXPECT_EQ(parameters.enginePID, engine.pid());
    expectPrivate(parameters.socket);

    const std::string folder = std::filesystem::path(parameters.socket).parent_path().string();
    expectCleanStop(engine);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(EngineTest, TheCapabilityStaysSecretUnlessAskedFor) {
    EngineProcess engine({"--base", dir.path().string()});
    std::set<std::string> members;
    for (const auto& [key, value] : engine.startLine().items())
        members.insert(key);
    EXPECT_EQ(members,
              (std::set<std::string>{"protocolVersion", "session", "socket", "enginePID"}));
    EXPECT_EQ(engine.startLine().at("enginePID"), engine.pid());
    expectPrivate(engine.socket());
    expectCleanStop(engine);
}

TEST_F(EngineTest, SessionsAreFreshAndPrivate) {
    EngineProcess first(options());
    EngineProcess second(options());
    EXPECT_NE(first.startLine().at("session"), second.startLine().at("session"));
    EXPECT_NE(first.capability(), second.capability());
    EXPECT_EQ(first.capability().size(), 64u);
    EXPECT_EQ(first.capability().find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string session = first.startLine().at("session");
    EXPECT_EQ(first.socket(), dir.path().string() + "/kestrova-capture-" +
                                  std::to_string(::getuid()) + "-" + session + "/engine.sock");
    expectPrivate(first.socket());
    expectPrivate(second.socket());
    expectCleanStop(first);
    expectCleanStop(second);
}

struct EngineControlConnectionsGetWhatTheOptionsSayCase {
    const char* name;
    std::vector<std::string> extra;
    std::optional<std::vector<std::string>> actions;  // "!self": the engine's own pid
    bool closes;
};

void PrintTo(const EngineControlConnectionsGetWhatTheOptionsSayCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineControlConnectionsGetWhatTheOptionsSayCase>
engineControlConnectionsGetWhatTheOptionsSayCases() {
    return {
        {"default", {}, std::vector<std::string>{"!self"}, false},
        {"intercept", {"--actions", "intercept"}, std::vector<std::string>{"!self"}, false},
        {"empty", {"--actions", "empty"}, std::vector<std::string>{}, false},
        {"bad", {"--actions", "bad"}, std::vector<std::string>{"!1"}, false},
        {"closed after its message",
         {"--close-control-after", "50"},
         std::vector<std::string>{"!self"},
         true},
        {"empty, then closed",
         {"--actions", "empty", "--close-control-after", "0"},
         std::vector<std::string>{},
         true},
        {"nothing, then closed",
         {"--no-intercept", "--close-control-after", "0"},
         std::nullopt,
         true},
    };
}

class EngineControlConnectionsGetWhatTheOptionsSay
    : public EngineTest,
      public ::testing::WithParamInterface<EngineControlConnectionsGetWhatTheOptionsSayCase> {};

TEST_P(EngineControlConnectionsGetWhatTheOptionsSay, ControlConnectionsGetWhatTheOptionsSay) {
    const auto& c = GetParam();
    EngineProcess engine(options(c.extra));
    // Appended, not "!" + text: g++ 12 at -O3 warns about that prepend.
    std::string self(1, '!');
    self += std::to_string(engine.pid());
    auto expected = c.actions;
    if (expected) {
        for (auto& action : *expected) {
            if (action == "!self")
                action = self;
        }
    }
    // Every control connection gets the same, the first and a later one.
    for (int round = 0; round < 2; ++round) {
        auto control = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::control));
        EXPECT_EQ(loop.run(firstActions(control)), expected);
        if (c.closes) {
            EXPECT_TRUE(loop.run(endsWithoutFrame(control)));
        }
    }
    expectCleanStop(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineControlConnectionsGetWhatTheOptionsSay,
                         ::testing::ValuesIn(engineControlConnectionsGetWhatTheOptionsSayCases()),
                         testing::caseNameOf<EngineControlConnectionsGetWhatTheOptionsSayCase>);

class EngineClientWithoutTheCapability : public EngineTest,
                                         public ::testing::WithParamInterface<IPCRole> {};

TEST_P(EngineClientWithoutTheCapability, AClientWithoutTheCapabilityIsClosedOn) {
    EngineProcess engine(options());
    const std::string wrong(64, 'a');
    // Closed, not left waiting: the client sees the end, not its time-out.
    EXPECT_EQ(loop.run(connectError(engine.socket(), wrong, GetParam())), IPCError::disconnected);

    // The engine goes on serving those who hold the capability.
    auto control = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::control));
    EXPECT_TRUE(loop.run(firstActions(control)));
    expectCleanStop(engine);
}

INSTANTIATE_TEST_SUITE_P(Roles, EngineClientWithoutTheCapability,
                         ::testing::Values(IPCRole::control, IPCRole::flow), [](const auto& info) {
                             return std::string(info.param == IPCRole::control ? "Control"
                                                                               : "Flow");
                         });

TEST_F(EngineTest, AResponseWhoseRoleByteNamesNoRoleIsClosedOn) {
    EngineProcess engine(options());
    // A response whose role byte names no role, from a plain socket.
    const UniqueFd raw = plainClient(engine.socket());
    ASSERT_TRUE(raw);
    std::array<std::uint8_t, 32> challenge{};
    ASSERT_EQ(::recv(raw.get(), challenge.data(), challenge.size(), MSG_WAITALL), 32);
    std::array<std::uint8_t, 65> response{};
    response[0] = 7;
    ASSERT_EQ(::send(raw.get(), response.data(), response.size(), MSG_NOSIGNAL), 65);
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(raw.get(), &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " errno " << errno;

    // The engine goes on serving those who hold the capability.
    auto control = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::control));
    EXPECT_TRUE(loop.run(firstActions(control)));
    expectCleanStop(engine);
}

TEST_F(EngineTest, AClientSilentInItsGreetingIsClosed) {
    EngineProcess engine(options());
    // Authenticated, but no NewFlow follows.
    auto flow = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::flow));
    auto flowEnded = loop.spawn(endsWithoutData(flow));
    // Connected, but no handshake response follows.
    const UniqueFd raw = plainClient(engine.socket());
    ASSERT_TRUE(raw);
    std::array<std::uint8_t, 33> challenge{};
    EXPECT_EQ(::recv(raw.get(), challenge.data(), challenge.size(), MSG_WAITALL), 32);

    EXPECT_TRUE(loop.wait(flowEnded));
    expectCleanStop(engine);
}

TEST_F(EngineTest, RelaysTcpBytesBothWaysAndPrintsTheFlow) {
    EngineProcess engine(options());
    auto acceptor = listener();
    const auto port = acceptor.local_endpoint().port();
    auto served = loop.spawn(echoOnce(acceptor));

    auto flow = loop.run(openFlow(engine.socket(), engine.capability(),
                                  tcpFlow("127.0.0.1", port, 4242, "/usr/bin/curl")));
    EXPECT_EQ(withoutTimeAndUid(engine.nextFlowLine()),
              (Json{{"event", "start"},
                    {"flow", 1},
                    {"transport", "tcp"},
                    {"pid", 4242},
                    {"executable", "/usr/bin/curl"},
                    {"remote", {{"host", "127.0.0.1"}, {"port", port}}}}));

    const Bytes data = pattern(3 * 1'048'576 + 17);
    EXPECT_TRUE(echoThrough(loop, flow, data) == data);

    // The extension closing the flow connection ends the destination's stream.
    flow->close();
    EXPECT_TRUE(loop.wait(served) == data);
    expectCleanStop(engine);
}

TEST_F(EngineTest, TheDestinationEndingItsStreamEndsOnlyThatDirection) {
    EngineProcess engine(options());
    auto acceptor = listener();
    const Bytes greeting = bytesOf("220 ready, and done talking\r\n");
    const Bytes late = bytesOf("still here");
    auto served = loop.spawn(greetAndEnd(acceptor, greeting, late.size()));

    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(),
                          tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 1, std::nullopt)));
    // Everything the destination sent, then the end of the engine's stream.
    EXPECT_TRUE(loop.run(receiveBytes(flow, greeting.size() + 1)) == greeting);
    EXPECT_TRUE(loop.run(endsWithoutData(flow)));
    // The application may still send, and its bytes still arrive.
    loop.run(flow->send(late));
    EXPECT_TRUE(loop.wait(served) == late);
    EXPECT_EQ(engine.nextFlowLine().value().contains("executable"), false);
    expectCleanStop(engine);
}

// Every byte until the stream ends; `clean` says whether it ended (true) or broke.
struct Received {
    Bytes bytes;
    bool clean = false;
};

awaitable<Received> receiveToTheEnd(Connection connection) {
    Received out;
    try {
        while (const auto some = co_await connection->receiveSome())
            out.bytes.insert(out.bytes.end(), some->begin(), some->end());
        out.clean = true;
    } catch (IPCError) {
    }
    co_return out;
}

// Reads until the client's end, then answers and ends: what a server does for a client that ends
// its request with the end of its stream (HTTP/1.0, nc -N).
awaitable<Bytes> answerTheEnd(Tcp::acceptor& acceptor, Bytes reply) {
    auto socket = co_await acceptor.async_accept(use_awaitable);
    Bytes received;
    co_await readToEnd(socket, received, Echo::none);
    const auto out = asio::buffer(reply);
    co_await asio::async_write(socket, out, use_awaitable);
    co_return received;
}

// Accepts and closes at once.
awaitable<Bytes> closeAtOnce(Tcp::acceptor& acceptor) {
    auto socket = co_await acceptor.async_accept(use_awaitable);
    socket.close();
    co_return Bytes{};
}

// How a TCP flow's two ends travel through the engine: the end of either side's stream reaches
// the other after every byte before it, and the flow connection ends cleanly once both have.
struct EngineEachSidesEndCase {
    const char* name;
    std::function<awaitable<Bytes>(Tcp::acceptor&)> serve;
    Bytes sent;              // by the client, before its end
    Bytes expectedBack;      // what the client receives before the end
    Bytes expectedReceived;  // what the destination received before the end
};

void PrintTo(const EngineEachSidesEndCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineEachSidesEndCase> engineEachSidesEndCases() {
    const Bytes request = bytesOf("GET / HTTP/1.0\r\n\r\n");
    const Bytes answer = pattern(200'000, 6);
    const Bytes greeting = bytesOf("220 ready, and done talking\r\n");
    return {
        {"the client ends first, the destination answers its end",
         [answer](Tcp::acceptor& a) { return answerTheEnd(a, answer); }, request, answer, request},
        {"the destination ends first, the client still sends",
         [greeting, size = request.size()](Tcp::acceptor& a) {
             return greetAndEnd(a, greeting, size);
         },
         request, greeting, request},
        {"the destination accepts and closes", closeAtOnce, Bytes{}, Bytes{}, Bytes{}},
    };
}

class EngineEachSidesEnd : public EngineTest,
                           public ::testing::WithParamInterface<EngineEachSidesEndCase> {};

TEST_P(EngineEachSidesEnd, EachSidesEndReachesTheOtherAfterItsBytes) {
    const auto& c = GetParam();
    EngineProcess engine(options());
    auto acceptor = listener();
    auto served = loop.spawn(c.serve(acceptor));
    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(),
                          tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 1, std::nullopt)));
    auto back = loop.spawn(receiveToTheEnd(flow));
    if (!c.sent.empty())
        loop.run(flow->send(c.sent));
    loop.run(flow->shutdownWrite());
    const Received received = loop.wait(back);
    EXPECT_TRUE(received.clean);
    EXPECT_TRUE(received.bytes == c.expectedBack) << received.bytes.size() << " bytes back";
    EXPECT_TRUE(loop.wait(served) == c.expectedReceived);
    EXPECT_TRUE(engine.nextFlowLine());
    expectCleanStop(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineEachSidesEnd, ::testing::ValuesIn(engineEachSidesEndCases()),
                         testing::caseNameOf<EngineEachSidesEndCase>);

// A flow torn down before both its directions ended resets its destination's connection, also
// when the destination reads nothing and the engine's relay waits to write to it: the end of the
// extension's connection is noticed all the same.
TEST_F(EngineTest, ATornDownFlowResetsItsDestination) {
    EngineProcess engine(options());
    auto acceptor = listener();
    auto failed = loop.spawn([](Tcp::acceptor& a) -> awaitable<bool> {
        auto socket = co_await a.async_accept(use_awaitable);
        // Reads nothing: the upload fills every buffer on its way.
        error_code error;
        co_await socket.async_wait(Tcp::socket::wait_error,
                                   asio::redirect_error(use_awaitable, error));
        std::array<std::uint8_t, 1> byte{};
        socket.non_blocking(true);
        socket.receive(asio::buffer(byte), 0, error);
        co_return error == asio::error::connection_reset;
    }(acceptor));
    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(),
                          tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 1, std::nullopt)));
    auto uploading = loop.spawn(sendUntilCut(flow, pattern(32 * 1'048'576, 8)));
    EXPECT_TRUE(engine.nextFlowLine());
    flow->close();
    EXPECT_TRUE(loop.wait(failed));
    EXPECT_FALSE(loop.wait(uploading));
    expectCleanStop(engine);
}

// A client of the engine's flow connections with plain calls, for what IPCConnection hides: the
// socket's own error once the engine has closed it.
class RawFlowClient {
  public:
    RawFlowClient(const std::string& socket, const std::string& capability)
        : fd_(plainClient(socket)) {
        if (!fd_)
            throw std::runtime_error("cannot connect to the engine");
        Bytes server(IPCAuthentication::challengeBytes);
        receive(server);
        Bytes client = pattern(IPCAuthentication::challengeBytes, 9);
        Bytes response{byteOf(IPCRole::flow)};
        const Bytes proof =
            IPCAuthentication::clientResponse(capability, IPCRole::flow, server, client);
        response.insert(response.end(), proof.begin(), proof.end());
        send(response);
        Bytes serverProof(IPCAuthentication::proofBytes);
        receive(serverProof);
        IPCAuthentication::verifyServer(serverProof, capability, IPCRole::flow, server, client);
    }

    void sendFrame(const Bytes& payload) {
        Bytes frame{0, 0, static_cast<std::uint8_t>(payload.size() >> 8),
                    static_cast<std::uint8_t>(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        send(frame);
    }

    // 0 at the end of the stream, -errno on an error, else the number of bytes.
    ssize_t receiveOnce() {
        std::array<std::uint8_t, 256> buffer{};
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        return n < 0 ? -errno : n;
    }

  private:
    void send(const Bytes& bytes) {
        if (::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size())) {
            throw std::runtime_error("send to the engine");
        }
    }
    void receive(Bytes& into) {
        if (::recv(fd_.get(), into.data(), into.size(), MSG_WAITALL) !=
            static_cast<ssize_t>(into.size())) {
            throw std::runtime_error("receive from the engine");
        }
    }

    UniqueFd fd_;
};

// The engine's contract for a destination it cannot reach: the flow connection is closed with its
// NewFlow frame unread, which the kernel turns into a reset of the extension's connection. A
// destination that accepts and then closes is a clean end instead (above).
struct EngineRefusedDestinationCase {
    const char* name;
    bool closedPort;  // else port 0: no destination at all
};

void PrintTo(const EngineRefusedDestinationCase& c, std::ostream* out) {
    *out << c.name;
}

class EngineRefusedDestination
    : public EngineTest,
      public ::testing::WithParamInterface<EngineRefusedDestinationCase> {};

TEST_P(EngineRefusedDestination, ARefusedDestinationResetsTheFlowConnection) {
    EngineProcess engine(options());
    std::uint32_t port = 0;
    if (GetParam().closedPort) {
        auto acceptor = listener();
        port = acceptor.local_endpoint().port();
    }
    SCOPED_TRACE(port);
    RawFlowClient client(engine.socket(), engine.capability());
    client.sendFrame(encode(tcpFlow("127.0.0.1", port, 1, std::nullopt)));
    EXPECT_EQ(client.receiveOnce(), -ECONNRESET);
    EXPECT_TRUE(engine.nextFlowLine());
    expectCleanStop(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineRefusedDestination,
                         ::testing::Values(EngineRefusedDestinationCase{"refused", true},
                                           EngineRefusedDestinationCase{"no destination at all",
                                                                        false}),
                         testing::caseNameOf<EngineRefusedDestinationCase>);

// The flow log's end line of each way a flow ends, through the real engine, and the same lines in
// the --log file.
TEST_F(EngineTest, EachFlowsEndLineSaysHowItEnded) {
    auto cutDestination = listener();
    const auto cutPort = cutDestination.local_endpoint().port();
    const auto logFile = dir.path() / "flows.log";
    EngineProcess engine(options({"--cut-flows-to", std::to_string(cutPort), "--fault-after",
                                  "1024", "--log", logFile.string()}));
    std::vector<Json> logged;  // every start, end and summary line read
    const auto next = [&](const char* event) {
        auto line = engine.nextFlowLine(event);
        if (line)
            logged.push_back(*line);
        return line.value_or(Json());
    };
    const auto ended = [&](const char* why) {
        const Json line = next("end");
        EXPECT_EQ(line.value("end", ""), why) << line.dump();
        return line;
    };

    {
        SCOPED_TRACE("both ends close cleanly");
        auto acceptor = listener();
        const Bytes reply = bytesOf("the answer");
        auto served = loop.spawn(answerTheEnd(acceptor, reply));
        auto flow = loop.run(openFlow(
            engine.socket(), engine.capability(),
            tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 31, "/usr/bin/client")));
        EXPECT_EQ(next("start").value("executable", ""), "/usr/bin/client");
        auto back = loop.spawn(receiveToTheEnd(flow));
        loop.run(flow->send(bytesOf("request")));
        loop.run(flow->shutdownWrite());
        EXPECT_TRUE(loop.wait(back).clean);
        loop.wait(served);
        flow->close();
        const Json line = ended("clean");
        EXPECT_EQ(line.value("bytesOut", 0), 7);
        EXPECT_EQ(line.value("bytesIn", 0), static_cast<int>(reply.size()));
        EXPECT_EQ(line.at("local").at("host"), "127.0.0.1") << "the engine's end towards it";
        EXPECT_FALSE(line.contains("datagramsOut"));
    }
    {
        SCOPED_TRACE("the destination refuses");
        std::uint16_t closedPort = 0;
        {
            auto acceptor = listener();
            closedPort = acceptor.local_endpoint().port();
        }
        RawFlowClient client(engine.socket(), engine.capability());
        client.sendFrame(encode(tcpFlow("127.0.0.1", closedPort, 1, std::nullopt)));
        EXPECT_EQ(client.receiveOnce(), -ECONNRESET);
        ended("refused");
    }
    {
        SCOPED_TRACE("the extension tears the flow down");
        auto acceptor = listener();
        auto served = loop.spawn(echoOnce(acceptor));
        auto flow = loop.run(
            openFlow(engine.socket(), engine.capability(),
                     tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 1, std::nullopt)));
        EXPECT_TRUE(echoThrough(loop, flow, bytesOf("some")) == bytesOf("some"));
        flow->close();
        loop.wait(served);
        EXPECT_EQ(ended("reset").value("bytesIn", 0), 4);
    }
    {
        SCOPED_TRACE("the engine cuts the flow");
        auto served = loop.spawn(echoUntilCut(cutDestination));
        auto flow = loop.run(openFlow(engine.socket(), engine.capability(),
                                      tcpFlow("127.0.0.1", cutPort, 1, std::nullopt)));
        auto sending = loop.spawn(sendUntilCut(flow, pattern(64 * 1'024, 5)));
        loop.run(receiveUntilEnd(flow));
        loop.wait(sending);
        loop.wait(served);
        EXPECT_GE(ended("engine-fault").value("bytesOut", 0), 1024);
    }
    {
        SCOPED_TRACE("a UDP flow to two destinations, ended by the extension");
        Udp::socket first(loop.io, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        Udp::socket second(loop.io, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto firstEchoing = loop.spawn(echoDatagrams(first, 2));
        auto secondEchoing = loop.spawn(echoDatagrams(second, 1));
        auto flow = loop.run(
            openFlow(engine.socket(), engine.capability(), udpFlow("127.0.0.1", 5353, 77)));
        const Json start = next("start");
        EXPECT_EQ(start.value("transport", ""), "udp");
        const std::vector<std::pair<std::uint32_t, std::string>> sends{
            {first.local_endpoint().port(), "one"},
            {second.local_endpoint().port(), "two!"},
            {first.local_endpoint().port(), "three"}};
        for (const auto& [port, text] : sends) {
            loop.run(flow->sendFrame(udpPacket(bytesOf(text), "127.0.0.1", port)));
            loop.run(receivePacket(flow));
        }
        loop.wait(firstEchoing);
        loop.wait(secondEchoing);
        flow->close();
        loop.settle();
        const Json line = ended("clean");
        EXPECT_EQ(line.at("remotes"),
                  (Json{{{"host", "127.0.0.1"}, {"port", first.local_endpoint().port()}},
                        {{"host", "127.0.0.1"}, {"port", second.local_endpoint().port()}}}));
        EXPECT_EQ(line.value("datagramsOut", 0), 3);
        EXPECT_EQ(line.value("datagramsIn", 0), 3);
        EXPECT_EQ(line.value("bytesOut", 0), 12);
        EXPECT_EQ(line.value("bytesIn", 0), 12);
    }
    {
        SCOPED_TRACE("the engine ends with the flow open");
        auto acceptor = listener();
        auto served = loop.spawn(echoOnce(acceptor));
        auto flow = loop.run(
            openFlow(engine.socket(), engine.capability(),
                     tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 1, std::nullopt)));
        EXPECT_TRUE(echoThrough(loop, flow, bytesOf("open")) == bytesOf("open"));
        expectCleanStop(engine);
        ended("session-end");
        loop.wait(served);
    }
    const Json summary = next("summary");
    EXPECT_EQ(summary.value("flows", 0), 6);
    EXPECT_EQ(summary.value("udp", 0), 1);
    EXPECT_EQ(
        summary.at("ends"),
        (Json{
            {"clean", 2}, {"reset", 1}, {"refused", 1}, {"engine-fault", 1}, {"session-end", 1}}));

    // The file holds every line of the log, in the same order (start lines included).
    std::vector<Json> inFile;
    std::ifstream in(logFile);
    for (std::string text; std::getline(in, text);) {
        const Json line = Json::parse(text);
        if (line.value("event", "") != "start" ||
            std::any_of(logged.begin(), logged.end(), [&](const Json& l) { return l == line; })) {
            inFile.push_back(line);
        }
    }
    std::vector<Json> ends;
    for (const auto& line : inFile) {
        if (line.value("event", "") != "start")
            ends.push_back(line);
    }
    std::vector<Json> endsRead;
    for (const auto& line : logged) {
        if (line.value("event", "") != "start")
            endsRead.push_back(line);
    }
    EXPECT_EQ(ends, endsRead);
}

// For a person watching: the same log as aligned columns under one header.
TEST_F(EngineTest, TheTextFormatShowsColumns) {
    EngineProcess engine(options({"--format", "text"}));
    RawFlowClient client(engine.socket(), engine.capability());
    client.sendFrame(encode(tcpFlow("127.0.0.1", 0, 4242, "/usr/bin/curl")));
    EXPECT_EQ(client.receiveOnce(), -ECONNRESET);
    expectCleanStop(engine);
    std::vector<std::string> lines;
    while (const auto line = engine.nextTextLine())
        lines.push_back(*line);
    ASSERT_EQ(lines.size(), 4u) << "header, start, end, summary";
    EXPECT_TRUE(lines[0].starts_with("TIME ")) << lines[0];
    const auto column = lines[0].find("EXECUTABLE");
    for (const std::size_t i : {1, 2}) {
        EXPECT_EQ(lines[i].find("/usr/bin/curl"), column) << lines[0] << "\n" << lines[i];
    }
    EXPECT_NE(lines[2].find("refused"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("summary: 1 flows"), std::string::npos) << lines[3];
}

struct EngineLoopbackDestinationCase {
    const char* name;
    const char* host;      // as the flow names it
    const char* listenOn;  // where the destination really is
    std::vector<std::string> extra;
    bool needsIpv6 = false;
};

void PrintTo(const EngineLoopbackDestinationCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineLoopbackDestinationCase> engineLoopbackDestinationCases() {
    return {
        {"IPv4", "127.0.0.1", "127.0.0.1", {}},
        {"IPv4 mapped to IPv6", "::ffff:127.0.0.1", "127.0.0.1", {}},
        {"a name, with any destination allowed",
         "localhost",
         "127.0.0.1",
         {"--allow-any-destination"}},
        {"IPv6", "::1", "::1", {}, true},
    };
}

class EngineLoopbackDestination
    : public EngineTest,
      public ::testing::WithParamInterface<EngineLoopbackDestinationCase> {};

TEST_P(EngineLoopbackDestination, LoopbackDestinationsInEveryWritingAreRelayed) {
    const auto& c = GetParam();
    if (c.needsIpv6 && !ipv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    EngineProcess engine(options(c.extra));
    auto acceptor = listener(c.listenOn);
    const auto port = acceptor.local_endpoint().port();
    auto served = loop.spawn(echoOnce(acceptor));
    auto flow = loop.run(
        openFlow(engine.socket(), engine.capability(), tcpFlow(c.host, port, 9, std::nullopt)));
    const Bytes hello = bytesOf("hello");
    loop.run(flow->send(hello));
    EXPECT_TRUE(loop.run(receiveBytes(flow, hello.size())) == hello);
    flow->close();
    EXPECT_TRUE(loop.wait(served) == hello);
    EXPECT_EQ(engine.nextFlowLine().value().at("remote"), (Json{{"host", c.host}, {"port", port}}));
    expectCleanStop(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineLoopbackDestination,
                         ::testing::ValuesIn(engineLoopbackDestinationCases()),
                         testing::caseNameOf<EngineLoopbackDestinationCase>);

struct EngineOtherTcpDestinationCase {
    const char* name;
    std::string host;
    std::uint32_t port;
    bool offTheLive;  // the port is added to the live destination's
};

void PrintTo(const EngineOtherTcpDestinationCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineOtherTcpDestinationCase> engineOtherTcpDestinationCases() {
    return {
        {"a name", "localhost", 0, true},
        {"the any address", "0.0.0.0", 0, true},
        {"a port beyond 16 bits", "127.0.0.1", 65'536, true},
        {"port 0", "127.0.0.1", 0, false},
        {"IPv4 beyond loopback", "192.0.2.1", 80, false},
        {"IPv6 beyond loopback", "2001:db8::1", 80, false},
        {"no host", "", 0, true},
        {"a blank after the address", "127.0.0.1 ", 0, true},
    };
}

class EngineOtherTcpDestination
    : public EngineTest,
      public ::testing::WithParamInterface<EngineOtherTcpDestinationCase> {};

TEST_P(EngineOtherTcpDestination, OtherTcpDestinationsAreRefused) {
    const auto& c = GetParam();
    EngineProcess engine(options());
    // A live destination that the refused flow would reach if the engine
    // resolved names, cut ports to 16 bits or took 0.0.0.0 for this machine.
    auto acceptor = listener();
    const std::uint32_t port = c.port + (c.offTheLive ? acceptor.local_endpoint().port() : 0);
    SCOPED_TRACE(c.host + ":" + std::to_string(port));
    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(), tcpFlow(c.host, port, 5, "/app")));
    EXPECT_TRUE(loop.run(endsWithoutData(flow)));
    // The flow was captured all the same, and said so.
    EXPECT_EQ(engine.nextFlowLine().value().at("transport"), "tcp");
    EXPECT_TRUE(neverReached(acceptor));
    expectCleanStop(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineOtherTcpDestination,
                         ::testing::ValuesIn(engineOtherTcpDestinationCases()),
                         testing::caseNameOf<EngineOtherTcpDestinationCase>);

struct EngineDatagramDestinationCase {
    const char* name;
    const char* host;      // as the packets name the destination
    const char* listenOn;  // where the destination really is
    bool needsIpv6 = false;
};

void PrintTo(const EngineDatagramDestinationCase& c, std::ostream* out) {
    *out << c.name;
}

class EngineDatagramDestination
    : public EngineTest,
      public ::testing::WithParamInterface<EngineDatagramDestinationCase> {};

TEST_P(EngineDatagramDestination, RelaysDatagramsAndAnswersFromWhereTheyCame) {
    const auto& c = GetParam();
    if (c.needsIpv6 && !ipv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    EngineProcess engine(options());
    const std::vector<Bytes> datagrams{bytesOf("ping"), Bytes{}, pattern(65'507, 3)};
    Udp::socket echo(loop.io, Udp::endpoint(asio::ip::make_address(c.listenOn), 0));
    const auto port = echo.local_endpoint().port();
    auto echoing = loop.spawn(echoDatagrams(echo, datagrams.size()));
    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(), udpFlow("127.0.0.1", 5353, 77)));
    const auto started = withoutTimeAndUid(engine.nextFlowLine());
    EXPECT_EQ(started.at("transport"), "udp");
    EXPECT_EQ(started.at("pid"), 77);
    EXPECT_EQ(started.at("local"), (Json{{"host", "127.0.0.1"}, {"port", 5353}}));
    for (const auto& datagram : datagrams) {
        loop.run(flow->sendFrame(udpPacket(datagram, c.host, port)));
        const auto packet = loop.run(receivePacket(flow));
        EXPECT_TRUE(Bytes(packet.data().begin(), packet.data().end()) == datagram)
            << datagram.size() << " bytes";
        ASSERT_TRUE(packet.has_remote_address());
        EXPECT_EQ(packet.remote_address().host(), c.host);
        EXPECT_EQ(packet.remote_address().port(), port);
    }
    loop.wait(echoing);
    expectCleanStop(engine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDatagramDestination,
    ::testing::Values(EngineDatagramDestinationCase{"IPv4", "127.0.0.1", "127.0.0.1"},
                      EngineDatagramDestinationCase{"IPv4 mapped to IPv6", "::ffff:127.0.0.1",
                                                    "127.0.0.1"},
                      EngineDatagramDestinationCase{"IPv6", "::1", "::1", true}),
    testing::caseNameOf<EngineDatagramDestinationCase>);

// Each destination of a UDP flow has a relay socket of its own, bound to loopback and connected to
// it: a datagram from anyone else never reaches the flow, and every answer names its destination.
TEST_F(EngineTest, OnlyTheDestinationsOwnDatagramsComeBack) {
    EngineProcess engine(options());
    Udp::socket first(loop.io, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Udp::socket second(loop.io, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Udp::socket stranger(loop.io, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(), udpFlow("127.0.0.1", 5353, 7)));
    EXPECT_TRUE(engine.nextFlowLine());
    const auto roundTrip = [&](Udp::socket& server, const std::string& text, bool intrude) {
        const std::uint32_t port = server.local_endpoint().port();
        loop.run(flow->sendFrame(udpPacket(bytesOf(text), "127.0.0.1", port)));
        std::array<std::uint8_t, 64> datagram{};
        Udp::endpoint relay;
        const std::size_t n = server.receive_from(asio::buffer(datagram), relay);
        EXPECT_EQ(Bytes(datagram.begin(), datagram.begin() + n), bytesOf(text));
        EXPECT_TRUE(relay.address().is_loopback()) << relay.address().to_string();
        if (intrude) {
            // Before the answer: were it let through, it would come back first.
            stranger.send_to(asio::buffer(std::string("intruder")), relay);
        }
        server.send_to(asio::buffer(datagram.data(), n), relay);
        const auto packet = loop.run(receivePacket(flow));
        EXPECT_EQ(packet.data(), text);
        EXPECT_EQ(packet.remote_address().host(), "127.0.0.1");
        EXPECT_EQ(packet.remote_address().port(), port);
        return relay;
    };
    const auto relay = roundTrip(first, "one", true);
    EXPECT_EQ(roundTrip(first, "two", false), relay);  // the same socket for the same destination
    EXPECT_NE(roundTrip(second, "three", true), relay);
    roundTrip(first, "four", false);
    expectCleanStop(engine);
}

struct EngineBadDatagramCase {
    const char* name;
    std::function<Bytes(std::uint32_t port)> frame;  // to a live destination on `port`
};

void PrintTo(const EngineBadDatagramCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineBadDatagramCase> engineBadDatagramCases() {
    return {
        {"named destination",
         [](std::uint32_t port) { return udpPacket(bytesOf("x"), "localhost", port); }},
        {"port beyond 16 bits",
         [](std::uint32_t port) { return udpPacket(bytesOf("x"), "127.0.0.1", port + 65'536); }},
        {"port 0", [](std::uint32_t) { return udpPacket(bytesOf("x"), "127.0.0.1", 0); }},
        {"beyond loopback", [](std::uint32_t) { return udpPacket(bytesOf("x"), "192.0.2.1", 53); }},
        {"no destination",
         [](std::uint32_t) {
             ZuzovidevIpc_UdpPacket nowhere;
             nowhere.set_data("x");
             return encode(nowhere);
         }},
        {"65536 bytes",
         [](std::uint32_t port) { return udpPacket(Bytes(65'536, 1), "127.0.0.1", port); }},
        {"not a packet",
         [](std::uint32_t) {
             return Bytes{0xFF, 0xFF};
         }},
    };
}

class EngineBadDatagram : public EngineTest,
                          public ::testing::WithParamInterface<EngineBadDatagramCase> {};

TEST_P(EngineBadDatagram, ABadDatagramEndsItsFlowUnsent) {
    EngineProcess engine(options());
    Udp::socket echo(loop.io, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint32_t port = echo.local_endpoint().port();
    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(), udpFlow("127.0.0.1", 1000, 1)));
    loop.run(flow->sendFrame(GetParam().frame(port)));
    EXPECT_TRUE(loop.run(endsWithoutFrame(flow)));
    EXPECT_TRUE(engine.nextFlowLine());
    EXPECT_TRUE(nothingArrived(echo));
    expectCleanStop(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineBadDatagram, ::testing::ValuesIn(engineBadDatagramCases()),
                         testing::caseNameOf<EngineBadDatagramCase>);

struct EngineNoNewFlowCase {
    const char* name;
    Bytes raw;  // sent as they are, after the handshake
};

void PrintTo(const EngineNoNewFlowCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineNoNewFlowCase> engineNoNewFlowCases() {
    return {
        {"empty frame: a NewFlow of no kind", Bytes{0, 0, 0, 0}},
        {"malformed message", Bytes{0, 0, 0, 2, 0xFF, 0xFF}},
        {"frame over the limit", Bytes{0x00, 0x10, 0x00, 0x01}},
        {"a UdpPacket where the NewFlow belongs",
         [] {
             Bytes frame{0, 0, 0, 0};
             const Bytes packet = udpPacket(bytesOf("x"), "127.0.0.1", 9);
             frame[3] = static_cast<std::uint8_t>(packet.size());
             frame.insert(frame.end(), packet.begin(), packet.end());
             return frame;
         }()},
    };
}

class EngineNoNewFlow : public EngineTest,
                        public ::testing::WithParamInterface<EngineNoNewFlowCase> {};

TEST_P(EngineNoNewFlow, AFlowThatDoesNotStartWithANewFlowIsClosedUnprinted) {
    EngineProcess engine(options());
    auto flow = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::flow));
    loop.run(flow->send(GetParam().raw));
    EXPECT_TRUE(loop.run(endsWithoutData(flow)));
    expectCleanStop(engine);
    expectEmptySummary(engine);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineNoNewFlow, ::testing::ValuesIn(engineNoNewFlowCases()),
                         testing::caseNameOf<EngineNoNewFlowCase>);

TEST_F(EngineTest, StallingAuthenticatesAndThenDoesNothing) {
    EngineProcess engine(options({"--stall"}));
    auto acceptor = listener();
    auto control = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::control));
    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(),
                          tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 1, std::nullopt)));
    expectCleanStop(engine);
    // Only now, with the engine gone, is it certain what it did: nothing.
    EXPECT_FALSE(loop.run(firstActions(control)));
    EXPECT_TRUE(loop.run(endsWithoutData(flow)));
    expectEmptySummary(engine);
    EXPECT_TRUE(neverReached(acceptor));
}

TEST_F(EngineTest, ConnectionsBeyondTheLimitAreClosedUntilOneEnds) {
    EngineProcess engine(options({"--max-connections", "2"}));
    auto acceptor = listener();
    auto served = loop.spawn(echoOnce(acceptor));
    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(),
                          tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 1, std::nullopt)));
    const Bytes hello = bytesOf("hello");
    loop.run(flow->send(hello));
    ASSERT_TRUE(loop.run(receiveBytes(flow, hello.size())) == hello);
    auto control = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::control));

    EXPECT_EQ(loop.run(connectError(engine.socket(), engine.capability(), IPCRole::control)),
              IPCError::disconnected);

    flow->close();
    loop.wait(served);  // the engine has closed that flow: its place is free
    auto again = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::control));
    EXPECT_TRUE(loop.run(firstActions(again)));
    expectCleanStop(engine);
}

class EngineSignal : public EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(EngineSignal, ASignalEndsEverythingAndRemovesTheSession) {
    const int signal = GetParam();
    EngineProcess engine(options());
    auto acceptor = listener();
    auto served = loop.spawn(echoOnce(acceptor));
    auto control = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::control));
    ASSERT_TRUE(loop.run(firstActions(control)));
    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(),
                          tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 1, std::nullopt)));
    const Bytes hello = bytesOf("hello");
    loop.run(flow->send(hello));
    ASSERT_TRUE(loop.run(receiveBytes(flow, hello.size())) == hello);

    const std::string folder = std::filesystem::path(engine.socket()).parent_path().string();
    EXPECT_EQ(engine.stop(signal), 0);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(loop.run(endsWithoutFrame(control)));
    EXPECT_TRUE(loop.run(endsWithoutData(flow)));
    EXPECT_TRUE(loop.wait(served) == hello);
    EXPECT_EQ(engine.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Interrupt");
                         });

// SIGUSR1 ends the session as a lost control connection would: every control connection closes,
// the flows go on, and so does the engine.
TEST_F(EngineTest, TheControlSignalClosesOnlyControlConnections) {
    EngineProcess engine(options());
    auto acceptor = listener();
    auto served = loop.spawn(echoOnce(acceptor));
    auto control = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::control));
    ASSERT_TRUE(loop.run(firstActions(control)));
    auto flow =
        loop.run(openFlow(engine.socket(), engine.capability(),
                          tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 1, std::nullopt)));
    const Bytes hello = bytesOf("hello");
    EXPECT_TRUE(echoThrough(loop, flow, hello) == hello);

    ::kill(engine.pid(), SIGUSR1);
    EXPECT_TRUE(loop.run(endsWithoutFrame(control)));
    const Bytes more = bytesOf("still relayed");
    EXPECT_TRUE(echoThrough(loop, flow, more) == more);
    auto again = loop.run(connectTo(engine.socket(), engine.capability(), IPCRole::control));
    EXPECT_TRUE(loop.run(firstActions(again)));
    flow->close();
    loop.wait(served);
    expectCleanStop(engine);
}

TEST_F(EngineTest, NobodyReadingTheOutputDoesNotStopTheRelay) {
    EngineProcess engine(options());
    engine.closeOutput();
    // Two flows: the first line meets the closed pipe, the second comes after it.
    for (int round = 0; round < 2; ++round) {
        auto acceptor = listener();
        auto served = loop.spawn(echoOnce(acceptor));
        auto flow = loop.run(
            openFlow(engine.socket(), engine.capability(),
                     tcpFlow("127.0.0.1", acceptor.local_endpoint().port(), 1, std::nullopt)));
        const Bytes hello = bytesOf("hello");
        loop.run(flow->send(hello));
        EXPECT_TRUE(loop.run(receiveBytes(flow, hello.size())) == hello);
        flow->close();
        loop.wait(served);
    }
    expectCleanStop(engine);
}

// Flows to the chosen port lose their link mid-transfer; a flow to another
// port, relayed at the same time by the same engine, loses nothing.
TEST_F(EngineTest, ACutEndsTheChosenTcpFlowsOnly) {
    auto cutDestination = listener();
    auto otherDestination = listener();
    const std::size_t after = 65'536;
    EngineProcess engine(
        options({"--cut-flows-to", std::to_string(cutDestination.local_endpoint().port()),
                 "--fault-after", std::to_string(after)}));
    auto cutServed = loop.spawn(echoUntilCut(cutDestination));
    auto otherServed = loop.spawn(echoOnce(otherDestination));
    auto cut = loop.run(
        openFlow(engine.socket(), engine.capability(),
                 tcpFlow("127.0.0.1", cutDestination.local_endpoint().port(), 1, std::nullopt)));
    auto other = loop.run(
        openFlow(engine.socket(), engine.capability(),
                 tcpFlow("127.0.0.1", otherDestination.local_endpoint().port(), 2, std::nullopt)));

    const Bytes data = pattern(256 * 1'024, 5);
    const Bytes otherData = pattern(256 * 1'024, 9);
    auto cutSending = loop.spawn(sendUntilCut(cut, data));
    auto cutEchoed = loop.spawn(receiveUntilEnd(cut));
    auto otherSending = loop.spawn(sendAll(other, otherData));
    auto otherEchoed = loop.spawn(receiveBytes(other, otherData.size()));

    // The engine ended the cut flow's connection before all came back, and
    // its destination's stream after at least the threshold.
    const Bytes echoed = loop.wait(cutEchoed);
    EXPECT_LT(echoed.size(), data.size());
    EXPECT_TRUE(isPrefix(echoed, data));
    const Bytes received = loop.wait(cutServed);
    EXPECT_GE(received.size(), after);
    EXPECT_LT(received.size(), data.size());
    EXPECT_TRUE(isPrefix(received, data));
    loop.wait(cutSending);

    loop.wait(otherSending);
    EXPECT_TRUE(loop.wait(otherEchoed) == otherData);
    other->close();
    EXPECT_TRUE(loop.wait(otherServed) == otherData);
    expectCleanStop(engine);
}

TEST_F(EngineTest, ACutEndsTheChosenUdpFlowsOnly) {
    Udp::socket cutEcho(loop.io, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Udp::socket otherEcho(loop.io, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::uint32_t cutPort = cutEcho.local_endpoint().port();
    const std::uint32_t otherPort = otherEcho.local_endpoint().port();
    // The third datagram reaches the threshold.
    const std::size_t size = 1'000;
    EngineProcess engine(
        options({"--cut-flows-to", std::to_string(cutPort), "--fault-after", "3000"}));
    auto cutEchoing = loop.spawn(echoDatagrams(cutEcho, 3));
    auto otherEchoing = loop.spawn(echoDatagrams(otherEcho, 6));
    auto cut =
        loop.run(openFlow(engine.socket(), engine.capability(), udpFlow("127.0.0.1", 1000, 1)));
    auto other =
        loop.run(openFlow(engine.socket(), engine.capability(), udpFlow("127.0.0.1", 1001, 2)));
    const auto roundTrip = [&](Connection flow, std::uint32_t port, std::uint8_t seed) {
        const Bytes datagram = pattern(size, seed);
        loop.run(flow->sendFrame(udpPacket(datagram, "127.0.0.1", port)));
        const auto packet = loop.run(receivePacket(flow));
        EXPECT_TRUE(Bytes(packet.data().begin(), packet.data().end()) == datagram);
    };
    std::uint8_t seed = 0;
    for (int i = 0; i < 2; ++i) {
        roundTrip(cut, cutPort, ++seed);
        roundTrip(other, otherPort, ++seed);
    }
    const Bytes last = pattern(size, ++seed);
    loop.run(cut->sendFrame(udpPacket(last, "127.0.0.1", cutPort)));
    // The link ends; the last datagram's echo may still have made it back first.
    std::vector<Bytes> after;
    try {
        for (;;) {
            const auto packet = loop.run(receivePacket(cut));
            after.emplace_back(packet.data().begin(), packet.data().end());
        }
    } catch (IPCError) {
    }
    EXPECT_LE(after.size(), 1u);
    for (const auto& datagram : after)
        EXPECT_TRUE(datagram == last);
    loop.wait(cutEchoing);
    // The other flow goes on past the cut flow's threshold.
    for (int i = 0; i < 4; ++i)
        roundTrip(other, otherPort, ++seed);
    loop.wait(otherEchoing);
    expectCleanStop(engine);
}

TEST_F(EngineTest, APausedTcpFlowGoesOnWithoutLoss) {
    auto destination = listener();
    EngineProcess engine(
        options({"--pause-flows-to", std::to_string(destination.local_endpoint().port()),
                 "--fault-after", "100000", "--pause-ms", "300"}));
    auto served = loop.spawn(echoOnce(destination));
    auto flow = loop.run(
        openFlow(engine.socket(), engine.capability(),
                 tcpFlow("127.0.0.1", destination.local_endpoint().port(), 1, std::nullopt)));
    const Bytes data = pattern(256 * 1'024, 3);
    EXPECT_TRUE(echoThrough(loop, flow, data) == data);
    flow->close();
    EXPECT_TRUE(loop.wait(served) == data);
    expectCleanStop(engine);
}

// A pause far longer than the test: the engine stops reading at exactly the
// threshold, the destination's answer still comes through, and a stop ends
// the paused flow at once.
TEST_F(EngineTest, APauseHoldsOnlyTheWayToTheDestination) {
    auto destination = listener();
    const std::size_t after = 100'000;
    EngineProcess engine(
        options({"--pause-flows-to", std::to_string(destination.local_endpoint().port()),
                 "--fault-after", std::to_string(after), "--pause-ms", "600000"}));
    const Bytes reply = bytesOf("heard you, go on");
    auto served = loop.spawn(answerAfter(destination, after, reply));
    auto flow = loop.run(
        openFlow(engine.socket(), engine.capability(),
                 tcpFlow("127.0.0.1", destination.local_endpoint().port(), 1, std::nullopt)));
    const Bytes data = pattern(after + 4'096, 11);
    loop.run(sendAll(flow, data));
    EXPECT_TRUE(loop.run(receiveBytes(flow, reply.size())) == reply);

    expectCleanStop(engine);
    const Bytes received = loop.wait(served);
    EXPECT_EQ(received.size(), after);
    EXPECT_TRUE(isPrefix(received, data));
    EXPECT_TRUE(loop.run(endsWithoutData(flow)));
}

struct EngineCommandLineCase {
    const char* name;
    std::vector<std::string> arguments;  // "@dir" at the start of one: the test's folder
    int status;
};

void PrintTo(const EngineCommandLineCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineCommandLineCase> engineCommandLineCases() {
    return {
        {"an unknown option", {"--bogus"}, 2},
        {"a base without a value", {"--base"}, 2},
        {"unknown actions", {"--actions", "sometimes"}, 2},
        {"a helper without a value", {"--helper"}, 2},
        {"no interception with actions", {"--no-intercept", "--actions", "bad"}, 2},
        {"a cut of port 0", {"--cut-flows-to", "0"}, 2},
        {"two pauses", {"--pause-flows-to", "80", "--pause-flows-to", "81"}, 2},
        {"a missing base", {"--base", "@dir/missing"}, 1},
        {"a base too long for a socket", {"--base", "@dir/" + std::string(80, 'x')}, 1},
    };
}

class EngineCommandLine : public ::testing::TestWithParam<EngineCommandLineCase> {
  protected:
    TempDir dir;
};

TEST_P(EngineCommandLine, MistakesAndSetupFailuresEndAtOnce) {
    const auto& c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    for (auto& argument : arguments) {
        if (argument.starts_with("@dir"))
            argument.replace(0, 4, dir.path().string());
    }
    SCOPED_TRACE(arguments.front());
    const auto result = runProgram(enginePath(), arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineCommandLine, ::testing::ValuesIn(engineCommandLineCases()),
                         testing::caseNameOf<EngineCommandLineCase>);

TEST(EngineHelp, HelpSaysHowToUseIt) {
    const auto help = runProgram(enginePath(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: kestrova-engine"), std::string::npos);
}

}  // namespace
}  // namespace kestrova::testing
