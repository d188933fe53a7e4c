#include "platform/capture/CaptureSource.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/capture/CaptureTable.hpp"
#include "platform/capture/TransparentSockets.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/LabServers.hpp"
#include "tests/support/NetworkLab.hpp"

namespace kestrova::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::clientSocket;
using testing::DatagramEcho;
using testing::EchoServer;
using testing::NetworkLab;
using testing::labEndpoint;

constexpr auto hangGuard = testing::labGuard;

TransparentProxyNetworkSettings everyOutboundFlow() {
    NetworkRule rule;
    rule.direction = TrafficDirection::outbound;
    return {"127.0.0.1", {rule}};
}

std::uint32_t pidOf(const Bytes& token) {
    std::uint32_t pid = 0;
    std::memcpy(&pid, token.data() + 20, sizeof pid);  // word 5, little-endian like the host
    return pid;
}

// The capture of the test's own network, with a provider that takes or leaves every flow.
class CaptureSourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "capture needs root";
        ASSERT_TRUE(testing::networkIsolated());
        lab_ = std::make_unique<NetworkLab>();
        source_ = CaptureSource::create(pool_.get_executor(), [this](auto flow) {
            std::lock_guard guard(mutex_);
            // A flow left to the platform is the platform's alone: holding it would hold its
            // connection open.
            seen_.push_back(flow);
            if (take_)
                taken_.push_back(flow);
            return take_.load();
        });
    }
    void TearDown() override {
        if (source_)
            source_->stop();
        taken_.clear();
        pool_.join();
    }

    // Every flow offered so far, taken or not.
    std::vector<std::weak_ptr<AppProxyFlow>> offered() {
        std::lock_guard guard(mutex_);
        return seen_;
    }

    // Waits until `count` flows were taken.
    std::vector<std::shared_ptr<AppProxyFlow>> awaitTaken(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + hangGuard;
        for (;;) {
            {
                std::lock_guard guard(mutex_);
                if (taken_.size() >= count || std::chrono::steady_clock::now() > deadline)
                    return taken_;
            }
            std::this_thread::sleep_for(5ms);  // offers come from the pool, with no event to await
        }
    }

    // One request to the lab's server: connect, send, end the request, read the answer to its
    // end (a clean one).
    static std::string ask(const EchoServer& server, const std::string& request) {
        UniqueFd client = clientSocket(AF_INET, SOCK_STREAM);
        if (!testing::connectTo(client.get(), labEndpoint(NetworkLab::destination4, server.port())))
            return "(no connection)";
        ::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(client.get(), SHUT_WR);
        int error = 0;
        std::string answer = testing::readAll(client.get(), &error);
        return error == 0 ? answer : "(failed: " + std::string(std::strerror(error)) + ")";
    }

    template <typename T>
    T onPool(asio::awaitable<T> task) {
        auto future = asio::co_spawn(pool_, std::move(task), asio::use_future);
        EXPECT_EQ(future.wait_for(hangGuard), std::future_status::ready);
        return future.get();
    }

    asio::thread_pool pool_{4};
    std::unique_ptr<NetworkLab> lab_;
    std::shared_ptr<CaptureSource> source_;
    std::atomic<bool> take_{true};
    std::mutex mutex_;
    std::vector<std::weak_ptr<AppProxyFlow>> seen_;
    std::vector<std::shared_ptr<AppProxyFlow>> taken_;
};

struct TCPCase {
    const char* name;
    int family;          // of the application's socket
    const char* server;  // where the server listens
    const char* target;  // what the application connects to
};

class CapturedTCP : public CaptureSourceTest, public ::testing::WithParamInterface<TCPCase> {};

