#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "tests/support/InMemoryFlow.hpp"

namespace kestrova {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::error_code reset = std::make_error_code(std::errc::connection_reset);
const std::error_code refused = std::make_error_code(std::errc::connection_refused);
const std::error_code cancelled = std::make_error_code(std::errc::operation_canceled);
const std::error_code brokenPipe = std::make_error_code(std::errc::broken_pipe);
const std::error_code inProgress = std::make_error_code(std::errc::operation_in_progress);

const Endpoint remote = endpointWithHostname("example.com", "443");
const Endpoint peer = endpointWithHostname("192.0.2.7", "53");

class InMemoryFlowTest : public ::testing::Test {
  protected:
    template <class T>
    std::future<T> start(asio::awaitable<T> operation) {
        return asio::co_spawn(pool_, std::move(operation), asio::use_future);
    }

    template <class T>
    static T result(std::future<T>& future) {
        if (future.wait_for(20s) != std::future_status::ready) {
            throw std::runtime_error("flow operation never completed");
        }
        return future.get();
    }

    template <class T>
    T run(asio::awaitable<T> operation) {
        auto future = start(std::move(operation));
        return result(future);
    }

    asio::thread_pool pool_{2};
};

TEST_F(InMemoryFlowTest, TCPReadsReturnWhatWasQueuedInOrder) {
    // Every shape the data path must tell apart, including the two ends.
    const TCPReadResult script[] = {
        TCPChunk{bytesOf("abc")},
        TCPChunk{Bytes{}},
        TCPChunk{std::nullopt},
        reset,
    };
    auto flow = InMemoryTCPFlow::create(remote);
    for (const auto& step : script)
        flow->pushReadResult(step);
    for (const auto& expected : script)
        EXPECT_EQ(run(flow->read()), expected);
    EXPECT_EQ(flow->readCount(), std::size(script));

    auto shorthand = InMemoryTCPFlow::create(remote);
    shorthand->pushRead(bytesOf("x"));
    shorthand->pushEnd();
    shorthand->pushReadError(reset);
    EXPECT_EQ(run(shorthand->read()), TCPChunk{bytesOf("x")});
    EXPECT_EQ(run(shorthand->read()), TCPReadResult{});
    EXPECT_EQ(run(shorthand->read()), (TCPReadResult{reset}));
}

TEST_F(InMemoryFlowTest, ReadWaitsForThePushAndASecondReadIsRefused) {
    auto flow = InMemoryTCPFlow::create(remote);
    auto pending = start(flow->read());
    ASSERT_TRUE(flow->waitForPendingRead());
    EXPECT_EQ(run(flow->read()), (TCPReadResult{inProgress}));
    flow->pushRead(bytesOf("late"));
    EXPECT_EQ(result(pending), TCPChunk{bytesOf("late")});
    EXPECT_FALSE(flow->readPending());
}

TEST_F(InMemoryFlowTest, ClosingTheReadSideEndsPendingAndLaterReadsOnly) {
    auto flow = InMemoryTCPFlow::create(remote);
    auto pending = start(flow->read());
    ASSERT_TRUE(flow->waitForPendingRead());
    flow->closeRead();
    flow->closeRead();
    EXPECT_EQ(result(pending), TCPReadResult{});

    // Queued or pushed after the close, data is never delivered.
    flow->pushRead(bytesOf("after"));
    EXPECT_EQ(run(flow->read()), TCPReadResult{});
    EXPECT_EQ(flow->closeReadCount(), 2u);
    EXPECT_EQ(flow->closeWriteCount(), 0u);
    EXPECT_EQ(flow->calls(), (std::vector{FlowCall::closeRead, FlowCall::closeRead}));

    // The write side stays usable.
    EXPECT_EQ(run(flow->write(bytesOf("still"))), std::error_code{});
    EXPECT_EQ(flow->writes(), std::vector<Bytes>{bytesOf("still")});
}

TEST_F(InMemoryFlowTest, TCPWritesAreCapturedUnlessTheyFail) {
    auto flow = InMemoryTCPFlow::create(remote);
    flow->pushWriteResult({});
    flow->pushWriteResult(refused);
    EXPECT_EQ(run(flow->write(bytesOf("one"))), std::error_code{});
    EXPECT_EQ(run(flow->write(bytesOf("lost"))), refused);
    EXPECT_EQ(run(flow->write(bytesOf("two"))), std::error_code{});  // script used up: success
    EXPECT_EQ(run(flow->write(Bytes{})), std::error_code{});
    EXPECT_EQ(flow->writes(), (std::vector<Bytes>{bytesOf("one"), bytesOf("two"), Bytes{}}));
    EXPECT_EQ(flow->written(), bytesOf("onetwo"));
    EXPECT_EQ(flow->writeCount(), 4u);
    EXPECT_TRUE(flow->waitForWrites(3));
    EXPECT_TRUE(flow->waitForWritten(6));
    EXPECT_FALSE(flow->waitForWritten(7, 1ms));
}

TEST_F(InMemoryFlowTest, HeldWriteWaitsForItsRelease) {
    auto flow = InMemoryTCPFlow::create(remote);
    EXPECT_FALSE(flow->releaseWrite());

    flow->holdNextWrite();
    auto taken = start(flow->write(bytesOf("taken")));
    ASSERT_TRUE(flow->waitForPendingWrite());
    EXPECT_TRUE(flow->writes().empty());
    EXPECT_EQ(run(flow->write(bytesOf("second"))), inProgress);
    EXPECT_TRUE(flow->releaseWrite());
    EXPECT_EQ(result(taken), std::error_code{});

    flow->holdNextWrite();
    auto failed = start(flow->write(bytesOf("failed")));
    ASSERT_TRUE(flow->waitForPendingWrite());
    EXPECT_TRUE(flow->releaseWrite(reset));
    EXPECT_EQ(result(failed), reset);
    EXPECT_EQ(flow->writes(), std::vector<Bytes>{bytesOf("taken")});
}

TEST_F(InMemoryFlowTest, ClosingTheWriteSideFailsPendingAndLaterWrites) {
    auto flow = InMemoryTCPFlow::create(remote);
    flow->holdNextWrite();
    auto held = start(flow->write(bytesOf("held")));
    ASSERT_TRUE(flow->waitForPendingWrite());
    flow->closeWrite();
    EXPECT_EQ(result(held), cancelled);
    EXPECT_EQ(run(flow->write(bytesOf("after"))), brokenPipe);
    EXPECT_TRUE(flow->writes().empty());
    EXPECT_FALSE(flow->releaseWrite());

    // The read side stays usable.
    flow->pushRead(bytesOf("in"));
    EXPECT_EQ(run(flow->read()), TCPChunk{bytesOf("in")});
}

TEST_F(InMemoryFlowTest, OpenFollowsItsScript) {
    auto flow = InMemoryTCPFlow::create(remote);
    flow->pushOpenResult(refused);
    EXPECT_EQ(run(flow->open()), refused);
    EXPECT_EQ(run(flow->open()), std::error_code{});

    flow->holdNextOpen();
    auto held = start(flow->open());
    ASSERT_TRUE(flow->waitForOpen(3));
    EXPECT_TRUE(flow->releaseOpen(reset));
    EXPECT_EQ(result(held), reset);
    EXPECT_FALSE(flow->releaseOpen());
    EXPECT_EQ(flow->openCount(), 3u);
}

class InMemoryFlowClosingSide : public InMemoryFlowTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(InMemoryFlowClosingSide, ClosingEitherSideCutsOffAHeldOpen) {
    const bool readSide = GetParam();
    auto flow = InMemoryTCPFlow::create(remote);
    flow->holdNextOpen();
    auto held = start(flow->open());
    ASSERT_TRUE(flow->waitForOpen());
    readSide ? flow->closeRead() : flow->closeWrite();
    EXPECT_EQ(result(held), cancelled) << readSide;
    EXPECT_EQ(run(flow->open()), cancelled) << readSide;
    EXPECT_EQ(flow->calls(),
              (std::vector{FlowCall::open, readSide ? FlowCall::closeRead : FlowCall::closeWrite,
                           FlowCall::open}));
}

INSTANTIATE_TEST_SUITE_P(Cases, InMemoryFlowClosingSide, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param == true ? "ReadSide" : "WriteSide");
                         });

