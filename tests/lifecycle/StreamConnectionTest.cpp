#include "ipc/StreamConnection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/TempDir.hpp"
#include "tests/support/TestPeer.hpp"

namespace kestrova::testing {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using State = StreamConnection::State;

// What the IPC channel cannot show, since it keeps one operation of each kind
// pending: queued operations, and the raw outcome of receive and connect.
class StreamConnectionTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = (dir / "s.sock").string();
    TestPeer peer{path};
    asio::thread_pool pool{4};
    std::shared_ptr<StreamConnection> stream = StreamConnection::create(pool.get_executor(), path);

    PeerConnection started() {
        auto state = stream->start(asio::use_future);
        PeerConnection end = peer.acceptRaw();
        EXPECT_EQ(state.get(), State::ready);
        return end;
    }

    // The outcome of a send, or of the shutdown of our sending direction.
    template <typename Operation>
    static std::future<error_code> outcome(Operation&& operation) {
        auto promise = std::make_shared<std::promise<error_code>>();
        auto future = promise->get_future();
        operation([promise](const error_code& error) { promise->set_value(error); });
        return future;
    }
    std::future<error_code> send(Bytes data) {
        return outcome([&](auto handler) { stream->send(std::move(data), std::move(handler)); });
    }
    std::future<error_code> shutdownSend() {
        return outcome([&](auto handler) { stream->shutdownSend(std::move(handler)); });
    }

    struct Received {
        error_code error;
        Bytes bytes;
        bool atEnd;
    };

    std::future<Received> receive(std::size_t min, std::size_t max) {
        auto promise = std::make_shared<std::promise<Received>>();
        auto future = promise->get_future();
        stream->receive(min, max, [promise](const error_code& error, Bytes bytes, bool atEnd) {
            promise->set_value(Received{error, std::move(bytes), atEnd});
        });
        return future;
    }
};

