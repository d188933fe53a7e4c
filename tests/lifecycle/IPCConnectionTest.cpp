#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ipc/FrameCodec.hpp"
#include "ipc/IPCAuthentication.hpp"
#include "tests/lifecycle/IPCTestSupport.hpp"
#include "tests/support/Pattern.hpp"

namespace kestrova::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr Limits::Seconds shortStep{0.2};

// ---------------------------------------------------------------------------
// Handshake

class HandshakeTest : public IPCFixture, public ::testing::WithParamInterface<IPCRole> {};

// The client sends the role byte and its 64-byte response and nothing else.
TEST_P(HandshakeTest, ClientSendsExactlyRoleAndResponse) {
    Handshake record;
    PeerConnection end = connected(GetParam(), &record);
    EXPECT_TRUE(record.clientVerified);
    ASSERT_EQ(record.received.size(), 65u);
    EXPECT_EQ(record.received[0], byteOf(GetParam()));
    ASSERT_EQ(record.role, GetParam());
    connection->close();
    EXPECT_TRUE(end.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Roles, HandshakeTest, ::testing::Values(IPCRole::control, IPCRole::flow));

struct ConnectFailure {
    const char* name;
    HandshakeMode mode;
    std::function<std::string(const std::string&)> clientCapability;
    IPCError expected;
    // How many bytes the engine saw after its challenge; none when it sent no challenge.
    std::optional<std::size_t> bytesAfterChallenge;
};

std::string same(const std::string& c) {
    return c;
}

void PrintTo(const ConnectFailure& c, std::ostream* out) {
    *out << c.name;
}

const ConnectFailure connectFailures[] = {
    {"WrongServerProof", HandshakeMode::wrongProof, same, IPCError::unauthorized, 65},
    // An unusable capability is only found after the challenge arrived, and nothing is sent.
    {"CapabilityOf63Digits", HandshakeMode::answer,
     [](const std::string& c) { return c.substr(0, 63); }, IPCError::unauthorized, 0},
    {"CapabilityWithUpperCase", HandshakeMode::answer,
     [](const std::string&) { return std::string(63, 'a') + "A"; }, IPCError::unauthorized, 0},
    // The engine refuses a proof for another capability by closing.
    {"EngineRejectsClient", HandshakeMode::answer,
     [](const std::string& c) { return std::string(c.rbegin(), c.rend()); }, IPCError::disconnected,
     65},
    {"EngineClosesAfterChallenge", HandshakeMode::closeAfterChallenge, same, IPCError::disconnected,
     std::nullopt},
    {"EngineNeverSendsChallenge", HandshakeMode::silent, same, IPCError::timedOut, std::nullopt},
};

class ConnectFailureTest : public IPCFixture,
                           public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFailureTest, FailsAndClosesTheConnection) {
    const auto& c = GetParam();
    connection = IPCConnection::create(pool.get_executor(), socketPath, shortStep);
    peer.setMode(c.mode);
    auto done = spawn(connection->connect(c.clientCapability(capability), IPCRole::flow));
    Handshake record;
    PeerConnection end = peer.accept(&record);
    EXPECT_EQ(errorOf(done), c.expected);
    if (c.bytesAfterChallenge) {
        EXPECT_EQ(record.received.size(), *c.bytesAfterChallenge);
    }
    // Whatever failed, the client is gone and later operations find it closed.
    if (end.isOpen()) {
        EXPECT_TRUE(end.atEnd());
    }
    auto later = spawn(connection->receiveSome());
    EXPECT_EQ(errorOf(later), IPCError::disconnected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectFailureTest, ::testing::ValuesIn(connectFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IPCFixture, NoListenerFailsAtOnce) {
    peer.stopListening();
    auto done = spawn(connection->connect(capability, IPCRole::control));
    EXPECT_EQ(errorOf(done), IPCError::disconnected);
}

TEST_F(IPCFixture, PathTooLongForASocketFails) {
    connection = IPCConnection::create(pool.get_executor(), "/tmp/" + std::string(120, 'p'));
    auto done = spawn(connection->connect(capability, IPCRole::control));
    EXPECT_EQ(errorOf(done), IPCError::disconnected);
}

// A listener that never accepts and whose queue is full: a non-blocking connect gets EAGAIN,
// which must fail the connect, not leave a ready socket without a peer.
TEST_F(IPCFixture, FullListenerQueueFailsTheConnect) {
    const std::string full = (dir / "full.sock").string();
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, full.c_str(), full.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // Fill the queue with clients that do not wait until one is refused.
    std::vector<UniqueFd> queued;
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        queued.push_back(std::move(fd));
        ASSERT_LT(queued.size(), 64u);
    }
    connection = IPCConnection::create(pool.get_executor(), full);
    auto done = spawn(connection->connect(capability, IPCRole::flow));
    EXPECT_EQ(errorOf(done), IPCError::disconnected);
}

// The one test that waits for the real step time-out of the deliverables.
TEST_F(IPCFixture, DefaultStepTimeOutIsFiveSeconds) {
    peer.setMode(HandshakeMode::silent);
    const auto started = std::chrono::steady_clock::now();
    auto done = spawn(connection->connect(capability, IPCRole::flow));
    PeerConnection end = peer.accept();
    EXPECT_EQ(errorOf(done), IPCError::timedOut);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 4.9s);
    EXPECT_LT(waited, 60s);
    EXPECT_TRUE(end.atEnd());
}