TEST_F(InMemoryFlowTest, FlowsTellTheirKindTokenAndEndpoints) {
    const Bytes token(32, 0x5a);
    auto tcp = InMemoryTCPFlow::create(remote, token);
    auto udp = InMemoryUDPFlow::create(std::nullopt);
    std::shared_ptr<AppProxyFlow> asTcp = tcp;
    std::shared_ptr<AppProxyFlow> asUdp = udp;
    EXPECT_EQ(asTcp->asTCP(), tcp.get());
    EXPECT_EQ(asTcp->asUDP(), nullptr);
    EXPECT_EQ(asUdp->asUDP(), udp.get());
    EXPECT_EQ(asUdp->asTCP(), nullptr);
    EXPECT_EQ(asTcp->sourceAuditToken(), token);
    EXPECT_EQ(asUdp->sourceAuditToken(), std::nullopt);
    EXPECT_EQ(tcp->remoteEndpoint(), remote);
    EXPECT_EQ(udp->localEndpoint(), std::nullopt);
    EXPECT_EQ(InMemoryUDPFlow::create(peer)->localEndpoint(), peer);
}

TEST_F(InMemoryFlowTest, UDPBatchesReturnWhatWasQueuedInOrder) {
    const Endpoint other = OtherEndpoint{"service"};
    const UDPReadResult script[] = {
        UDPBatch{std::vector<Bytes>{bytesOf("a"), Bytes{}}, std::vector{peer, other}},
        UDPBatch{std::nullopt, std::vector{peer}},                 // no datagram list
        UDPBatch{std::vector<Bytes>{bytesOf("b")}, std::nullopt},  // no endpoint list
        UDPBatch{std::vector<Bytes>{bytesOf("c"), bytesOf("d")}, std::vector{peer}},  // mismatched
        refused,
        UDPBatch{std::vector<Bytes>{}, std::vector<Endpoint>{}},  // the end
    };
    auto flow = InMemoryUDPFlow::create(peer);
    for (const auto& step : script)
        flow->pushReadResult(step);
    for (const auto& expected : script)
        EXPECT_EQ(run(flow->readDatagrams()), expected);

    flow->pushDatagrams({bytesOf("e")}, {peer});
    flow->pushReadError(reset);
    flow->pushEnd();
    EXPECT_EQ(run(flow->readDatagrams()),
              (UDPBatch{std::vector<Bytes>{bytesOf("e")}, std::vector{peer}}));
    EXPECT_EQ(run(flow->readDatagrams()), UDPReadResult{reset});
    EXPECT_EQ(run(flow->readDatagrams()),
              (UDPBatch{std::vector<Bytes>{}, std::vector<Endpoint>{}}));
}

