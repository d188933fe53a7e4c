#include <netinet/in.h>
#include <sys/capability.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/Pipe.hpp"
#include "platform/capture/CaptureSource.hpp"
#include "platform/capture/CapturedUDPFlow.hpp"
#include "tests/support/FlowResults.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/LabServers.hpp"
#include "tests/support/NetworkLab.hpp"

// The capture with the kernel's programs in it: the engine's flows stay out, a released UDP
// socket ends its flow, and where the programs cannot be loaded /proc attributes.
namespace kestrova::capture {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Mode = CaptureSource::AttributionMode;
using testing::clientSocket;
using testing::DatagramEcho;
using testing::EchoServer;
using testing::labEndpoint;
using testing::NetworkLab;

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

// Sends `request` to the lab's echo server through a new connection and reads the answer.
std::string exchangeTCP(const EchoServer& server, const std::string& request) {
    UniqueFd client = clientSocket(AF_INET, SOCK_STREAM);
    if (!testing::connectTo(client.get(), labEndpoint(NetworkLab::destination4, server.port())))
        return "no connection";
    if (::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return "not sent";
    }
    ::shutdown(client.get(), SHUT_WR);
    return testing::readAll(client.get());
}

std::string exchangeUDP(const DatagramEcho& echo, const std::string& datagram) {
    UniqueFd client = clientSocket(AF_INET, SOCK_DGRAM);
    const auto target = labEndpoint(NetworkLab::destination4, echo.port());
    if (::sendto(client.get(), datagram.data(), datagram.size(), 0, target.data(),
                 static_cast<socklen_t>(target.size())) != static_cast<ssize_t>(datagram.size())) {
        return "not sent";
    }
    char answer[64];
    const ssize_t n = ::recv(client.get(), answer, sizeof answer, 0);
    return n < 0 ? "no answer" : std::string(answer, static_cast<std::size_t>(n));
}

// The capture of the test's own network with a provider that takes every flow.
class KernelCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "capture needs root";
        ASSERT_TRUE(testing::networkIsolated());
        lab_ = std::make_unique<NetworkLab>();
        source_ = CaptureSource::create(pool_.get_executor(), [this](auto flow) {
            std::lock_guard guard(mutex_);
            taken_.push_back(flow);
            return true;
        });
    }
    void TearDown() override {
        if (source_)
            source_->stop();
        taken_.clear();
        pool_.join();
    }

    std::vector<std::shared_ptr<AppProxyFlow>> taken() {
        std::lock_guard guard(mutex_);
        return taken_;
    }

    // Waits until `count` flows were taken.
    std::vector<std::shared_ptr<AppProxyFlow>> awaitTaken(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + testing::labGuard;
        while (taken().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);  // offers come from the pool, with no event to await
        return taken();
    }

    asio::thread_pool pool_{4};
    std::unique_ptr<NetworkLab> lab_;
    std::shared_ptr<CaptureSource> source_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<AppProxyFlow>> taken_;
};

TEST_F(KernelCapture, TheExcludedProcessesFlowsNeverReachItWhileTheSameUsersOthersAreCaptured) {
    EXPECT_FALSE(source_->attributionMode()) << "chosen when the capture is installed";
    source_->apply(everyOutboundFlow());
    ASSERT_EQ(source_->attributionMode(), Mode::kernel);
    EchoServer server(*lab_, NetworkLab::destination4);
    DatagramEcho echo(*lab_, NetworkLab::destination4);

    // The excluded process (the engine, in a session) is a child of this one, of the same user.
    Pipe go = makePipe();
    Pipe report = makePipe();
    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
        go.write.close();
        report.read.close();
        char byte;
        bool ok = ::read(go.read.get(), &byte, 1) == 1;
        ok = ok && exchangeTCP(server, "engine") == "echo:engine";
        ok = ok && exchangeUDP(echo, "engine") == "echo:engine";
        const char result = ok ? 'y' : 'n';
        ::_exit(::write(report.write.get(), &result, 1) == 1 ? 0 : 1);
    }
    go.read.close();
    report.write.close();
    source_->exclude(engine);
    ASSERT_EQ(::write(go.write.get(), "g", 1), 1);
    char result = 0;
    EXPECT_EQ(::read(report.read.get(), &result, 1), 1);
    int status = 0;
    ::waitpid(engine, &status, 0);
    EXPECT_EQ(result, 'y') << "the engine's flows reached their destinations";
    EXPECT_EQ(server.accepted(), 1) << "directly, never through the capture";
    EXPECT_TRUE(taken().empty()) << "neither its TCP nor its UDP flow was offered";

    // This process is of the same user and not excluded.
    UniqueFd mine = clientSocket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(
        testing::connectTo(mine.get(), labEndpoint(NetworkLab::destination4, server.port())));
    const auto flows = awaitTaken(1);
    ASSERT_EQ(flows.size(), 1U);
    ASSERT_TRUE(flows[0]->sourceAuditToken());
    EXPECT_EQ(pidOf(*flows[0]->sourceAuditToken()), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(server.accepted(), 1);
}