TEST_F(IPCFixture, CloseBeforeConnectMakesConnectFail) {
    connection->close();
    connection->close();
    auto done = spawn(connection->connect(capability, IPCRole::flow));
    EXPECT_EQ(errorOf(done), IPCError::disconnected);
}

// A caller cancelled during the handshake makes its next step fail with asio's own error, not
// an IPCError; that ends the handshake like any other failure, with the connection closed.
TEST_F(IPCFixture, CancelledHandshakeClosesTheConnection) {
    asio::io_context caller;
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(caller, connection->connect(capability, IPCRole::flow),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       finished = true;
                       failure = e;
                   }));
    std::promise<void> cancelled;
    bool sawEnd = false;
    std::thread engine([&] {
        try {
            PeerConnection end = peer.acceptRaw();
            // The signal is emitted on the caller's own thread, as asio requires.
            asio::post(caller, [&] {
                cancel.emit(asio::cancellation_type::terminal);
                cancelled.set_value();
            });
            cancelled.get_future().wait();
            // The challenge lets the step that is waiting succeed; a client already gone
            // refuses it, which is just as good.
            const Bytes challenge(IPCAuthentication::challengeBytes, 0x11);
            ::send(end.fd(), challenge.data(), challenge.size(), MSG_NOSIGNAL);
            sawEnd = end.atEnd();
        } catch (const std::exception&) {
            sawEnd = false;  // the deadline passed with the client still connected
        }
    });
    caller.run();
    engine.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(failure);
    EXPECT_TRUE(sawEnd);
}

// ---------------------------------------------------------------------------
// Frames