TEST_F(InMemoryFlowTest, UDPWritesAreCapturedWithTheirEndpoints) {
    auto flow = InMemoryUDPFlow::create(peer);
    EXPECT_EQ(run(flow->writeDatagrams({bytesOf("x"), Bytes{}}, {peer, remote})),
              std::error_code{});
    EXPECT_EQ(run(flow->writeDatagrams({bytesOf("mismatched")}, {})),
              std::make_error_code(std::errc::invalid_argument));
    flow->pushWriteResult(refused);
    EXPECT_EQ(run(flow->writeDatagrams({bytesOf("refused")}, {peer})), refused);
    flow->holdNextWrite();
    auto held = start(flow->writeDatagrams({bytesOf("held")}, {peer}));
    ASSERT_TRUE(flow->waitForPendingWrite());
    EXPECT_TRUE(flow->releaseWrite());
    EXPECT_EQ(result(held), std::error_code{});
    ASSERT_TRUE(flow->waitForWrites(2));
    EXPECT_EQ(flow->writes(), (std::vector{DatagramWrite{{bytesOf("x"), Bytes{}}, {peer, remote}},
                                           DatagramWrite{{bytesOf("held")}, {peer}}}));
}

TEST_F(InMemoryFlowTest, ClosingAUDPFlowEndsItsReadAndFailsItsWrite) {
    auto flow = InMemoryUDPFlow::create(peer);
    auto read = start(flow->readDatagrams());
    flow->holdNextWrite();
    auto write = start(flow->writeDatagrams({bytesOf("held")}, {peer}));
    ASSERT_TRUE(flow->waitForPendingRead());
    ASSERT_TRUE(flow->waitForPendingWrite());
    flow->closeWrite();
    flow->closeRead();
    EXPECT_EQ(result(read), (UDPBatch{std::vector<Bytes>{}, std::vector<Endpoint>{}}));
    EXPECT_EQ(result(write), cancelled);
    EXPECT_EQ(run(flow->writeDatagrams({bytesOf("after")}, {peer})), brokenPipe);
    EXPECT_TRUE(flow->writes().empty());
    EXPECT_EQ(flow->calls(), (std::vector{FlowCall::closeWrite, FlowCall::closeRead}));
}

// closeWithError closes both sides at once, as the two closes would, and is a
// call of its own in the record.
TEST_F(InMemoryFlowTest, CloseWithErrorClosesBothSidesAndIsRecorded) {
    auto flow = InMemoryTCPFlow::create(remote);
    auto read = start(flow->read());
    flow->holdNextWrite();
    auto write = start(flow->write(bytesOf("held")));
    ASSERT_TRUE(flow->waitForPendingRead());
    ASSERT_TRUE(flow->waitForPendingWrite());
    flow->closeWithError();
    flow->closeWithError();
    EXPECT_EQ(result(read), TCPReadResult{});
    EXPECT_EQ(result(write), cancelled);
    EXPECT_EQ(run(flow->write(bytesOf("after"))), brokenPipe);
    EXPECT_EQ(run(flow->open()), cancelled);
    EXPECT_EQ(flow->closeWithErrorCount(), 2u);
    EXPECT_EQ(flow->closeReadCount(), 0u);
    EXPECT_EQ(flow->closeWriteCount(), 0u);
    EXPECT_EQ(flow->calls(),
              (std::vector{FlowCall::closeWithError, FlowCall::closeWithError, FlowCall::open}));
}

}  // namespace
}  // namespace kestrova