TEST_P(CapturedTCP, ATakenFlowCarriesTheApplicationsBytesWithItsProcessAndDestination) {
    source_->apply(everyOutboundFlow());
    const TCPCase& c = GetParam();
    EchoServer server(*lab_, c.server);
    UniqueFd client = clientSocket(c.family, SOCK_STREAM);
    const auto target = labEndpoint(c.target, server.port());
    ASSERT_EQ(::connect(client.get(), target.data(), static_cast<socklen_t>(target.size())), 0);
    ASSERT_EQ(::send(client.get(), "hello", 5, 0), 5);

    const auto flows = awaitTaken(1);
    ASSERT_EQ(flows.size(), 1U);
    TCPFlow* flow = flows[0]->asTCP();
    ASSERT_NE(flow, nullptr);
    const auto token = flow->sourceAuditToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(pidOf(*token), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(flow->remoteEndpoint(),
              Endpoint(HostEndpoint{c.server, std::to_string(server.port())}));

    const auto read = onPool(flow->read());
    ASSERT_TRUE(read && read->data);
    EXPECT_EQ(std::string(read->data->begin(), read->data->end()), "hello");
    EXPECT_FALSE(onPool(flow->write(Bytes{'h', 'i'})));
    flow->closeWrite();
    char answer[8] = {};
    EXPECT_EQ(::recv(client.get(), answer, sizeof answer, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(answer, 2), "hi");
    // The flow went to the provider, not to the destination.
    EXPECT_EQ(server.accepted(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Families, CapturedTCP,
    ::testing::Values(TCPCase{"IPv4", AF_INET, NetworkLab::destination4, NetworkLab::destination4},
                      TCPCase{"IPv6", AF_INET6, NetworkLab::destination6, NetworkLab::destination6},
                      TCPCase{"IPv4MappedOnAnIPv6Socket", AF_INET6, NetworkLab::destination4,
                              "::ffff:10.200.0.2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureSourceTest, ALeftFlowGoesToItsDestinationDirectlyBothWaysWithItsEnds) {
    take_ = false;
    source_->apply(everyOutboundFlow());
    EchoServer server(*lab_, NetworkLab::destination4);
    // The server answers only once it has seen the end of the request; then it ends cleanly.
    EXPECT_EQ(ask(server, "request"), "echo:request");
    EXPECT_EQ(offered().size(), 1U);
    EXPECT_EQ(server.accepted(), 1) << "the direct connection itself was not captured again";
}

TEST_F(CaptureSourceTest, ARefusedDestinationOfALeftFlowIsSeenAsAReset) {
    take_ = false;
    source_->apply(everyOutboundFlow());
    // Nothing listens on this port of the destination: its kernel refuses.
    UniqueFd client = clientSocket(AF_INET, SOCK_STREAM);
    const auto target = labEndpoint(NetworkLab::destination4, 9);
    ASSERT_EQ(::connect(client.get(), target.data(), static_cast<socklen_t>(target.size())), 0);
    char byte;
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(CaptureSourceTest, OneUnconnectedUDPSocketIsOneFlowWhoseDatagramsKeepTheirEndpoints) {
    source_->apply(everyOutboundFlow());
    UniqueFd client = clientSocket(AF_INET, SOCK_DGRAM);
    const auto first = labEndpoint(NetworkLab::destination4, 5001);
    const auto second = labEndpoint(NetworkLab::otherDestination4, 5002);
    ASSERT_EQ(::sendto(client.get(), "one", 3, 0, first.data(), first.size()), 3);
    const auto flows = awaitTaken(1);
    ASSERT_EQ(flows.size(), 1U);
    UDPFlow* flow = flows[0]->asUDP();
    ASSERT_NE(flow, nullptr);
    ASSERT_TRUE(flow->sourceAuditToken());
    EXPECT_EQ(pidOf(*flow->sourceAuditToken()), static_cast<std::uint32_t>(::getpid()));
    const auto local = localAddress(client.get());
    EXPECT_EQ(flow->localEndpoint(),
              std::optional<Endpoint>(HostEndpoint{"10.200.0.1", std::to_string(local->port())}));

    auto batch = onPool(flow->readDatagrams());
    ASSERT_TRUE(batch && batch->datagrams && batch->datagrams->size() == 1);
    EXPECT_EQ((*batch->endpoints)[0], Endpoint(HostEndpoint{"10.200.0.2", "5001"}));
    ASSERT_EQ(::sendto(client.get(), "two", 3, 0, second.data(), second.size()), 3);
    batch = onPool(flow->readDatagrams());
    ASSERT_TRUE(batch && batch->datagrams && batch->datagrams->size() == 1);
    EXPECT_EQ((*batch->endpoints)[0], Endpoint(HostEndpoint{"10.200.0.3", "5002"}));
    EXPECT_EQ(offered().size(), 1U) << "the second destination is the same flow";

    // Answers reach the application from the endpoint each names.
    EXPECT_FALSE(onPool(flow->writeDatagrams({Bytes{'a'}, Bytes{'b'}},
                                             {HostEndpoint{"10.200.0.2", "5001"},
                                              HostEndpoint{"10.200.0.3", "5002"}})));
    for (const auto& expected : {std::pair{'a', first}, std::pair{'b', second}}) {
        char data = 0;
        UdpEndpoint from;
        socklen_t length = static_cast<socklen_t>(from.capacity());
        ASSERT_EQ(::recvfrom(client.get(), &data, 1, 0, from.data(), &length), 1);
        from.resize(length);
        EXPECT_EQ(data, expected.first);
        EXPECT_EQ(from, expected.second);
    }
    // The application's next datagram to a remote that answered arrives on that remote's socket.
    ASSERT_EQ(::sendto(client.get(), "three", 5, 0, second.data(), second.size()), 5);
    batch = onPool(flow->readDatagrams());
    ASSERT_TRUE(batch && batch->datagrams && batch->datagrams->size() == 1);
    EXPECT_EQ((*batch->endpoints)[0], Endpoint(HostEndpoint{"10.200.0.3", "5002"}));
}

TEST_F(CaptureSourceTest, ALeftUDPFlowIsRelayedDirectlyAndEndsWhenItsSocketCloses) {
    take_ = false;
    source_->apply(everyOutboundFlow());
    DatagramEcho echo(*lab_, NetworkLab::destination4);
    UniqueFd client = clientSocket(AF_INET, SOCK_DGRAM);
    const auto target = labEndpoint(NetworkLab::destination4, echo.port());
    ASSERT_EQ(::sendto(client.get(), "ping", 4, 0, target.data(), target.size()), 4);
    char answer[16] = {};
    UdpEndpoint from;
    socklen_t length = static_cast<socklen_t>(from.capacity());
    ASSERT_EQ(::recvfrom(client.get(), answer, sizeof answer, 0, from.data(), &length), 9);
    from.resize(length);
    EXPECT_EQ(std::string(answer, 9), "echo:ping");
    EXPECT_EQ(from, target);
    const auto flows = offered();
    ASSERT_EQ(flows.size(), 1U);
    const std::weak_ptr<AppProxyFlow> carried = flows[0];
    client.close();
    const auto deadline = std::chrono::steady_clock::now() + hangGuard;
    while (!carried.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);  // the carrier looks for the socket every 2 s
    EXPECT_TRUE(carried.expired()) << "a flow whose application has gone is let go";
}

TEST_F(CaptureSourceTest, StopEndsTheCaptureAndNewFlowsGoDirect) {
    source_->apply(everyOutboundFlow());
    EXPECT_TRUE(captureTablePresent());
    source_->stop();
    EXPECT_FALSE(captureTablePresent());
    EchoServer server(*lab_, NetworkLab::destination4);
    EXPECT_EQ(ask(server, "request"), "echo:request");
    EXPECT_TRUE(offered().empty());
}

TEST_F(CaptureSourceTest, ASecondCapturingInstanceIsRefusedAndLeavesTheFirstIntact) {
    source_->apply(everyOutboundFlow());
    auto second = CaptureSource::create(pool_.get_executor(), [](auto) { return true; });
    try {
        second->apply(everyOutboundFlow());
        ADD_FAILURE() << "a second capture was installed";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::operation_not_permitted);
    }
    EXPECT_FALSE(second->capturing());
    take_ = false;
    EchoServer server(*lab_, NetworkLab::destination4);
    EXPECT_EQ(ask(server, "request"), "echo:request");
    EXPECT_EQ(offered().size(), 1U) << "the first capture still offers flows";
}

}  // namespace
}  // namespace kestrova::capture