TEST_F(StreamConnectionTest, QueuedSendsCompleteInIssueOrder) {
    PeerConnection end = started();
    std::mutex lock;
    std::vector<int> order;
    std::vector<std::future<void>> done;
    Bytes expected;
    for (int i = 0; i < 6; ++i) {
        // An empty send in the middle is a marker that waits for the sends before it.
        Bytes data = i == 3 ? Bytes{} : Bytes(150'000, static_cast<std::uint8_t>(i));
        expected.insert(expected.end(), data.begin(), data.end());
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        stream->send(std::move(data), [&, i, finished](const error_code& error) {
            EXPECT_FALSE(error);
            {
                std::lock_guard guard(lock);
                order.push_back(i);
            }
            finished->set_value();
        });
    }
    EXPECT_EQ(end.receiveExactly(expected.size()), expected);
    for (auto& f : done)
        f.get();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(StreamConnectionTest, ReceiveStopsShortAtTheEnd) {
    PeerConnection end = started();
    end.sendBytes(bytesOf("abc"));
    end.shutdownWrite();
    auto [error, bytes, atEnd] = receive(10, 10).get();
    EXPECT_FALSE(error);
    EXPECT_EQ(bytes, bytesOf("abc"));
    EXPECT_TRUE(atEnd);
    // The end is final; later receives report it again instead of waiting.
    auto [again, none, stillAtEnd] = receive(1, 10).get();
    EXPECT_FALSE(again);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(stillAtEnd);
}

TEST_F(StreamConnectionTest, ReceiveWaitsForItsMinimum) {
    PeerConnection end = started();
    auto pending = receive(6, 6);
    end.sendBytes(bytesOf("abc"));
    end.sendBytes(bytesOf("def"));
    auto [error, bytes, atEnd] = pending.get();
    EXPECT_FALSE(error);
    EXPECT_EQ(bytes, bytesOf("abcdef"));
    EXPECT_FALSE(atEnd);
}

TEST_F(StreamConnectionTest, UnusableReceiveRangesAreRefused) {
    started();
    for (const auto& [min, max] : {std::pair<std::size_t, std::size_t>{0, 0}, {5, 4}}) {
        auto [error, bytes, atEnd] = receive(min, max).get();
        EXPECT_EQ(error, asio::error::invalid_argument) << min << ".." << max;
    }
}

TEST_F(StreamConnectionTest, CancelFailsEveryQueuedOperationInOrder) {
    PeerConnection end = started();
    std::mutex lock;
    std::vector<std::string> order;
    std::vector<std::future<void>> done;
    auto record = [&](std::string name) {
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        return [&, name, finished](const error_code& error, auto&&...) {
            EXPECT_EQ(error, asio::error::operation_aborted) << name;
            {
                std::lock_guard guard(lock);
                order.push_back(name);
            }
            finished->set_value();
        };
    };
    for (const char* name : {"r1", "r2", "r3"})
        stream->receive(1, 16, record(name));
    stream->cancel();
    stream->cancel();
    for (auto& f : done)
        f.get();
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2", "r3"}));
    auto [error, bytes, atEnd] = receive(1, 1).get();
    EXPECT_EQ(error, asio::error::operation_aborted);
    EXPECT_EQ(stream->start(asio::use_future).get(), State::cancelled);
    EXPECT_TRUE(end.atEnd());
}

// How the peer leaves, as the kernel shows it to a receive: the end of its
// stream, or a failure that no clean end can be mistaken for.
struct PeerLeaving {
    const char* name;
    bool weShutFirst;    // our sending direction is shut down before the peer leaves
    bool peerReadsOurs;  // the peer reads what we sent before it leaves
    bool peerCloses;     // close(2); otherwise shutdown(SHUT_WR)
    bool endOfStream;    // otherwise connection_reset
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

class PeerLeavingTest : public StreamConnectionTest,
                        public ::testing::WithParamInterface<PeerLeaving> {};

TEST_P(PeerLeavingTest, ReceiveShowsTheEndOrAFailure) {
    const auto& c = GetParam();
    PeerConnection end = started();
    EXPECT_FALSE(send(bytesOf("ours")).get());
    if (c.weShutFirst) {
        EXPECT_FALSE(shutdownSend().get());
    }
    if (c.peerReadsOurs) {
        EXPECT_EQ(end.receiveExactly(4), bytesOf("ours"));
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
    auto [error, bytes, atEnd] = receive(6, 6).get();
    EXPECT_FALSE(error);
    EXPECT_EQ(bytes, bytesOf("theirs"));
    for (int again = 0; again < 2; ++again) {
        auto [last, none, lastAtEnd] = receive(1, 16).get();
        EXPECT_TRUE(none.empty());
        if (c.endOfStream) {
            EXPECT_FALSE(last);
            EXPECT_TRUE(lastAtEnd);
        } else {
            EXPECT_EQ(last, asio::error::connection_reset);
            EXPECT_FALSE(lastAtEnd);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerLeavingTest, ::testing::ValuesIn(peerLeavings),
                         [](const auto& info) { return std::string(info.param.name); });

// The end of our sending direction follows every send queued before it; the
// peer may still send, and later sends fail.
TEST_F(StreamConnectionTest, ShutdownSendEndsOurStreamAfterEarlierSends) {
    PeerConnection end = started();
    std::vector<std::future<error_code>> sends;
    for (int i = 0; i < 3; ++i)
        sends.push_back(send(Bytes(200'000, static_cast<std::uint8_t>(i))));
    auto shut = shutdownSend();
    Bytes expected;
    for (int i = 0; i < 3; ++i) {
        const Bytes part(200'000, static_cast<std::uint8_t>(i));
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(end.receiveToEnd(), expected);
    for (auto& sent : sends)
        EXPECT_FALSE(sent.get());
    EXPECT_FALSE(shut.get());
    EXPECT_EQ(send(bytesOf("late")).get(), asio::error::broken_pipe);
    EXPECT_EQ(shutdownSend().get(), asio::error::broken_pipe);
    end.sendBytes(bytesOf("reply"));
    auto [error, bytes, atEnd] = receive(5, 5).get();
    EXPECT_FALSE(error);
    EXPECT_EQ(bytes, bytesOf("reply"));
}

// Graceful cancel lets the bytes already taken reach the peer before its end.
TEST_F(StreamConnectionTest, GracefulCancelDeliversSentBytesThenTheEnd) {
    PeerConnection end = started();
    stream->send(Bytes(10, 0x33), asio::use_future).get();
    stream->cancelGracefully();
    EXPECT_EQ(end.receiveToEnd(), Bytes(10, 0x33));
}

// A listener that never accepts and whose queue is full: a non-blocking connect
// gets EAGAIN, which must end as failed, not as a ready socket without a peer.
TEST_F(StreamConnectionTest, FullListenerQueueFailsTheConnect) {
    const std::string full = (dir / "full.sock").string();
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, full.c_str(), full.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // Fill the queue with blocking-free clients until one is refused.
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
    auto other = StreamConnection::create(pool.get_executor(), full);
    EXPECT_EQ(other->start(asio::use_future).get(), State::failed);
}

}  // namespace
}  // namespace kestrova::testing
