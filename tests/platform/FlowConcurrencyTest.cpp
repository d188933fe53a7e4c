#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/flow/SocketFlow.hpp"
#include "tests/support/InMemoryFlow.hpp"

// The data path reads and writes a flow from two coroutines on a pool while
// its teardown closes both sides from a third thread: every pending operation
// must complete, the read as an end and the write with an error.
namespace kestrova {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const Endpoint destination = endpointWithHostname("198.51.100.1", "5353");

// A flow with a read and a write that will stay pending until the flow is
// closed, and what keeps them so (the application's end of a socket).
struct Subject {
    std::shared_ptr<AppProxyFlow> flow;
    std::function<asio::awaitable<bool>()> read;   // true: ended, without data or error
    std::function<asio::awaitable<bool>()> write;  // true: failed
    std::function<void()> waitUntilPending;        // empty: cannot be observed
    UniqueFd app;
};

std::pair<UniqueFd, UniqueFd> unixPair(int type) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("pair");
    return {UniqueFd{fds[0]}, UniqueFd{fds[1]}};
}

template <class Flow>
asio::awaitable<bool> readEnds(std::shared_ptr<Flow> flow) {
    const auto read = co_await flow->read();
    co_return read && (!read->data || read->data->empty());
}

template <class Flow>
asio::awaitable<bool> writeFails(std::shared_ptr<Flow> flow, std::size_t size) {
    const auto error = co_await flow->write(Bytes(size, 0x33));
    co_return static_cast<bool>(error);
}

template <class Flow>
asio::awaitable<bool> batchReadEnds(std::shared_ptr<Flow> flow) {
    const auto read = co_await flow->readDatagrams();
    co_return read && read->datagrams && read->datagrams->empty() && read->endpoints &&
        read->endpoints->empty();
}

template <class Flow>
asio::awaitable<bool> batchWriteFails(std::shared_ptr<Flow> flow, std::size_t count) {
    const auto error = co_await flow->writeDatagrams(std::vector<Bytes>(count, Bytes(256, 0x44)),
                                                     std::vector<Endpoint>(count, destination));
    co_return static_cast<bool>(error);
}

template <class Flow>
std::function<asio::awaitable<bool>()> tcpRead(std::shared_ptr<Flow> flow) {
    return [flow] { return readEnds(flow); };
}

template <class Flow>
std::function<asio::awaitable<bool>()> tcpWrite(std::shared_ptr<Flow> flow, std::size_t size) {
    return [flow, size] { return writeFails(flow, size); };
}

template <class Flow>
std::function<asio::awaitable<bool>()> udpRead(std::shared_ptr<Flow> flow) {
    return [flow] { return batchReadEnds(flow); };
}

template <class Flow>
std::function<asio::awaitable<bool>()> udpWrite(std::shared_ptr<Flow> flow, std::size_t count) {
    return [flow, count] { return batchWriteFails(flow, count); };
}

Subject inMemoryTCP() {
    auto flow = InMemoryTCPFlow::create(destination);
    flow->holdNextWrite();
    return {flow,
            tcpRead(flow),
            tcpWrite(flow, 16),
            [flow] {
                if (!flow->waitForPendingRead() || !flow->waitForPendingWrite()) {
                    throw std::runtime_error("never pending");
                }
            },
            {}};
}

Subject inMemoryUDP() {
    auto flow = InMemoryUDPFlow::create(destination);
    flow->holdNextWrite();
    return {flow,
            udpRead(flow),
            udpWrite(flow, 1),
            [flow] {
                if (!flow->waitForPendingRead() || !flow->waitForPendingWrite()) {
                    throw std::runtime_error("never pending");
                }
            },
            {}};
}

Subject socketTCP(asio::thread_pool& pool) {
    auto [flowSide, app] = unixPair(SOCK_STREAM);
    auto flow = SocketTCPFlow::create(pool.get_executor(), std::move(flowSide),
                                      {destination, std::nullopt});
    // More than the socket holds while the application reads nothing.
    return {flow, tcpRead(flow), tcpWrite(flow, 8 * 1024 * 1024), {}, std::move(app)};
}

Subject socketUDP(asio::thread_pool& pool) {
    auto [flowSide, app] = unixPair(SOCK_DGRAM);
    auto flow = SocketUDPFlow::create(pool.get_executor(), std::move(flowSide),
                                      {std::nullopt, destination, std::nullopt});
    // More datagrams than a Unix datagram peer queues.
    return {flow, udpRead(flow), udpWrite(flow, 200), {}, std::move(app)};
}

template <class T>
T result(std::future<T>& future) {
    if (future.wait_for(30s) != std::future_status::ready) {
        throw std::runtime_error("flow operation never completed");
    }
    return future.get();
}

class FlowConcurrency : public ::testing::TestWithParam<const char*> {
  protected:
    Subject make() {
        const std::string kind = GetParam();
        if (kind == "inMemoryTCP")
            return inMemoryTCP();
        if (kind == "inMemoryUDP")
            return inMemoryUDP();
        if (kind == "socketTCP")
            return socketTCP(flowPool_);
        return socketUDP(flowPool_);
    }

    // Each pool's threads touch the other pool for a moment after the operation they ran has
    // completed: a flow's strand still holds work of the awaiting executor, and a caller thread
    // may still be returning from its post into the flow's pool. Both pools finish all their work
    // before either is destroyed.
    ~FlowConcurrency() override {
        callers_.join();
        flowPool_.join();
    }

    asio::thread_pool callers_{2};
    asio::thread_pool flowPool_{3};
};

TEST_P(FlowConcurrency, ClosesFromOtherThreadsCompletePendingReadAndWrite) {
    for (int round = 0; round < 150; ++round) {
        auto subject = make();
        auto read = asio::co_spawn(callers_, subject.read(), asio::use_future);
        auto write = asio::co_spawn(callers_, subject.write(), asio::use_future);
        // Every other round closes at once, racing the operations' start.
        if (round % 2 == 0 && subject.waitUntilPending)
            subject.waitUntilPending();

        std::latch go{2};
        std::thread first{[&] {
            go.arrive_and_wait();
            subject.flow->closeRead();
            subject.flow->closeWrite();
        }};
        std::thread second{[&] {
            go.arrive_and_wait();
            subject.flow->closeWrite();
            subject.flow->closeRead();
        }};
        first.join();
        second.join();

        EXPECT_TRUE(result(read)) << "round " << round;
        EXPECT_TRUE(result(write)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Flows, FlowConcurrency,
                         ::testing::Values("inMemoryTCP", "inMemoryUDP", "socketTCP", "socketUDP"),
                         [](const auto& info) { return std::string{info.param}; });

}  // namespace
}  // namespace kestrova