TEST_F(KernelCapture, AReleasedUDPSocketEndsItsFlowWithinASecond) {
    source_->apply(everyOutboundFlow());
    ASSERT_EQ(source_->attributionMode(), Mode::kernel);
    UniqueFd client = clientSocket(AF_INET, SOCK_DGRAM);
    const auto target = labEndpoint(NetworkLab::destination4, 5001);
    ASSERT_EQ(::sendto(client.get(), "one", 3, 0, target.data(), target.size()), 3);
    const auto flows = awaitTaken(1);
    ASSERT_EQ(flows.size(), 1U);
    UDPFlow* flow = flows[0]->asUDP();
    ASSERT_NE(flow, nullptr);
    auto first = asio::co_spawn(pool_, flow->readDatagrams(), asio::use_future);
    ASSERT_EQ(first.wait_for(testing::labGuard), std::future_status::ready);
    const auto taken = first.get();
    ASSERT_TRUE(taken && taken->datagrams);

    auto next = asio::co_spawn(pool_, flow->readDatagrams(), asio::use_future);
    client.close();
    // Without the kernel's word the flow would look for its socket only every 2 s.
    ASSERT_EQ(next.wait_for(1s), std::future_status::ready);
    const auto ended = next.get();
    EXPECT_FALSE(ended.has_value());
    EXPECT_EQ(readError(ended), std::make_error_code(std::errc::connection_reset));
}

TEST(CapturedUDPFlowIdle, AFlowWithNoDatagramEitherWayForItsIdleLimitEnds) {
    asio::thread_pool pool(2);
    CapturedUDPFlow::Options options;
    options.application = UdpEndpoint(asio::ip::make_address("127.0.0.1"), 40000);
    options.idleLimit = 200ms;
    const auto flow = CapturedUDPFlow::create(pool.get_executor(), options);
    flow->deliver(Bytes{'a'}, UdpEndpoint(asio::ip::make_address("10.200.0.2"), 53));
    auto first = asio::co_spawn(pool, flow->readDatagrams(), asio::use_future);
    ASSERT_EQ(first.wait_for(testing::labGuard), std::future_status::ready);
    const auto taken = first.get();
    EXPECT_TRUE(taken && taken->datagrams);
    auto next = asio::co_spawn(pool, flow->readDatagrams(), asio::use_future);
    ASSERT_EQ(next.wait_for(testing::labGuard), std::future_status::ready);
    EXPECT_EQ(readError(next.get()), std::make_error_code(std::errc::connection_reset));
    flow->closeWithError();
    pool.join();
}

// Leaves this (single-threaded) process exactly `kept`, permitted and effective.
bool keepOnly(std::initializer_list<cap_value_t> kept) {
    cap_t caps = cap_init();
    if (caps == nullptr)
        return false;
    const std::vector<cap_value_t> values(kept);
    const int count = static_cast<int>(values.size());
    const bool ok = cap_set_flag(caps, CAP_PERMITTED, count, values.data(), CAP_SET) == 0 &&
                    cap_set_flag(caps, CAP_EFFECTIVE, count, values.data(), CAP_SET) == 0 &&
                    cap_set_proc(caps) == 0;
    cap_free(caps);
    return ok;
}

// What a capture in a process without CAP_BPF did.
struct Fallback {
    int failedStep = 0;
    bool procfs = false;
    bool attributed = false;
    std::uint32_t pid = 0;
    bool carried = false;
    char failure[128] = {};
};

Fallback captureWithoutCapBpf() {
    Fallback result;
    NetworkLab lab;
    // Made in the destination's namespace, which takes CAP_SYS_ADMIN to enter.
    EchoServer server(lab, NetworkLab::destination4);
    // What a root-run extension keeps, less CAP_BPF (CAP_SYS_ADMIN, which would stand in for it,
    // is not among them).
    if (!keepOnly({CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE, CAP_PERFMON, CAP_SYS_PTRACE,
                   CAP_DAC_READ_SEARCH})) {
        result.failedStep = 1;
        return result;
    }
    asio::thread_pool pool(2);
    std::promise<std::optional<Bytes>> offered;
    std::atomic<bool> once{false};
    auto source = CaptureSource::create(pool.get_executor(), [&](auto flow) {
        if (!once.exchange(true))
            offered.set_value(flow->sourceAuditToken());
        return false;  // carried directly
    });
    source->apply(everyOutboundFlow());
    result.procfs = source->attributionMode() == Mode::procfs;
    result.carried = exchangeTCP(server, "fallback") == "echo:fallback";
    auto token = offered.get_future();
    if (token.wait_for(testing::labGuard) == std::future_status::ready) {
        const auto bytes = token.get();
        result.attributed = bytes.has_value();
        if (bytes)
            result.pid = pidOf(*bytes);
    }
    source->stop();
    pool.join();
    return result;
}

TEST(KernelCaptureFallback, WithoutCapBpfProcAttributesAndTheCaptureSaysSo) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "capture needs root";
    ASSERT_TRUE(testing::networkIsolated());
    Pipe report = makePipe();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        report.read.close();
        Fallback result;
        try {
            result = captureWithoutCapBpf();
        } catch (const std::exception& error) {
            result.failedStep = 2;
            std::strncpy(result.failure, error.what(), sizeof result.failure - 1);
        }
        const bool whole = ::write(report.write.get(), &result, sizeof result) ==
                           static_cast<ssize_t>(sizeof result);
        ::_exit(whole ? 0 : 1);
    }
    report.write.close();
    Fallback result;
    const ssize_t got = ::read(report.read.get(), &result, sizeof result);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
    ASSERT_EQ(result.failedStep, 0) << result.failure;
    EXPECT_TRUE(result.procfs) << "the mode says /proc";
    ASSERT_TRUE(result.attributed) << "the flow was attributed from /proc";
    EXPECT_EQ(result.pid, static_cast<std::uint32_t>(child));
    EXPECT_TRUE(result.carried);
}

}  // namespace
}  // namespace kestrova::capture
