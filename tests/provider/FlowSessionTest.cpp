#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "base/Errors.hpp"
#include "ipc/Limits.hpp"
#include "platform/Limits.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/flow/SocketFlow.hpp"
#include "provider/EngineMessages.hpp"
#include "provider/FlowSession.hpp"
#include "tests/support/InMemoryFlow.hpp"
#include "tests/support/Pattern.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestPeer.hpp"

namespace kestrova::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::error_code resetError() {
    return std::make_error_code(std::errc::connection_reset);
}

// ---------------------------------------------------------------------------
// The engine's view of the wire, written without the protocol-buffer runtime,
// so that the bytes the session sends are checked against the format itself.

Bytes varint(std::uint64_t value) {
    Bytes out;
    do {
        auto byte = static_cast<std::uint8_t>(value & 0x7f);
        value >>= 7;
        if (value != 0)
            byte |= 0x80;
        out.push_back(byte);
    } while (value != 0);
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes varintField(int number, std::uint64_t value) {
    return join({varint(static_cast<std::uint64_t>(number) << 3), varint(value)});
}

Bytes lengthField(int number, const Bytes& content) {
    return join(
        {varint((static_cast<std::uint64_t>(number) << 3) | 2), varint(content.size()), content});
}

Bytes textField(int number, std::string_view text) {
    return lengthField(number, bytesOf(text));
}

// A UdpPacket as the engine sends it.
Bytes udpPacket(const Bytes& data, std::optional<std::pair<std::string, std::uint32_t>> from) {
    ZuzovidevIpc_UdpPacket packet;
    packet.set_data(data.data(), data.size());
    if (from) {
        packet.mutable_remote_address()->set_host(from->first);
        packet.mutable_remote_address()->set_port(from->second);
    }
    return encode(packet);
}

ZuzovidevIpc_UdpPacket packetOf(const Bytes& payload) {
    auto packet = decode<ZuzovidevIpc_UdpPacket>(payload);
    if (!packet)
        throw std::runtime_error("not a UdpPacket");
    return *packet;
}

template <typename F>
std::optional<IPCError> thrown(F&& f) {
    try {
        f();
    } catch (IPCError error) {
        return error;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Test parts

// Counts the teardowns it is told about.
class CloseCounter {
  public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard guard(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    bool waitForClose() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, peerDeadline, [&] { return count_ > 0; });
    }
    int count() const {
        std::lock_guard guard(mutex_);
        return count_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A flow that is neither TCP nor UDP.
class OtherFlow final : public AppProxyFlow {
  public:
    asio::awaitable<std::error_code> open() override { co_return std::error_code{}; }
    void closeRead() override {}
    void closeWrite() override {}
    void closeWithError() override {}
    std::optional<Bytes> sourceAuditToken() const override { return std::nullopt; }
};

std::optional<std::vector<FlowCall>> callsOf(const std::shared_ptr<AppProxyFlow>& flow) {
    if (auto tcp = std::dynamic_pointer_cast<InMemoryTCPFlow>(flow))
        return tcp->calls();
    if (auto udp = std::dynamic_pointer_cast<InMemoryUDPFlow>(flow))
        return udp->calls();
    return std::nullopt;
}

// Torn down before both directions had ended: the flow fails.
const std::vector<FlowCall> teardownOnly{FlowCall::open, FlowCall::closeWithError};
// The engine's end reached the application, and with the application's own
// end the session closed cleanly.
const std::vector<FlowCall> inboundEndThenTeardown{FlowCall::open, FlowCall::closeWrite,
                                                   FlowCall::closeRead, FlowCall::closeWrite};

const HostEndpoint webServer{"example.com", "443"};
const HostEndpoint localSocket{"127.0.0.1", "5353"};
const FlowProcess someProcess{4242, "/usr/bin/curl"};

// The application's end of a socket-backed flow, with plain blocking calls.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::system_error(errno, std::system_category(), what);
}

std::pair<UniqueFd, UniqueFd> socketPair(int type) {
    int fds[2];
    check(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    const timeval generous{20, 0};
    check(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof generous) == 0, "rcv");
    check(::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &generous, sizeof generous) == 0, "snd");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A session on a pool of several threads, as in the extension, whose engine is
// a TestPeer on a real Unix socket.
class FlowSessionTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string socketPath = (dir / "e.sock").string();
    std::string capability = TestPeer::randomCapability();
    TestPeer peer{socketPath, capability};
    CloseCounter closes;
    asio::thread_pool pool{4};

    StartParameters parameters() const {
        return StartParameters{Uuid::random(), socketPath, 4321, capability};
    }

    std::shared_ptr<FlowSession> sessionFor(std::shared_ptr<AppProxyFlow> flow,
                                            CloseCounter& counter) {
        return FlowSession::create(pool.get_executor(), std::move(flow), socketPath,
                                   counter.callback());
    }
    std::shared_ptr<FlowSession> sessionFor(std::shared_ptr<AppProxyFlow> flow) {
        return sessionFor(std::move(flow), closes);
    }

    // Starts the session and plays the engine: answers the handshake and
    // takes the NewFlow frame.
    PeerConnection engineEnd(const std::shared_ptr<FlowSession>& session,
                             FlowProcess process = someProcess, Bytes* newFlow = nullptr) {
        session->start(std::move(process), parameters());
        Handshake record;
        PeerConnection end = peer.accept(&record);
        EXPECT_TRUE(record.clientVerified);
        EXPECT_EQ(record.role, IPCRole::flow);
        Bytes frame = end.receiveFrame();
        if (newFlow != nullptr)
            *newFlow = std::move(frame);
        return end;
    }

    // The engine has heard of no flow so far: the next connection it accepts
    // is a fresh session's, not one an earlier session left behind.
    void expectNoConnectionSoFar() {
        peer.setMode(HandshakeMode::answer);
        auto flow = InMemoryTCPFlow::create(HostEndpoint{"probe.example", "1"});
        auto probe = FlowSession::create(pool.get_executor(), flow, socketPath, {});
        Bytes newFlow;
        PeerConnection end = engineEnd(probe, FlowProcess{4711, std::nullopt}, &newFlow);
        const auto description = decode<ZuzovidevIpc_NewFlow>(newFlow);
        ASSERT_TRUE(description && description->has_tcp());
        EXPECT_EQ(description->tcp().tunnel_info().pid(), 4711u);
        probe->close();
    }

    // Waits for the teardown and then for every task of the session to end:
    // the pool runs dry only once nothing of the session is pending. The
    // session must then be gone, and its teardown have run once.
    void expectTornDownOnce(std::shared_ptr<FlowSession>& session) {
        ASSERT_TRUE(closes.waitForClose());
        const std::weak_ptr<FlowSession> weak = session;
        session.reset();
        pool.join();
        EXPECT_EQ(closes.count(), 1);
        EXPECT_TRUE(weak.expired());
    }
};

// ---------------------------------------------------------------------------
// Endpoints as the engine names them

struct EndpointCase {
    const char* name;
    Endpoint endpoint;
    std::optional<std::pair<std::string, std::uint32_t>> address;  // none: refused
};

void PrintTo(const EndpointCase& c, std::ostream* out) {
    *out << c.name;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

const EndpointCase endpointCases[] = {
    {"Port65535", HostEndpoint{"example.com", "65535"}, {{"example.com", 65535}}},
    {"Port0", HostEndpoint{"example.com", "0"}, {{"example.com", 0}}},
    {"LeadingZeros", HostEndpoint{"10.0.0.1", "00443"}, {{"10.0.0.1", 443}}},
    {"HostKeptAsGiven", HostEndpoint{"fe80::1%lo", "53"}, {{"fe80::1%lo", 53}}},
    {"EmptyHost", HostEndpoint{"", "53"}, {{"", 53}}},
    {"Port65536", HostEndpoint{"example.com", "65536"}, std::nullopt},
    {"PortEmpty", HostEndpoint{"example.com", ""}, std::nullopt},
    {"PortNegative", HostEndpoint{"example.com", "-1"}, std::nullopt},
    {"PortWithLetter", HostEndpoint{"example.com", "12a"}, std::nullopt},
    {"PortWithLeadingBlank", HostEndpoint{"example.com", " 1"}, std::nullopt},
    {"PortWithTrailingBlank", HostEndpoint{"example.com", "1 "}, std::nullopt},
    {"PortWithPlusSign", HostEndpoint{"example.com", "+1"}, std::nullopt},
    {"PortInHex", HostEndpoint{"example.com", "0x50"}, std::nullopt},
    {"PortBeyond32Bits", HostEndpoint{"example.com", "4294967296"}, std::nullopt},
    {"PortFar", HostEndpoint{"example.com", "99999999999999999999"}, std::nullopt},
    {"Host1024Bytes", HostEndpoint{std::string(1024, 'h'), "80"}, {{std::string(1024, 'h'), 80}}},
    {"Host1025Bytes", HostEndpoint{std::string(1025, 'h'), "80"}, std::nullopt},
    // The limit counts bytes, not characters.
    {"Host1024BytesOfTwoByteCharacters",
     HostEndpoint{repeated("\xc3\xa9", 512), "80"},
     {{repeated("\xc3\xa9", 512), 80}}},
    {"Host513TwoByteCharacters", HostEndpoint{repeated("\xc3\xa9", 513), "80"}, std::nullopt},
    {"NotAHostEndpoint", OtherEndpoint{"a bonjour service"}, std::nullopt},
};

void expectAddress(const ZuzovidevIpc_Address& address,
                   const std::pair<std::string, std::uint32_t>& expected) {
    EXPECT_EQ(address.host(), expected.first);
    EXPECT_EQ(address.port(), expected.second);
}

class EndpointConversionTest : public ::testing::TestWithParam<EndpointCase> {};

// The conversion itself, and the two places of the handshake that use it.
TEST_P(EndpointConversionTest, AddressAndBothHandshakesAgree) {
    const auto& c = GetParam();
    const auto tcp = InMemoryTCPFlow::create(c.endpoint);
    const auto udp = InMemoryUDPFlow::create(c.endpoint);
    const HostEndpoint* host = hostEndpoint(c.endpoint);
    if (!c.address) {
        if (host != nullptr) {
            EXPECT_EQ(thrown([&] { FlowSession::address(*host); }), IPCError::invalidFrame);
        }
        EXPECT_EQ(thrown([&] { FlowSession::handshake(*tcp, someProcess); }),
                  IPCError::invalidFrame);
        EXPECT_EQ(thrown([&] { FlowSession::handshake(*udp, someProcess); }),
                  IPCError::invalidFrame);
        return;
    }
    ASSERT_NE(host, nullptr);
    expectAddress(FlowSession::address(*host), *c.address);
    const auto tcpFlow = FlowSession::handshake(*tcp, someProcess);
    ASSERT_TRUE(tcpFlow.has_tcp());
    expectAddress(tcpFlow.tcp().remote_address(), *c.address);
    const auto udpFlow = FlowSession::handshake(*udp, someProcess);
    ASSERT_TRUE(udpFlow.has_udp());
    expectAddress(udpFlow.udp().local_address(), *c.address);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EndpointConversionTest, ::testing::ValuesIn(endpointCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FlowHandshakeTest, RefusesFlowsThatCannotBeDescribed) {
    const auto noLocal = InMemoryUDPFlow::create(std::nullopt);
    EXPECT_EQ(thrown([&] { FlowSession::handshake(*noLocal, someProcess); }),
              IPCError::invalidFrame);
    OtherFlow other;
    EXPECT_EQ(thrown([&] { FlowSession::handshake(other, someProcess); }), IPCError::invalidFrame);
}

// The same endpoints as the destination of a datagram the application sends.
class DatagramEndpointTest : public FlowSessionTest,
                             public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(DatagramEndpointTest, ForwardedOrSessionEnds) {
    const auto& c = GetParam();
    auto flow = InMemoryUDPFlow::create(localSocket);
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);
    flow->pushDatagrams({bytesOf("query")}, {c.endpoint});
    if (c.address) {
        const auto packet = packetOf(end.receiveFrame());
        EXPECT_EQ(packet.data(), "query");
        ASSERT_TRUE(packet.has_remote_address());
        expectAddress(packet.remote_address(), *c.address);
        EXPECT_FALSE(session->isClosed());
        session->close();
    }
    expectTornDownOnce(session);
    EXPECT_TRUE(end.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Endpoints, DatagramEndpointTest, ::testing::ValuesIn(endpointCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The flow's description, as bytes on the engine's side

struct DescriptionCase {
    const char* name;
    std::function<std::shared_ptr<AppProxyFlow>()> flow;
    FlowProcess process;
    Bytes wire;
};

void PrintTo(const DescriptionCase& c, std::ostream* out) {
    *out << c.name;
}

const DescriptionCase descriptionCases[] = {
    {"TcpWithRemoteAddressAndPath", [] { return InMemoryTCPFlow::create(webServer); },
     FlowProcess{4242, "/usr/bin/curl"},
     lengthField(
         1, join({lengthField(1, join({textField(1, "example.com"), varintField(2, 443)})),
                  lengthField(2, join({varintField(1, 4242), textField(2, "/usr/bin/curl")}))}))},
    {"TcpWithoutPathCarriesPidOnly",
     [] { return InMemoryTCPFlow::create(HostEndpoint{"10.1.2.3", "80"}); },
     FlowProcess{99, std::nullopt},
     lengthField(1, join({lengthField(1, join({textField(1, "10.1.2.3"), varintField(2, 80)})),
                          lengthField(2, varintField(1, 99))}))},
    {"TcpPidZeroStillWritten", [] { return InMemoryTCPFlow::create(webServer); },
     FlowProcess{0, std::nullopt},
     lengthField(1, join({lengthField(1, join({textField(1, "example.com"), varintField(2, 443)})),
                          lengthField(2, varintField(1, 0))}))},
    {"TcpEmptyPathStillWritten", [] { return InMemoryTCPFlow::create(webServer); },
     FlowProcess{7, ""},
     lengthField(1, join({lengthField(1, join({textField(1, "example.com"), varintField(2, 443)})),
                          lengthField(2, join({varintField(1, 7), textField(2, "")}))}))},
    // An address with nothing to write is still there, with length 0.
    {"TcpAddressWithDefaults", [] { return InMemoryTCPFlow::create(HostEndpoint{"", "0"}); },
     FlowProcess{7, std::nullopt},
     lengthField(1, join({lengthField(1, {}), lengthField(2, varintField(1, 7))}))},
    {"UdpWithLocalAddress", [] { return InMemoryUDPFlow::create(localSocket); },
     FlowProcess{4242, "/usr/sbin/resolver"},
     lengthField(
         2,
         join({lengthField(1, join({textField(1, "127.0.0.1"), varintField(2, 5353)})),
               lengthField(3, join({varintField(1, 4242), textField(2, "/usr/sbin/resolver")}))}))},
    {"UdpPidZeroWithoutPath", [] { return InMemoryUDPFlow::create(HostEndpoint{"::1", "0"}); },
     FlowProcess{0, std::nullopt},
     lengthField(2,
                 join({lengthField(1, textField(1, "::1")), lengthField(3, varintField(1, 0))}))},
};

class DescriptionTest : public FlowSessionTest,
                        public ::testing::WithParamInterface<DescriptionCase> {};

// One frame, the description, and nothing else until the session goes.
TEST_P(DescriptionTest, EngineReceivesExactlyTheNewFlowBytes) {
    const auto& c = GetParam();
    auto session = sessionFor(c.flow());
    Bytes newFlow;
    PeerConnection end = engineEnd(session, c.process, &newFlow);
    EXPECT_EQ(newFlow, c.wire);
    session->close();
    expectTornDownOnce(session);
    EXPECT_TRUE(end.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Flows, DescriptionTest, ::testing::ValuesIn(descriptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Start sequence

struct StartFailure {
    const char* name;
    std::function<std::shared_ptr<AppProxyFlow>()> flow;
    std::function<void(TestPeer&)> prepare;
    // The engine gets a connection, and after the handshake hears nothing.
    bool engineAccepts;
    bool engineListens = true;
};

void PrintTo(const StartFailure& c, std::ostream* out) {
    *out << c.name;
}

void nothing(TestPeer&) {}

const StartFailure startFailures[] = {
    {"OpenFails",
     [] {
         auto flow = InMemoryTCPFlow::create(webServer);
         flow->pushOpenResult(resetError());
         return flow;
     },
     nothing, false},
    {"RemoteNotAHostEndpoint", [] { return InMemoryTCPFlow::create(OtherEndpoint{"service"}); },
     nothing, false},
    {"RemotePortOutOfRange",
     [] {
         return InMemoryTCPFlow::create(HostEndpoint{"example.com", "65536"});
     },
     nothing, false},
    {"UdpWithoutLocalEndpoint", [] { return InMemoryUDPFlow::create(std::nullopt); }, nothing,
     false},
    {"FlowOfAnotherKind", [] { return std::make_shared<OtherFlow>(); }, nothing, false},
    {"NoListener", [] { return InMemoryTCPFlow::create(webServer); },
     [](TestPeer& peer) { peer.stopListening(); }, false, false},
    {"EngineProofWrong", [] { return InMemoryTCPFlow::create(webServer); },
     [](TestPeer& peer) { peer.setMode(HandshakeMode::wrongProof); }, true},
    {"EngineClosesAfterChallenge", [] { return InMemoryTCPFlow::create(webServer); },
     [](TestPeer& peer) { peer.setMode(HandshakeMode::closeAfterChallenge); }, true},
    // A host name that is not UTF-8 cannot be encoded.
    {"DescriptionNotEncodable",
     [] {
         return InMemoryTCPFlow::create(HostEndpoint{"\xff\xfe", "80"});
     },
     nothing, true},
};

class StartFailureTest : public FlowSessionTest,
                         public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, ClosesOnceAndSendsNothing) {
    const auto& c = GetParam();
    const auto flow = c.flow();
    auto session = sessionFor(flow);
    c.prepare(peer);
    session->start(someProcess, parameters());
    if (c.engineAccepts) {
        PeerConnection end = peer.accept();
        ASSERT_TRUE(closes.waitForClose());
        if (end.isOpen()) {
            EXPECT_TRUE(end.atEnd());
        }
    } else {
        ASSERT_TRUE(closes.waitForClose());
    }
    if (const auto calls = callsOf(flow)) {
        EXPECT_EQ(*calls, teardownOnly);
    }
    if (c.engineListens)
        expectNoConnectionSoFar();
    expectTornDownOnce(session);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailureTest, ::testing::ValuesIn(startFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The provider closes a session whose start sequence is still under way.
enum class StartStage { notStarted, opening, awaitingChallenge, awaitingProof };

std::string stageName(const ::testing::TestParamInfo<StartStage>& info) {
    static constexpr const char* names[] = {"NotStarted", "Opening", "AwaitingChallenge",
                                            "AwaitingProof"};
    return names[static_cast<int>(info.param)];
}

class CloseDuringStartTest : public FlowSessionTest,
                             public ::testing::WithParamInterface<StartStage> {};

TEST_P(CloseDuringStartTest, NoNewFlowIsSent) {
    auto flow = InMemoryTCPFlow::create(webServer);
    auto session = sessionFor(flow);
    std::optional<PeerConnection> end;
    switch (GetParam()) {
        case StartStage::notStarted:
            session->close();
            session->start(someProcess, parameters());
            break;
        case StartStage::opening:
            flow->holdNextOpen();
            session->start(someProcess, parameters());
            ASSERT_TRUE(flow->waitForOpen());
            session->close();
            break;
        case StartStage::awaitingChallenge:
            session->start(someProcess, parameters());
            end.emplace(peer.acceptRaw());
            session->close();
            break;
        case StartStage::awaitingProof:
            session->start(someProcess, parameters());
            end.emplace(peer.acceptRaw());
            end->sendBytes(pattern(32, 3));
            EXPECT_EQ(end->receiveExactly(65)[0], byteOf(IPCRole::flow));
            session->close();
            break;
    }
    ASSERT_TRUE(closes.waitForClose());
    if (end) {
        EXPECT_TRUE(end->atEnd());
    } else {
        expectNoConnectionSoFar();
    }
    expectTornDownOnce(session);
    // A session closed before its start never opens its flow.
    EXPECT_EQ(flow->calls(), GetParam() == StartStage::notStarted
                                 ? std::vector<FlowCall>{FlowCall::closeWithError}
                                 : teardownOnly);
}

INSTANTIATE_TEST_SUITE_P(Stages, CloseDuringStartTest,
                         ::testing::Values(StartStage::notStarted, StartStage::opening,
                                           StartStage::awaitingChallenge,
                                           StartStage::awaitingProof),
                         stageName);

// ---------------------------------------------------------------------------
// TCP forwarding

TEST_F(FlowSessionTest, TcpApplicationEndsFirst) {
    auto flow = InMemoryTCPFlow::create(webServer);
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);
    flow->pushRead(bytesOf("GET / HTTP/1.0\r\n\r\n"));
    flow->pushEnd();
    EXPECT_EQ(end.receiveExactly(18), bytesOf("GET / HTTP/1.0\r\n\r\n"));
    // The application's end follows its bytes to the engine at once ...
    EXPECT_TRUE(end.atEnd());
    EXPECT_FALSE(session->isClosed());
    // ... and the engine's data still reaches the application.
    end.sendBytes(bytesOf("HTTP/1.0 200 OK\r\n\r\n"));
    ASSERT_TRUE(flow->waitForWritten(19));
    EXPECT_FALSE(session->isClosed());
    EXPECT_EQ(flow->closeWriteCount(), 0u);
    end.shutdownWrite();
    expectTornDownOnce(session);
    EXPECT_EQ(flow->written(), bytesOf("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_EQ(flow->calls(), inboundEndThenTeardown);
}

TEST_F(FlowSessionTest, TcpEngineEndsFirst) {
    auto flow = InMemoryTCPFlow::create(webServer);
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);
    const Bytes response = pattern(3 * Limits::rawReceiveMax + 100, 5);
    end.sendBytes(response);
    end.shutdownWrite();
    // The application sees the engine's end at once ...
    ASSERT_TRUE(flow->waitForCloseWrite());
    EXPECT_EQ(flow->written(), response);
    for (const auto& piece : flow->writes())
        EXPECT_LE(piece.size(), Limits::rawReceiveMax);
    EXPECT_EQ(flow->closeReadCount(), 0u);
    EXPECT_FALSE(session->isClosed());
    // ... and may still send.
    flow->pushRead(bytesOf("late"));
    EXPECT_EQ(end.receiveExactly(4), bytesOf("late"));
    flow->pushEnd();
    expectTornDownOnce(session);
    EXPECT_EQ(flow->calls(), inboundEndThenTeardown);
    EXPECT_TRUE(end.atEnd());
}

// Real bytes both ways through socket-backed flows, with both ends.
TEST_F(FlowSessionTest, TcpRealSocketsCarryBothStreamsAndTheirEnds) {
    auto [app, flowSide] = socketPair(SOCK_STREAM);
    auto flow = SocketTCPFlow::create(pool.get_executor(), std::move(flowSide),
                                      SocketTCPFlowOptions{webServer, std::nullopt});
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);

    const Bytes up = pattern(3 * Limits::maxFrame + 17, 1);
    const Bytes down = pattern(2 * Limits::maxFrame + 5, 2);
    auto sent = std::async(std::launch::async, [&, fd = app.get()] {
        for (ByteView rest = up; !rest.empty();) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            check(n > 0, "send");
            rest = rest.subspan(static_cast<std::size_t>(n));
        }
        check(::shutdown(fd, SHUT_WR) == 0, "shutdown");
    });
    EXPECT_EQ(end.receiveExactly(up.size()), up);
    sent.get();

    auto received = std::async(std::launch::async, [fd = app.get()] {
        Bytes all;
        std::uint8_t buffer[65'536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            check(n >= 0, "recv");
            if (n == 0)
                return all;
            all.insert(all.end(), buffer, buffer + n);
        }
    });
    end.sendBytes(down);
    end.shutdownWrite();
    EXPECT_EQ(received.get(), down);
    expectTornDownOnce(session);
    EXPECT_TRUE(end.atEnd());
}

// How a TCP session ends decides how its flow closes: cleanly only once both
// directions have ended, with an error for every other teardown.
struct TcpEnding {
    const char* name;
    std::function<void(std::shared_ptr<FlowSession>&, InMemoryTCPFlow&, PeerConnection&)> end;
    bool clean;
};

void PrintTo(const TcpEnding& c, std::ostream* out) {
    *out << c.name;
}

void applicationEnds(InMemoryTCPFlow& flow, PeerConnection& engine) {
    flow.pushEnd();
    EXPECT_TRUE(engine.atEnd());
}

void engineEnds(InMemoryTCPFlow& flow, PeerConnection& engine) {
    engine.shutdownWrite();
    EXPECT_TRUE(flow.waitForCloseWrite());
}

const TcpEnding tcpEndings[] = {
    {"ApplicationThenEngine",
     [](auto&, InMemoryTCPFlow& flow, PeerConnection& engine) {
         applicationEnds(flow, engine);
         engine.shutdownWrite();
     },
     true},
    {"EngineThenApplication",
     [](auto&, InMemoryTCPFlow& flow, PeerConnection& engine) {
         engineEnds(flow, engine);
         flow.pushEnd();
     },
     true},
    {"ClosedWithNeitherEnded",
     [](std::shared_ptr<FlowSession>& session, InMemoryTCPFlow&, PeerConnection&) {
         session->close();
     },
     false},
    {"ClosedAfterTheApplicationsEnd",
     [](std::shared_ptr<FlowSession>& session, InMemoryTCPFlow& flow, PeerConnection& engine) {
         applicationEnds(flow, engine);
         session->close();
     },
     false},
    {"ClosedAfterTheEnginesEnd",
     [](std::shared_ptr<FlowSession>& session, InMemoryTCPFlow& flow, PeerConnection& engine) {
         engineEnds(flow, engine);
         session->close();
     },
     false},
    // Gone as a whole, not ended: what an engine that dies or cuts the flow looks like.
    {"EngineClosesItsConnection",
     [](auto&, InMemoryTCPFlow&, PeerConnection& engine) { engine.close(); }, false},
    // Once the application's end has gone out, the engine's close and its end look the same.
    {"EngineClosesAfterTheApplicationsEnd",
     [](auto&, InMemoryTCPFlow& flow, PeerConnection& engine) {
         applicationEnds(flow, engine);
         engine.close();
     },
     true},
    {"ApplicationsReadFailsAfterTheEnginesEnd",
     [](auto&, InMemoryTCPFlow& flow, PeerConnection& engine) {
         engineEnds(flow, engine);
         flow.pushReadError(resetError());
     },
     false},
};

class TcpEndingTest : public FlowSessionTest, public ::testing::WithParamInterface<TcpEnding> {};

TEST_P(TcpEndingTest, ClosesTheFlowCleanlyOnlyWhenBothDirectionsEnded) {
    const auto& c = GetParam();
    auto flow = InMemoryTCPFlow::create(webServer);
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);
    ASSERT_TRUE(flow->waitForPendingRead());
    c.end(session, *flow, end);
    expectTornDownOnce(session);
    EXPECT_EQ(flow->closeWithErrorCount(), c.clean ? 0u : 1u);
    if (c.clean) {
        EXPECT_EQ(flow->calls(), inboundEndThenTeardown);
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, TcpEndingTest, ::testing::ValuesIn(tcpEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// A session dropped before its start leaves its flow to the system: nothing
// reaches the flow, not even from a start that comes later.
TEST_F(FlowSessionTest, DroppedSessionNeverTouchesItsFlow) {
    auto flow = InMemoryTCPFlow::create(webServer);
    auto session = sessionFor(flow);
    session->drop();
    session->drop();
    session->close();
    session->start(someProcess, parameters());
    ASSERT_TRUE(closes.waitForClose());
    expectNoConnectionSoFar();
    expectTornDownOnce(session);
    EXPECT_TRUE(flow->calls().empty());
    EXPECT_EQ(flow->readCount(), 0u);
}

class TcpChunkTest : public FlowSessionTest,
                     public ::testing::WithParamInterface<std::pair<std::size_t, bool>> {};

TEST_P(TcpChunkTest, ForwardedUpToTheFrameLimit) {
    const auto [size, forwarded] = GetParam();
    auto flow = InMemoryTCPFlow::create(webServer);
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);
    const Bytes chunk = pattern(size, 7);
    flow->pushRead(chunk);
    if (forwarded) {
        // Raw, exactly as read: no frame header, no message around it.
        EXPECT_EQ(end.receiveExactly(size), chunk);
        flow->pushEnd();
        end.shutdownWrite();
    }
    expectTornDownOnce(session);
    EXPECT_TRUE(end.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Sizes, TcpChunkTest,
                         ::testing::Values(std::pair{std::size_t{1}, true},
                                           std::pair{Limits::maxFrame, true},
                                           std::pair{Limits::maxFrame + 1, false}),
                         [](const auto& info) { return std::to_string(info.param.first); });

struct TcpFailure {
    const char* name;
    std::function<void(InMemoryTCPFlow&, PeerConnection&)> provoke;
};

void PrintTo(const TcpFailure& c, std::ostream* out) {
    *out << c.name;
}

const TcpFailure tcpFailures[] = {
    {"ReadError", [](InMemoryTCPFlow& flow, PeerConnection&) { flow.pushReadError(resetError()); }},
    {"FlowWriteFails",
     [](InMemoryTCPFlow& flow, PeerConnection& end) {
         flow.pushWriteResult(resetError());
         end.sendBytes(bytesOf("abc"));
     }},
};

class TcpFailureTest : public FlowSessionTest, public ::testing::WithParamInterface<TcpFailure> {};

TEST_P(TcpFailureTest, EndsTheSession) {
    auto flow = InMemoryTCPFlow::create(webServer);
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);
    GetParam().provoke(*flow, end);
    expectTornDownOnce(session);
    EXPECT_EQ(flow->calls(), teardownOnly);
    EXPECT_TRUE(flow->written().empty());
    EXPECT_TRUE(end.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpFailureTest, ::testing::ValuesIn(tcpFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// UDP forwarding

TEST_F(FlowSessionTest, UdpBatchOf64GoesOutAsFramesInOrder) {
    auto flow = InMemoryUDPFlow::create(localSocket);
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);
    std::vector<Bytes> datagrams;
    std::vector<Endpoint> endpoints;
    for (std::size_t i = 0; i < Limits::datagramsPerRead; ++i) {
        datagrams.push_back(bytesOf("datagram " + std::to_string(i)));
        endpoints.push_back(HostEndpoint{"192.0.2." + std::to_string(i), std::to_string(1000 + i)});
    }
    flow->pushDatagrams(datagrams, endpoints);
    for (std::size_t i = 0; i < Limits::datagramsPerRead; ++i) {
        const auto packet = packetOf(end.receiveFrame());
        EXPECT_EQ(bytesOf(packet.data()), datagrams[i]);
        EXPECT_EQ(packet.remote_address().host(), "192.0.2." + std::to_string(i));
        EXPECT_EQ(packet.remote_address().port(), 1000 + i);
    }
    EXPECT_FALSE(session->isClosed());
    // The engine closing its connection ends a UDP session.
    end.shutdownWrite();
    expectTornDownOnce(session);
    EXPECT_EQ(flow->calls(), teardownOnly);
    EXPECT_TRUE(end.atEnd());
}

TEST_F(FlowSessionTest, UdpEmptyBatchEndsOnlyTheOutboundDirection) {
    auto flow = InMemoryUDPFlow::create(localSocket);
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);
    flow->pushEnd();
    // Never read: the outbound task has ended.
    flow->pushDatagrams({bytesOf("after the end")}, {webServer});
    end.sendFrame(udpPacket(bytesOf("answer"), {{"198.51.100.1", 53}}));
    ASSERT_TRUE(flow->waitForWrites(1));
    EXPECT_FALSE(session->isClosed());
    end.shutdownWrite();
    expectTornDownOnce(session);
    EXPECT_EQ(flow->readCount(), 1u);
    EXPECT_EQ(flow->calls(), teardownOnly);
    EXPECT_TRUE(end.atEnd());
}

struct UdpBatchFailure {
    const char* name;
    UDPReadResult batch;
    std::size_t framesBeforeEnd;
};

void PrintTo(const UdpBatchFailure& c, std::ostream* out) {
    *out << c.name;
}

UDPReadResult batchOf(std::size_t datagrams, std::size_t endpoints, std::size_t size = 3) {
    return UDPBatch{std::vector<Bytes>(datagrams, pattern(size)),
                    std::vector<Endpoint>(endpoints, Endpoint{webServer})};
}

const UdpBatchFailure udpBatchFailures[] = {
    {"65Datagrams", batchOf(65, 65), 0},
    {"FewerEndpoints", batchOf(2, 1), 0},
    {"MoreEndpoints", batchOf(1, 2), 0},
    {"NoDatagramList", UDPBatch{std::nullopt, std::vector<Endpoint>{}}, 0},
    {"NoEndpointList", UDPBatch{std::vector<Bytes>{pattern(3)}, std::nullopt}, 0},
    {"ReadError", resetError(), 0},
    {"Datagram65536Bytes", batchOf(1, 1, Limits::datagramLimit), 0},
    // Datagrams go one by one: those before a refused one are already out.
    {"RefusedAfterTheFirst",
     UDPBatch{std::vector<Bytes>{pattern(3), pattern(3)},
              std::vector<Endpoint>{webServer, OtherEndpoint{"service"}}},
     1},
};

class UdpBatchFailureTest : public FlowSessionTest,
                            public ::testing::WithParamInterface<UdpBatchFailure> {};

TEST_P(UdpBatchFailureTest, EndsTheSession) {
    const auto& c = GetParam();
    auto flow = InMemoryUDPFlow::create(localSocket);
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);
    flow->pushReadResult(c.batch);
    for (std::size_t i = 0; i < c.framesBeforeEnd; ++i) {
        EXPECT_EQ(bytesOf(packetOf(end.receiveFrame()).data()), pattern(3));
    }
    expectTornDownOnce(session);
    EXPECT_EQ(flow->calls(), teardownOnly);
    EXPECT_TRUE(end.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpBatchFailureTest, ::testing::ValuesIn(udpBatchFailures),
                         [](const auto& info) { return std::string(info.param.name); });

struct InboundPacket {
    const char* name;
    Bytes payload;
    std::optional<DatagramWrite> written;  // none: the session ends
};

void PrintTo(const InboundPacket& c, std::ostream* out) {
    *out << c.name;
}

DatagramWrite oneDatagram(Bytes data, std::string host, std::string port) {
    return {{std::move(data)}, {HostEndpoint{std::move(host), std::move(port)}}};
}

const InboundPacket inboundPackets[] = {
    {"EmptyDataWritesAnEmptyDatagram", udpPacket({}, {{"203.0.113.9", 5353}}),
     oneDatagram({}, "203.0.113.9", "5353")},
    {"Largest", udpPacket(pattern(65'535), {{"203.0.113.9", 53}}),
     oneDatagram(pattern(65'535), "203.0.113.9", "53")},
    {"TooLarge", udpPacket(pattern(65'536), {{"203.0.113.9", 53}}), std::nullopt},
    {"Port65535", udpPacket(bytesOf("x"), {{"::1", 65'535}}),
     oneDatagram(bytesOf("x"), "::1", "65535")},
    {"Port65536", udpPacket(bytesOf("x"), {{"::1", 65'536}}), std::nullopt},
    // The address is present even when nothing in it is set.
    {"AddressWithDefaults", join({textField(1, "x"), lengthField(2, {})}),
     oneDatagram(bytesOf("x"), "", "0")},
    // Host names are not checked in this direction.
    {"LongHost", udpPacket(bytesOf("x"), {{std::string(2'000, 'h'), 1}}),
     oneDatagram(bytesOf("x"), std::string(2'000, 'h'), "1")},
    {"UnknownFieldIgnored", join({udpPacket(bytesOf("x"), {{"::1", 9}}), varintField(9, 1)}),
     oneDatagram(bytesOf("x"), "::1", "9")},
    {"EmptyPayload", {}, std::nullopt},
    {"NoRemoteAddress", udpPacket(bytesOf("x"), std::nullopt), std::nullopt},
    {"NotAUdpPacket", {0x0a, 0x05, 'x'}, std::nullopt},
};

class UdpInboundTest : public FlowSessionTest,
                       public ::testing::WithParamInterface<InboundPacket> {};

TEST_P(UdpInboundTest, WritesOneDatagramOrEndsTheSession) {
    const auto& c = GetParam();
    auto flow = InMemoryUDPFlow::create(localSocket);
    auto session = sessionFor(flow);
    PeerConnection end = engineEnd(session);
    end.sendFrame(c.payload);
    if (c.written) {
        ASSERT_TRUE(flow->waitForWrites(1));
        EXPECT_EQ(flow->writes().front(), *c.written);
        EXPECT_FALSE(session->isClosed());
        end.shutdownWrite();
    }
    expectTornDownOnce(session);
    EXPECT_EQ(flow->writes().size(), c.written ? 1u : 0u);
    EXPECT_EQ(flow->calls(), teardownOnly);
    EXPECT_TRUE(end.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Packets, UdpInboundTest, ::testing::ValuesIn(inboundPackets),
                         [](const auto& info) { return std::string(info.param.name); });

// Datagrams of every size up to the limit, both ways, through a real datagram
// socket; one at the limit ends the session.
TEST_F(FlowSessionTest, UdpRealSocketsCarryDatagramsUpToTheLimit) {
    auto [app, flowSide] = socketPair(SOCK_DGRAM);
    auto flow = SocketUDPFlow::create(
        pool.get_executor(), std::move(flowSide),
        SocketUDPFlowOptions{localSocket, HostEndpoint{"192.0.2.53", "53"}, std::nullopt});
    auto session = sessionFor(flow);
    Bytes newFlow;
    PeerConnection end = engineEnd(session, someProcess, &newFlow);
    const auto description = decode<ZuzovidevIpc_NewFlow>(newFlow);
    ASSERT_TRUE(description && description->has_udp());
    EXPECT_EQ(description->udp().local_address().host(), "127.0.0.1");

    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'535}}) {
        SCOPED_TRACE(size);
        const Bytes out = pattern(size, 1);
        check(::send(app.get(), out.data(), out.size(), 0) == static_cast<ssize_t>(size), "send");
        const auto packet = packetOf(end.receiveFrame());
        EXPECT_EQ(bytesOf(packet.data()), out);
        EXPECT_EQ(packet.remote_address().host(), "192.0.2.53");
        EXPECT_EQ(packet.remote_address().port(), 53u);

        const Bytes in = pattern(size, 2);
        end.sendFrame(udpPacket(in, {{"198.51.100.1", 123}}));
        Bytes buffer(Limits::datagramLimit + 1);
        const ssize_t got = ::recv(app.get(), buffer.data(), buffer.size(), 0);
        check(got >= 0, "recv");
        buffer.resize(static_cast<std::size_t>(got));
        EXPECT_EQ(buffer, in);
    }
    const Bytes tooLarge = pattern(Limits::datagramLimit);
    check(::send(app.get(), tooLarge.data(), tooLarge.size(), 0) ==
              static_cast<ssize_t>(tooLarge.size()),
          "send");
    expectTornDownOnce(session);
    EXPECT_TRUE(end.atEnd());
}

// ---------------------------------------------------------------------------
// Teardown under concurrency

class SimultaneousFailureTest : public FlowSessionTest,
                                public ::testing::WithParamInterface<bool> {};

// One failure in each direction at the same moment: the teardown runs once.
TEST_P(SimultaneousFailureTest, TearDownOnce) {
    const bool udp = GetParam();
    constexpr int rounds = 30;
    std::vector<std::unique_ptr<CloseCounter>> counters;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        counters.push_back(std::make_unique<CloseCounter>());
        CloseCounter& counter = *counters.back();
        std::shared_ptr<InMemoryTCPFlow> tcp;
        std::shared_ptr<InMemoryUDPFlow> datagrams;
        std::shared_ptr<AppProxyFlow> flow;
        if (udp) {
            flow = datagrams = InMemoryUDPFlow::create(localSocket);
        } else {
            flow = tcp = InMemoryTCPFlow::create(webServer);
            tcp->holdNextWrite();
        }
        auto session = sessionFor(flow, counter);
        PeerConnection end = engineEnd(session);
        if (!udp) {
            end.sendBytes(bytesOf("x"));
            ASSERT_TRUE(tcp->waitForPendingWrite());
            ASSERT_TRUE(tcp->waitForPendingRead());
        } else {
            ASSERT_TRUE(datagrams->waitForPendingRead());
        }

        std::latch go(2);
        std::jthread outbound([&] {
            go.arrive_and_wait();
            if (udp) {
                datagrams->pushReadError(resetError());
            } else {
                tcp->pushReadError(resetError());
            }
        });
        go.arrive_and_wait();
        if (udp) {
            try {
                end.sendFrame(Bytes{0xff});  // does not decode
            } catch (const std::system_error&) {
                // The other failure came first and the connection is gone.
            }
        } else {
            tcp->releaseWrite(resetError());
        }
        outbound.join();

        ASSERT_TRUE(counter.waitForClose());
        const auto calls = *callsOf(flow);
        EXPECT_EQ(calls, teardownOnly);
        EXPECT_TRUE(end.atEnd());
    }
    pool.join();
    for (const auto& counter : counters)
        EXPECT_EQ(counter->count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimultaneousFailureTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Udp" : "Tcp"; });

// The registry's closer, the tasks and onClose itself may all close at once.
TEST_F(FlowSessionTest, ManyClosersOneTeardown) {
    auto flow = InMemoryTCPFlow::create(webServer);
    std::shared_ptr<FlowSession> session;
    std::atomic<int> onCloseRuns{0};
    session = FlowSession::create(pool.get_executor(), flow, socketPath, [&] {
        ++onCloseRuns;
        // The lock is not held while onClose runs.
        session->close();
        closes.callback()();
    });
    PeerConnection end = engineEnd(session);
    constexpr int closers = 8;
    std::latch go(closers);
    std::vector<std::jthread> threads;
    for (int i = 0; i < closers; ++i) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            session->close();
        });
    }
    threads.clear();
    EXPECT_TRUE(session->isClosed());
    expectTornDownOnce(session);
    EXPECT_EQ(onCloseRuns.load(), 1);
    EXPECT_EQ(flow->calls(), teardownOnly);
    EXPECT_TRUE(end.atEnd());
}

}  // namespace
}  // namespace kestrova::testing