class FrameSendTest : public IPCFixture, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FrameSendTest, HeaderIsBigEndianLengthThenPayload) {
    PeerConnection end = connected();
    const Bytes payload = pattern(GetParam());
    // The engine reads while the send is pending: a large frame does not fit the socket buffers.
    auto sent = spawn(connection->sendFrame(payload));
    const std::size_t n = GetParam();
    const Bytes header{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                       static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    EXPECT_EQ(end.receiveExactly(4), header);
    if (n > 0) {
        EXPECT_EQ(end.receiveExactly(n), payload);
    }
    sent.get();
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSendTest,
                         ::testing::Values(0, 1, 258, 70'000, IPCConnection::maxFrame));

TEST_F(IPCFixture, LargestFrameHeaderBytes) {
    PeerConnection end = connected();
    const Bytes payload(IPCConnection::maxFrame, 0x5a);
    auto sent = spawn(connection->sendFrame(payload));
    EXPECT_EQ(end.receiveExactly(4), (Bytes{0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(end.receiveExactly(IPCConnection::maxFrame), payload);
    sent.get();
}

TEST_F(IPCFixture, OversizedFrameIsRefusedAndTheChannelStaysUsable) {
    PeerConnection end = connected();
    const Bytes oversized(IPCConnection::maxFrame + 1, 0x01);
    auto refused = spawn(connection->sendFrame(oversized));
    EXPECT_EQ(errorOf(refused), IPCError::invalidFrame);
    spawn(connection->sendFrame(bytesOf("ok"))).get();
    EXPECT_EQ(end.receiveExactly(6), (Bytes{0x00, 0x00, 0x00, 0x02, 'o', 'k'}));
    end.sendFrame(bytesOf("back"));
    EXPECT_EQ(spawn(connection->receiveFrame()).get(), bytesOf("back"));
}

struct IncomingFrame {
    const char* name;
    Bytes wire;
    bool endAfter;  // the engine ends its stream after the bytes
    std::optional<Bytes> payload;
    std::optional<IPCError> error;
};

void PrintTo(const IncomingFrame& c, std::ostream* out) {
    *out << c.name;
}

const IncomingFrame incomingFrames[] = {
    {"Empty", {0, 0, 0, 0}, false, Bytes{}, std::nullopt},
    {"Small", {0, 0, 0, 3, 'a', 'b', 'c'}, false, bytesOf("abc"), std::nullopt},
    {"Largest", concat({0x00, 0x10, 0x00, 0x00}, pattern(IPCConnection::maxFrame)), false,
     pattern(IPCConnection::maxFrame), std::nullopt},
    {"OneOverLargest", {0x00, 0x10, 0x00, 0x01}, false, std::nullopt, IPCError::invalidFrame},
    {"LengthFarTooLarge", {0xff, 0xff, 0xff, 0xff}, false, std::nullopt, IPCError::invalidFrame},
    {"HalfAHeaderThenEnd", {0x00, 0x10}, true, std::nullopt, IPCError::disconnected},
    {"PayloadCutShort", {0, 0, 0, 5, 'a', 'b'}, true, std::nullopt, IPCError::disconnected},
};

class FrameReceiveTest : public IPCFixture, public ::testing::WithParamInterface<IncomingFrame> {};

TEST_P(FrameReceiveTest, ReadsOneFrame) {
    const auto& c = GetParam();
    PeerConnection end = connected();
    // Pending before the bytes go out: the largest frame does not fit the socket buffers.
    auto frame = spawn(connection->receiveFrame());
    end.sendBytes(c.wire);
    if (c.endAfter)
        end.shutdownWrite();
    if (c.payload) {
        EXPECT_EQ(frame.get(), *c.payload);
        // The frame that follows arrives whole: exactly one frame was taken off the stream.
        end.sendFrame(bytesOf("next"));
        EXPECT_EQ(spawn(connection->receiveFrame()).get(), bytesOf("next"));
    } else {
        EXPECT_EQ(errorOf(frame), *c.error);
    }
    if (c.error == IPCError::invalidFrame) {
        // The stream cannot be framed any more: the connection is closed.
        EXPECT_TRUE(end.atEnd());
        auto later = spawn(connection->receiveSome());
        EXPECT_EQ(errorOf(later), IPCError::disconnected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameReceiveTest, ::testing::ValuesIn(incomingFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames and raw bytes that reach the channel in one write: each frame is taken exactly, and the
// raw bytes after them come through the read-ahead, several receives from one recv(2).
struct FrameRun {
    const char* name;
    std::vector<std::size_t> sizes;  // the payloads, in order
    std::size_t rawAfter;            // raw bytes after the last frame, then the end
};

void PrintTo(const FrameRun& c, std::ostream* out) {
    *out << c.name;
}

const FrameRun frameRuns[] = {
    {"ManySmall", {0, 1, 2, 3, 64, 0, 7, 255, 256, 1000}, 0},
    {"AcrossTheReadAhead", {65'531, 3, 65'536, 1, 131'072}, 5},
    {"SmallThenLargest", {5, IPCConnection::maxFrame, 0}, 9'000},
    {"RawTailLongerThanOneReceive", {16}, 3 * Limits::rawReceiveMax + 1},
};

class FrameRunTest : public IPCFixture, public ::testing::WithParamInterface<FrameRun> {};

TEST_P(FrameRunTest, EveryFrameThenTheRawTailThenTheEnd) {
    const auto& c = GetParam();
    PeerConnection end = connected();
    Bytes wire;
    std::vector<Bytes> payloads;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        Bytes payload = pattern(c.sizes[i]);
        // Each payload differs from its neighbours, so a frame served twice or skipped shows.
        for (auto& byte : payload)
            byte = static_cast<std::uint8_t>(byte + i);
        wire = concat(wire, *FrameCodec::frame(payload));
        payloads.push_back(std::move(payload));
    }
    const Bytes tail = pattern(c.rawAfter);
    wire = concat(wire, tail);
    // The engine writes while the channel reads: the run does not fit the socket buffers.
    std::thread engine([&] {
        end.sendBytes(wire);
        end.shutdownWrite();
    });
    for (const auto& payload : payloads)
        EXPECT_EQ(spawn(connection->receiveFrame()).get(), payload);
    Bytes got;
    while (auto some = spawn(connection->receiveSome()).get()) {
        EXPECT_LE(some->size(), Limits::rawReceiveMax);
        got = concat(got, *some);
    }
    EXPECT_EQ(got, tail);
    engine.join();
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameRunTest, ::testing::ValuesIn(frameRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// The frame header alone, without a connection.
struct HeaderCase {
    const char* name;
    std::uint32_t length;
    FrameCodec::Header bytes;
    bool withinLimit;
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

const HeaderCase headerCases[] = {
    {"Empty", 0, {0, 0, 0, 0}, true},
    {"EveryByteOfTheLength", 0x000a0b0c, {0x00, 0x0a, 0x0b, 0x0c}, true},
    {"Largest", 0x00100000, {0x00, 0x10, 0x00, 0x00}, true},
    {"OneOverLargest", 0x00100001, {0x00, 0x10, 0x00, 0x01}, false},
    {"TopBitSet", 0x80000000, {0x80, 0x00, 0x00, 0x00}, false},
    {"AllOnes", 0xffffffff, {0xff, 0xff, 0xff, 0xff}, false},
};

class FrameHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeaderTest, BigEndianLengthAndTheLimit) {
    const auto& c = GetParam();
    EXPECT_EQ(FrameCodec::header(c.length), c.bytes);
    EXPECT_EQ(FrameCodec::announced(c.bytes), c.length);
    const auto length = FrameCodec::payloadLength(c.bytes);
    EXPECT_EQ(length.has_value(), c.withinLimit);
    if (length) {
        EXPECT_EQ(*length, c.length);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameHeaderTest, ::testing::ValuesIn(headerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameCodecTest, FrameIsHeaderThenPayloadAndRefusesOneOverTheLimit) {
    EXPECT_EQ(FrameCodec::frame(bytesOf("abc")), (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(FrameCodec::frame({}), (Bytes{0, 0, 0, 0}));
    const Bytes largest(IPCConnection::maxFrame, 0x11);
    EXPECT_EQ(FrameCodec::frame(largest)->size(), FrameCodec::headerBytes + largest.size());
    const Bytes oversized(IPCConnection::maxFrame + 1, 0x11);
    EXPECT_EQ(FrameCodec::frame(oversized), std::nullopt);
}

class ExactCountTest : public IPCFixture, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ExactCountTest, CountOutsideTheFrameRangeIsRefusedWithoutIO) {
    PeerConnection end = connected();
    end.sendBytes(bytesOf("abc"));
    auto refused = spawn(connection->readExactly(GetParam(), 1.0s));
    EXPECT_EQ(errorOf(refused), IPCError::invalidFrame);
    EXPECT_EQ(spawn(connection->readExactly(3)).get(), bytesOf("abc"));
}

INSTANTIATE_TEST_SUITE_P(Counts, ExactCountTest,
                         ::testing::Values(0, IPCConnection::maxFrame + 1, SIZE_MAX));

// Size checks come before the state of the connection.
TEST_F(IPCFixture, SizeChecksComeFirstOnAClosedConnection) {
    PeerConnection end = connected();
    connection->close();
    const Bytes oversized(IPCConnection::maxFrame + 1);
    auto frame = spawn(connection->sendFrame(oversized));
    EXPECT_EQ(errorOf(frame), IPCError::invalidFrame);
    auto read = spawn(connection->readExactly(0));
    EXPECT_EQ(errorOf(read), IPCError::invalidFrame);
}

// ---------------------------------------------------------------------------
// Raw bytes

TEST_F(IPCFixture, ReceiveSomeDeliversLastBytesThenTheEnd) {
    PeerConnection end = connected();
    end.sendBytes(bytesOf("tail"));
    end.shutdownWrite();
    Bytes got;
    while (got.size() < 4) {
        auto some = spawn(connection->receiveSome()).get();
        ASSERT_TRUE(some.has_value());
        got = concat(got, *some);
    }
    EXPECT_EQ(got, bytesOf("tail"));
    EXPECT_EQ(spawn(connection->receiveSome()).get(), std::nullopt);
    EXPECT_EQ(spawn(connection->receiveSome()).get(), std::nullopt);
}

TEST_F(IPCFixture, ReceiveSomeGivesAtMost8192Bytes) {
    PeerConnection end = connected();
    const Bytes sent = pattern(3 * Limits::rawReceiveMax + 17);
    end.sendBytes(sent);
    end.shutdownWrite();
    Bytes got;
    while (auto some = spawn(connection->receiveSome()).get()) {
        EXPECT_GE(some->size(), 1u);
        EXPECT_LE(some->size(), Limits::rawReceiveMax);
        got = concat(got, *some);
    }
    EXPECT_EQ(got, sent);
}

TEST_F(IPCFixture, ReadExactlyFailsWhenTheStreamEndsEarly) {
    PeerConnection end = connected();
    end.sendBytes(bytesOf("abc"));
    end.shutdownWrite();
    auto read = spawn(connection->readExactly(5));
    EXPECT_EQ(errorOf(read), IPCError::disconnected);
}

// finishWrite waits for the earlier sends, writes nothing and leaves the direction open.
TEST_F(IPCFixture, FinishWriteSendsNothingAndKeepsTheStreamOpen) {
    PeerConnection end = connected();
    const Bytes first = pattern(200'000, 3);
    const Bytes more = bytesOf("more");
    auto writes = spawn([](std::shared_ptr<IPCConnection> c, const Bytes& a,
                           const Bytes& b) -> asio::awaitable<void> {
        co_await c->send(a);
        co_await c->finishWrite();
        co_await c->send(b);
    }(connection, first, more));
    EXPECT_EQ(end.receiveExactly(first.size()), first);
    EXPECT_EQ(end.receiveExactly(4), more);
    writes.get();
}

// shutdownWrite ends our stream after the earlier sends; the engine may still
// send, and a later send fails.
TEST_F(IPCFixture, ShutdownWriteEndsTheStreamAfterEarlierSendsAndKeepsReceiving) {
    PeerConnection end = connected();
    const Bytes first = pattern(200'000, 4);
    auto writes =
        spawn([](std::shared_ptr<IPCConnection> c, const Bytes& a) -> asio::awaitable<void> {
            co_await c->send(a);
            co_await c->shutdownWrite();
        }(connection, first));
    EXPECT_EQ(end.receiveToEnd(), first);
    writes.get();
    const Bytes late = bytesOf("late");
    auto after = spawn(connection->send(late));
    EXPECT_EQ(errorOf(after), IPCError::disconnected);
    end.sendBytes(bytesOf("answer"));
    end.shutdownWrite();
    Bytes got;
    while (auto some = spawn(connection->receiveSome()).get())
        got = concat(got, *some);
    EXPECT_EQ(got, bytesOf("answer"));
}

// An engine that closes the whole connection while ours may still send has not
// ended its stream: receiveSome fails instead of giving the end.
TEST_F(IPCFixture, ReceiveSomeFailsWhenThePeerClosesTheWholeConnection) {
    PeerConnection end = connected();
    end.sendBytes(bytesOf("part"));
    end.close();
    Bytes got;
    std::optional<IPCError> failure;
    while (!failure) {
        try {
            const auto bytes = spawn(connection->receiveSome()).get();
            ASSERT_TRUE(bytes) << "an end of stream instead of a failure";
            got = concat(got, *bytes);
        } catch (IPCError error) {
            failure = error;
        }
    }
    EXPECT_EQ(got, bytesOf("part"));
    EXPECT_EQ(failure, IPCError::disconnected);
}

// An exact read gathers bytes that arrive in several parts until it has its count.
TEST_F(IPCFixture, ReadExactlyWaitsForItsWholeCount) {
    PeerConnection end = connected();
    auto read = spawn(connection->readExactly(6));
    end.sendBytes(bytesOf("abc"));
    end.sendBytes(bytesOf("def"));
    EXPECT_EQ(read.get(), bytesOf("abcdef"));
}

// How the engine leaves, as a receive sees it: the end of its stream, or a failure that no clean
// end can be mistaken for.
struct PeerLeaving {
    const char* name;
    bool weShutFirst;    // our sending direction is shut down before the engine leaves
    bool peerReadsOurs;  // the engine reads what we sent before it leaves
    bool peerCloses;     // close(2); otherwise shutdown(SHUT_WR)
    bool endOfStream;    // otherwise disconnected
};

void PrintTo(const PeerLeaving& c, std::ostream* out) {
    *out << c.name;
}

const PeerLeaving peerLeavings[] = {
    {"ShutsItsSendingSide", false, true, false, true},
    // Gone while we could still send: not an end, whatever it read.
    {"ClosesAfterReadingEverything", false, true, true, false},
    // The kernel resets a connection closed with bytes unread.
    {"ClosesWithOurBytesUnread", false, false, true, false},
    {"ShutsItsSendingSideAfterOurs", true, true, false, true},
    // After our own end a close and a shutdown look the same.
    {"ClosesAfterOurEnd", true, true, true, true},
};

class PeerLeavingTest : public IPCFixture, public ::testing::WithParamInterface<PeerLeaving> {};

TEST_P(PeerLeavingTest, ReceiveShowsTheEndOrAFailureEveryTime) {
    const auto& c = GetParam();
    PeerConnection end = connected();
    const Bytes ours = bytesOf("ours");
    spawn(connection->send(ours)).get();
    if (c.weShutFirst)
        spawn(connection->shutdownWrite()).get();
    if (c.peerReadsOurs) {
        EXPECT_EQ(end.receiveExactly(4), ours);
        if (c.weShutFirst) {
            EXPECT_TRUE(end.atEnd());
        }
    }
    end.sendBytes(bytesOf("theirs"));
    if (c.peerCloses) {
        end.close();
    } else {
        end.shutdownWrite();
    }
    EXPECT_EQ(spawn(connection->readExactly(6)).get(), bytesOf("theirs"));
    // The outcome is final: later receives report it again instead of waiting.
    for (int again = 0; again < 2; ++again) {
        auto last = spawn(connection->receiveSome());
        if (c.endOfStream) {
            EXPECT_EQ(last.get(), std::nullopt);
        } else {
            EXPECT_EQ(errorOf(last), IPCError::disconnected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerLeavingTest, ::testing::ValuesIn(peerLeavings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IPCFixture, ReadTimeOutForceCancelsTheConnection) {
    PeerConnection end = connected();
    auto read = spawn(connection->readExactly(4, 0.05s));
    EXPECT_EQ(errorOf(read), IPCError::timedOut);
    EXPECT_TRUE(end.atEnd());
    const Bytes x = bytesOf("x");
    auto later = spawn(connection->send(x));
    EXPECT_EQ(errorOf(later), IPCError::disconnected);
}

// The engine stops reading; a send larger than every socket buffer cannot
// complete, times out, and takes the pending receive down with it.
TEST_F(IPCFixture, SendTimeOutFailsThePendingReceive) {
    PeerConnection end = connected();
    auto pending = spawn(connection->receiveSome());
    const Bytes large(32 << 20, 0x77);
    auto send = spawn(connection->send(large, 0.2s));
    EXPECT_EQ(errorOf(send), IPCError::timedOut);
    EXPECT_EQ(errorOf(pending), IPCError::disconnected);
    // What the engine can still read is part of that send, then the end.
    const Bytes drained = end.receiveToEnd();
    EXPECT_LT(drained.size(), std::size_t{32 << 20});
}

// A time-out given as zero or as a negative value fires at once.
TEST_F(IPCFixture, ZeroTimeOutFiresAtOnce) {
    PeerConnection end = connected();
    auto read = spawn(connection->readExactly(1, 0.0s));
    EXPECT_EQ(errorOf(read), IPCError::timedOut);
}

// ---------------------------------------------------------------------------
// Closing

struct Operation {
    const char* name;
    std::function<asio::awaitable<void>(IPCConnection&)> run;
};

void PrintTo(const Operation& c, std::ostream* out) {
    *out << c.name;
}

const Operation operations[] = {
    {"sendFrame",
     [](IPCConnection& c) -> asio::awaitable<void> { co_await c.sendFrame(bytesOf("f")); }},
    {"receiveFrame", [](IPCConnection& c) -> asio::awaitable<void> { co_await c.receiveFrame(); }},
    {"send",
     [](IPCConnection& c) -> asio::awaitable<void> {
         co_await c.send(bytesOf("s"), Limits::Seconds(1.0));
     }},
    {"readExactly",
     [](IPCConnection& c) -> asio::awaitable<void> {
         co_await c.readExactly(1, Limits::Seconds(1.0));
     }},
    {"receiveSome", [](IPCConnection& c) -> asio::awaitable<void> { co_await c.receiveSome(); }},
    {"finishWrite", [](IPCConnection& c) { return c.finishWrite(); }},
    {"shutdownWrite", [](IPCConnection& c) { return c.shutdownWrite(); }},
};

class ClosedTest : public IPCFixture, public ::testing::WithParamInterface<Operation> {};

TEST_P(ClosedTest, FailsAfterClose) {
    PeerConnection end = connected();
    connection->close();
    auto done = spawn(GetParam().run(*connection));
    EXPECT_EQ(errorOf(done), IPCError::disconnected);
}

TEST_P(ClosedTest, FailsBeforeConnect) {
    auto done = spawn(GetParam().run(*connection));
    EXPECT_EQ(errorOf(done), IPCError::disconnected);
}

INSTANTIATE_TEST_SUITE_P(Operations, ClosedTest, ::testing::ValuesIn(operations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IPCFixture, CloseFailsPendingReadAndWrite) {
    PeerConnection end = connected();
    auto read = spawn(connection->receiveFrame());
    const Bytes large(32 << 20, 0x01);
    auto write = spawn(connection->send(large));
    connection->close();
    EXPECT_EQ(errorOf(read), IPCError::disconnected);
    EXPECT_EQ(errorOf(write), IPCError::disconnected);
}

// Dropping the last reference lets every byte already sent reach the engine, then the end.
TEST_F(IPCFixture, ReleaseEndsTheStreamAfterTheSentBytes) {
    PeerConnection end = connected();
    const Bytes sent = pattern(100'000);
    auto done = spawn(connection->send(sent));
    std::thread release([&] {
        done.get();
        connection.reset();
    });
    EXPECT_EQ(end.receiveToEnd(), sent);
    release.join();
}

// ---------------------------------------------------------------------------
// Executors and full duplex

// A caller on its own io_context thread is resumed there, not on the pool.
TEST_F(IPCFixture, CallerIsResumedOnItsOwnExecutor) {
    PeerConnection end = connected();
    asio::io_context caller;
    bool onCaller = false;
    Bytes got;
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
            got = co_await connection->readExactly(3);
            onCaller = caller.get_executor().running_in_this_thread();
            co_await connection->send(bytesOf("pong"));
            onCaller = onCaller && caller.get_executor().running_in_this_thread();
        },
        asio::detached);
    std::thread engine([&] {
        end.sendBytes(bytesOf("pin"));
        EXPECT_EQ(end.receiveExactly(4), bytesOf("pong"));
    });
    caller.run();
    engine.join();
    EXPECT_EQ(got, bytesOf("pin"));
    EXPECT_TRUE(onCaller);
}

// One task reads while another writes, each with one operation at a time.
TEST_F(IPCFixture, ReadAndWriteAtOnce) {
    PeerConnection end = connected();
    constexpr std::size_t frames = 64;
    std::thread echo([&] {
        for (std::size_t i = 0; i < frames; ++i)
            end.sendFrame(end.receiveFrame());
    });
    auto writer = spawn([](std::shared_ptr<IPCConnection> c) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < frames; ++i) {
            co_await c->sendFrame(pattern(i * 4099, static_cast<std::uint8_t>(i)));
        }
    }(connection));
    auto reader = spawn([](std::shared_ptr<IPCConnection> c) -> asio::awaitable<bool> {
        bool same = true;
        for (std::size_t i = 0; i < frames; ++i) {
            same = same &&
                   co_await c->receiveFrame() == pattern(i * 4099, static_cast<std::uint8_t>(i));
        }
        co_return same;
    }(connection));
    writer.get();
    EXPECT_TRUE(reader.get());
    echo.join();
}

// Both end only by their IPCError.
asio::awaitable<void> readUntilFailure(std::shared_ptr<IPCConnection> c) {
    for (;;) {
        const auto some = co_await c->receiveSome();
        if (!some)
            co_return;
    }
}

asio::awaitable<void> writeUntilFailure(std::shared_ptr<IPCConnection> c) {
    const Bytes chunk(64 << 10, 0x5c);
    for (;;)
        co_await c->send(chunk);
}

// close() from another thread while a read and a write are pending or being
// issued: both fail with disconnected, the socket is closed exactly once, and
// nothing touches the stream unserialised (run under ThreadSanitizer).
TEST_F(IPCFixture, CloseFromAnotherThreadRacesPendingReadAndWrite) {
    for (int round = 0; round < 150; ++round) {
        auto c = IPCConnection::create(pool.get_executor(), socketPath);
        auto done = spawn(c->connect(capability, IPCRole::flow));
        PeerConnection end = peer.accept();
        done.get();
        // In half of the rounds the reader is busy with arriving bytes when the close comes.
        if (round % 2 == 1)
            end.sendBytes(Bytes(100'000, 0x01));
        auto reader = spawn(readUntilFailure(c));
        auto writer = spawn(writeUntilFailure(c));
        std::thread closer([c, round] {
            c->close();
            if (round % 3 == 0)
                c->close();
        });
        // Dropping our reference at the same time races the graceful cancel in too.
        if (round % 5 == 0)
            c.reset();
        closer.join();
        EXPECT_EQ(errorOf(reader), IPCError::disconnected);
        EXPECT_EQ(errorOf(writer), IPCError::disconnected);
        end.receiveToEnd();  // ends: the client's socket is closed
    }
}

}  // namespace
}  // namespace kestrova::testing
