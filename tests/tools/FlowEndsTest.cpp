// How flows end, end to end: applications on real loopback sockets hand their flows to the
// installed extension running as its own process, which carries them to the reference engine,
// which relays them to loopback servers of the test. One table of scenarios, each in a capture
// session of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/CaptureIdentity.hpp"
#include "lifecycle/ProviderConfiguration.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/netext/FlowHandoff.hpp"
#include "platform/netext/Records.hpp"
#include "platform/preferences/FilePreferences.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "tests/platform/ExtensionProcessSupport.hpp"
#include "tests/platform/NetextTestSupport.hpp"
#include "tests/provider/ReferenceEngine.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/Pattern.hpp"
#include "tests/support/SigningMaterial.hpp"

namespace kestrova::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using Tcp = asio::ip::tcp;
using netext::FlowHandoff::Request;
using netext::FlowHandoff::Transport;
using netext::FlowHandoff::Verdict;

constexpr auto guard = std::chrono::seconds(30);  // a wait that ends at its event, or hangs

void check(bool ok, const char* what) {
    if (!ok)
        throw std::system_error(errno, std::generic_category(), what);
}

// Every blocking call on the application's sockets gives up after the guard.
void bounded(int fd) {
    const timeval limit{guard.count(), 0};
    check(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0, "SO_RCVTIMEO");
    check(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0, "SO_SNDTIMEO");
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

std::uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
    return ntohs(address.sin_port);
}

void sendAll(int fd, ByteView data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        check(n > 0, "send");
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

// What a receive ends in: the bytes before it, and 0 for the end of the stream or -errno.
struct Ending {
    Bytes bytes;
    ssize_t last = 0;
};

Ending receiveToTheEnd(int fd, std::size_t atMost = SIZE_MAX) {
    Ending out;
    std::vector<std::uint8_t> buffer(65'536);
    while (out.bytes.size() < atMost) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            out.last = n < 0 ? -errno : 0;
            return out;
        }
        out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
}

// ------------------------------------------------------------------------------ destinations

// Loopback TCP servers on a thread of their own. Each listener serves its connections one way
// and reports every connection's end.
class Destinations {
  public:
    // What a server does with one connection; gives what it received before the connection ended.
    using Serve = std::function<awaitable<Bytes>(Tcp::socket&)>;

    struct Served {
        Bytes received;
        bool broken = false;  // the connection failed instead of ending
    };

    Destinations() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Destinations() {
        asio::post(io_, [this] {
            for (auto& acceptor : acceptors_) {
                error_code ignored;
                acceptor->close(ignored);
            }
            work_.reset();
            io_.stop();
        });
        thread_.join();
    }
    Destinations(const Destinations&) = delete;
    Destinations& operator=(const Destinations&) = delete;

    // A listener on 127.0.0.1 serving every connection with `serve`; its port.
    std::uint16_t listen(Serve serve) {
        std::promise<std::uint16_t> bound;
        asio::post(io_, [&] {
            auto& acceptor = acceptors_.emplace_back(std::make_unique<Tcp::acceptor>(
                io_, Tcp::endpoint(asio::ip::address_v4::loopback(), 0)));
            asio::co_spawn(io_, acceptLoop(acceptor.get(), std::move(serve)), asio::detached);
            bound.set_value(acceptor->local_endpoint().port());
        });
        return bound.get_future().get();
    }

    // Waits until `count` connections in all have been accepted.
    bool awaitAccepted(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, guard, [&] { return accepted_ >= count; });
    }

    // Waits until `count` connections in all have ended; what the last of them received.
    std::optional<Served> awaitEnded(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, guard, [&] { return served_.size() >= count; }))
            return std::nullopt;
        return served_[count - 1];
    }
    std::size_t ended() {
        std::lock_guard lock(mutex_);
        return served_.size();
    }

  private:
    awaitable<void> acceptLoop(Tcp::acceptor* acceptor, Serve serve) {
        for (;;) {
            error_code error;
            auto socket =
                co_await acceptor->async_accept(asio::redirect_error(use_awaitable, error));
            if (error)
                co_return;
            asio::co_spawn(io_, connection(std::move(socket), serve), asio::detached);
        }
    }

    awaitable<void> connection(Tcp::socket socket, Serve serve) {
        {
            std::lock_guard lock(mutex_);
            ++accepted_;
            changed_.notify_all();
        }
        Served served;
        try {
            served.received = co_await serve(socket);
        } catch (const boost::system::system_error&) {
            served.broken = true;
        }
        std::lock_guard lock(mutex_);
        served_.push_back(std::move(served));
        changed_.notify_all();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::unique_ptr<Tcp::acceptor>> acceptors_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t accepted_ = 0;
    std::vector<Served> served_;
    std::thread thread_;
};

// Everything until the peer's end; a broken connection throws.
awaitable<Bytes> readToTheEnd(Tcp::socket& socket) {
    Bytes received;
    std::vector<std::uint8_t> chunk(65'536);
    for (;;) {
        error_code error;
        const std::size_t n = co_await socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(use_awaitable, error));
        if (error == asio::error::eof)
            co_return received;
        if (error)
            throw boost::system::system_error(error);
        received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
}

// Answers the client's end: what a server does for a request ended by the end of its stream.
Destinations::Serve answerTheEnd(Bytes answer) {
    return [answer](Tcp::socket& socket) -> awaitable<Bytes> {
        Bytes received = co_await readToTheEnd(socket);
        co_await asio::async_write(socket, asio::buffer(answer), use_awaitable);
        co_return received;
    };
}

// Says its piece and ends its side first, then listens to the end.
Destinations::Serve greetAndEnd(Bytes greeting) {
    return [greeting](Tcp::socket& socket) -> awaitable<Bytes> {
        co_await asio::async_write(socket, asio::buffer(greeting), use_awaitable);
        socket.shutdown(Tcp::socket::shutdown_send);
        co_return co_await readToTheEnd(socket);
    };
}

// Never sends: reads to the client's end and closes.
awaitable<Bytes> listenToTheEnd(Tcp::socket& socket) {
    co_return co_await readToTheEnd(socket);
}

awaitable<Bytes> closeAtOnce(Tcp::socket& socket) {
    socket.close();
    co_return Bytes{};
}

// Sends until the connection fails: a download that never ends by itself.
awaitable<Bytes> sendForEver(Tcp::socket& socket) {
    const Bytes chunk = pattern(65'536, 3);
    for (;;)
        co_await asio::async_write(socket, asio::buffer(chunk), use_awaitable);
}

// Takes the connection and reads nothing until it fails (an ordinary end could not reach it past
// the bytes it does not take): an upload that stalls.
awaitable<Bytes> neverRead(Tcp::socket& socket) {
    co_await socket.async_wait(Tcp::socket::wait_error, use_awaitable);
    co_return Bytes{};
}

// ------------------------------------------------------------------------------ the session

// How the session ends while a flow is in the middle of its transfer.
enum class Teardown { quiesce, stop, engineKilled, controlLost };

class FlowEndsTest : public ::testing::Test {
  public:
    void SetUp() override {
        KESTROVA_REQUIRE_PRIVATE_INSTALLATION();
        const auto error = SystemExtension::installExtension(
            KESTROVA_TEST_EXTENSION, CaptureIdentity::provider, signingCertificate().team);
        ASSERT_FALSE(error) << error.message();
        engine_.emplace();
        parameters_ = engine_->parameters();
        // Its line per flow would fill the pipe nobody here reads, and stall it.
        engine_->process().closeOutput();
        auto protocol = ProviderConfiguration::providerProtocol(parameters_, Uuid::random());
        manager_ = std::dynamic_pointer_cast<FileProxyManager>(preferences_.make());
        manager_->setProtocolConfiguration(ProtocolConfiguration(protocol));
        manager_->setLocalizedDescription(std::string(ProviderConfiguration::localizedDescription));
        manager_->setEnabled(true);
        runOn(io_, manager_->saveToPreferences());
        manager_->connection().startVPNTunnel();
        ASSERT_TRUE(awaitStatus(io_, manager_, VPNStatus::connected));
        const auto process = connectionOf(manager_).extensionProcess();
        ASSERT_TRUE(process);
        extension_ = process->pid;
        control_ = netext::PreferencesFiles::open().socketPath(extension_);
        const auto count = descriptors();
        ASSERT_TRUE(count);
        baseline_ = *count;

        UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = loopback(0);
        check(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                  0,
              "bind");
        check(::listen(listener.get(), 16) == 0, "listen");
        applications_ = std::move(listener);
    }

    void TearDown() override {
        if (manager_) {
            manager_->connection().stopVPNTunnel();
            awaitEnded(io_, manager_);
        }
        expectNoExtensionLeft(io_, {manager_});
    }

    // The application's end of a TCP flow to the destination at `port`, once the extension has
    // taken the flow: a loopback TCP connection whose accepted end was handed to the extension.
    // Flows are left to the sender until the engine has switched interception on.
    UniqueFd application(std::uint16_t port) {
        UniqueFd app(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto address = loopback(portOf(applications_.get()));
        check(
            ::connect(app.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
            "connect");
        bounded(app.get());
        const UniqueFd handed(::accept4(applications_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        check(handed.valid(), "accept");
        const Request request{Transport::tcp, {"127.0.0.1", std::to_string(port)}, {}};
        const bool taken = eventually(io_, [&] {
            const auto handoff =
                netext::FlowHandoff::handOff(control_, extension_, handed.get(), request, guard);
            return handoff && handoff->verdict == Verdict::taken;
        });
        if (!taken)
            throw std::runtime_error("the extension never took the flow");
        return app;
    }

    // A UDP flow to the destination at `port` whose application socket is one end of a datagram
    // socket pair; the flow lives as long as its lifetime connection.
    struct DatagramApplication {
        UniqueFd socket;
        UniqueFd lifetime;
    };
    DatagramApplication datagramApplication(std::uint16_t port) {
        int ends[2];
        check(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
        DatagramApplication app{UniqueFd(ends[0]), {}};
        const UniqueFd handed(ends[1]);
        bounded(app.socket.get());
        const Request request{
            Transport::udp, {"127.0.0.1", std::to_string(port)}, {"127.0.0.1", "5353"}};
        const bool taken = eventually(io_, [&] {
            auto handoff =
                netext::FlowHandoff::handOff(control_, extension_, handed.get(), request, guard);
            if (!handoff || handoff->verdict != Verdict::taken)
                return false;
            app.lifetime = std::move(handoff->lifetime);
            return true;
        });
        if (!taken)
            throw std::runtime_error("the extension never took the flow");
        return app;
    }

    std::optional<std::size_t> descriptors() const {
        std::error_code error;
        fs::directory_iterator entries("/proc/" + std::to_string(extension_) + "/fd", error);
        if (error)
            return std::nullopt;
        return static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
    }

    // Every flow has let go of its descriptors in the extension.
    ::testing::AssertionResult descriptorsBackAtBaseline() {
        if (eventually(io_, [&] {
                const auto count = descriptors();
                return count && *count <= baseline_;
            })) {
            return ::testing::AssertionSuccess();
        }
        const auto count = descriptors();
        if (!count)
            return ::testing::AssertionFailure() << "the extension is gone";
        return ::testing::AssertionFailure()
               << *count << " descriptors, " << baseline_ << " at the start";
    }

    void tearDown(Teardown how) {
        switch (how) {
            case Teardown::quiesce: {
                const std::string request =
                    R"({"protocolVersion":1,"operation":"quiesce","session":")" +
                    parameters_.session.lowercase() + R"(","capability":")" +
                    parameters_.capability + R"("})";
                std::promise<std::optional<Bytes>> reply;
                auto answered = reply.get_future();
                std::atomic<bool> once{false};
                manager_->connection().sendProviderMessage(
                    bytesOf(request), [&](std::optional<Bytes> bytes) {
                        if (!once.exchange(true))
                            reply.set_value(std::move(bytes));
                    });
                ASSERT_EQ(answered.wait_for(guard), std::future_status::ready);
                EXPECT_TRUE(answered.get());
                break;
            }
            case Teardown::stop:
                manager_->connection().stopVPNTunnel();
                break;
            case Teardown::engineKilled: {
                // Killed, it cannot remove its session folder itself.
                const fs::path folder = fs::path(engine_->process().socket()).parent_path();
                ::kill(engine_->pid(), SIGKILL);
                engine_.reset();
                fs::remove_all(folder);
                break;
            }
            case Teardown::controlLost:
                ::kill(engine_->pid(), SIGUSR1);
                break;
        }
    }

    Destinations destinations;

  private:
    StateHome home_;
    asio::io_context io_;
    FilePreferences preferences_;
    std::optional<ReferenceEngine> engine_;
    StartParameters parameters_;
    std::shared_ptr<FileProxyManager> manager_;
    pid_t extension_ = 0;
    fs::path control_;
    std::size_t baseline_ = 0;
    UniqueFd applications_;
};

// ------------------------------------------------------------------------------ scenarios

struct Scenario {
    std::string name;
    std::function<void(FlowEndsTest&)> run;
};

void PrintTo(const Scenario& c, std::ostream* out) {
    *out << c.name;
}

const Bytes request = bytesOf("GET / HTTP/1.0\r\n\r\n");

void requestThenHalfClose(FlowEndsTest& t) {
    const Bytes answer = pattern(300'000, 4);
    const auto app = t.application(t.destinations.listen(answerTheEnd(answer)));
    sendAll(app.get(), request);
    check(::shutdown(app.get(), SHUT_WR) == 0, "shutdown");
    // The answer comes as soon as the destination has seen the end, and then the flow's end.
    const Ending back = receiveToTheEnd(app.get());
    EXPECT_EQ(back.last, 0);
    EXPECT_TRUE(back.bytes == answer) << back.bytes.size() << " bytes";
    const auto served = t.destinations.awaitEnded(1);
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->broken);
    EXPECT_EQ(served->received, request);
    EXPECT_TRUE(t.descriptorsBackAtBaseline());
}

void destinationHalfClosesFirst(FlowEndsTest& t) {
    const Bytes greeting = bytesOf("220 ready, and done talking\r\n");
    const auto app = t.application(t.destinations.listen(greetAndEnd(greeting)));
    const Ending greeted = receiveToTheEnd(app.get());
    EXPECT_EQ(greeted.last, 0);
    EXPECT_EQ(greeted.bytes, greeting);
    // The application may still send, and its end still reaches the destination.
    const Bytes late = pattern(200'000, 5);
    sendAll(app.get(), late);
    check(::shutdown(app.get(), SHUT_WR) == 0, "shutdown");
    const auto served = t.destinations.awaitEnded(1);
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->broken);
    EXPECT_TRUE(served->received == late);
    EXPECT_TRUE(t.descriptorsBackAtBaseline());
}

void bothClose(FlowEndsTest& t) {
    auto app = t.application(t.destinations.listen(listenToTheEnd));
    sendAll(app.get(), request);
    app.close();
    const auto served = t.destinations.awaitEnded(1);
    ASSERT_TRUE(served);
    EXPECT_FALSE(served->broken);
    EXPECT_EQ(served->received, request);
    EXPECT_TRUE(t.descriptorsBackAtBaseline());
}

void applicationClosesWithUnreadData(FlowEndsTest& t) {
    auto app = t.application(t.destinations.listen(sendForEver));
    const Ending some = receiveToTheEnd(app.get(), 1);
    ASSERT_FALSE(some.bytes.empty());
    // Echoed bytes wait unread: the close resets the application's connection, which ends the
    // flow and, through the engine, its destination's connection.
    app.close();
    ASSERT_TRUE(t.destinations.awaitEnded(1));
    EXPECT_TRUE(t.descriptorsBackAtBaseline());
}

// Applications that connect to a server which never sends, and close: every flow ends once the
// server has seen its end, and none of them holds a place in the extension any more.
void manyIdleFlowsAllEnd(FlowEndsTest& t) {
    constexpr std::size_t flows = 600;
    constexpr std::size_t wave = 100;  // well inside the session's limit
    const auto port = t.destinations.listen(listenToTheEnd);
    for (std::size_t i = 0; i < flows; ++i) {
        t.application(port);  // and closed at once
        if ((i + 1) % wave == 0) {
            ASSERT_TRUE(t.destinations.awaitEnded(i + 1)) << t.destinations.ended() << " ended";
        }
    }
    EXPECT_TRUE(t.descriptorsBackAtBaseline());
    // The next flow is taken and carried.
    const Bytes answer = bytesOf("still here");
    const auto app = t.application(t.destinations.listen(answerTheEnd(answer)));
    check(::shutdown(app.get(), SHUT_WR) == 0, "shutdown");
    EXPECT_EQ(receiveToTheEnd(app.get()).bytes, answer);
}

// A torn-down flow fails at the application: its next receive gives ECONNRESET, whatever it was
// doing, and never the end of the stream that a complete transfer would give.
void tornDown(FlowEndsTest& t, Teardown how, bool download) {
    const auto app = t.application(t.destinations.listen(download ? sendForEver : neverRead));
    if (download) {
        ASSERT_FALSE(receiveToTheEnd(app.get(), 1).bytes.empty());
    } else {
        // Once the flow reaches its destination: everything the path takes in, until it takes
        // no more.
        ASSERT_TRUE(t.destinations.awaitAccepted(1));
        const Bytes chunk = pattern(65'536, 6);
        std::size_t sent = 0;
        for (;;) {
            const ssize_t n =
                ::send(app.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        ASSERT_GT(sent, 0u);
    }
    t.tearDown(how);
    const Ending end = receiveToTheEnd(app.get());
    EXPECT_EQ(end.last, -ECONNRESET) << "after " << end.bytes.size() << " more bytes";
    // And no flow outlives it: the destination's connection ends too.
    EXPECT_TRUE(t.destinations.awaitEnded(1));
    if (how == Teardown::quiesce) {
        EXPECT_TRUE(t.descriptorsBackAtBaseline());
    }
}

void refusedDestination(FlowEndsTest& t) {
    std::uint16_t closed = 0;
    {
        asio::io_context io;
        Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed = acceptor.local_endpoint().port();
    }
    auto refused = t.application(closed);
    EXPECT_EQ(receiveToTheEnd(refused.get()).last, -ECONNRESET);
    // A destination that accepts and then closes at once is a clean end; the flow lasts until the
    // application is done too.
    auto accepted = t.application(t.destinations.listen(closeAtOnce));
    EXPECT_EQ(receiveToTheEnd(accepted.get()).last, 0);
    refused.close();
    accepted.close();
    EXPECT_TRUE(t.descriptorsBackAtBaseline());
}

// The engine relays a UDP flow's datagrams from a socket connected to the destination: a datagram
// that a stranger sends to that socket never reaches the application as if from its peer.
void strangersDatagramNeverArrives(FlowEndsTest& t) {
    const auto udp = [](std::uint16_t port) {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const auto address = loopback(port);
        check(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
              "bind");
        bounded(fd.get());
        return fd;
    };
    const auto server = udp(0);
    const auto stranger = udp(0);
    auto app = t.datagramApplication(portOf(server.get()));
    for (const std::string text : {"one", "two", "three"}) {
        SCOPED_TRACE(text);
        check(::send(app.socket.get(), text.data(), text.size(), 0) ==
                  static_cast<ssize_t>(text.size()),
              "send");
        std::array<char, 64> datagram{};
        sockaddr_in relay{};
        socklen_t length = sizeof relay;
        const ssize_t n = ::recvfrom(server.get(), datagram.data(), datagram.size(), 0,
                                     reinterpret_cast<sockaddr*>(&relay), &length);
        ASSERT_EQ(std::string(datagram.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                  text);
        EXPECT_EQ(ntohl(relay.sin_addr.s_addr), INADDR_LOOPBACK);
        // Ahead of the answer: were it let through, the application would read it first.
        const std::string intruder = "intruder";
        check(::sendto(stranger.get(), intruder.data(), intruder.size(), 0,
                       reinterpret_cast<const sockaddr*>(&relay),
                       length) == static_cast<ssize_t>(intruder.size()),
              "sendto");
        check(::sendto(server.get(), datagram.data(), static_cast<std::size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&relay), length) == n,
              "sendto");
        const ssize_t back = ::recv(app.socket.get(), datagram.data(), datagram.size(), 0);
        EXPECT_EQ(
            std::string(datagram.data(), static_cast<std::size_t>(std::max<ssize_t>(back, 0))),
            text);
    }
    app.lifetime.close();
    EXPECT_TRUE(t.descriptorsBackAtBaseline());
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> all{
        {"RequestThenHalfClose", requestThenHalfClose},
        {"DestinationHalfClosesFirst", destinationHalfClosesFirst},
        {"BothClose", bothClose},
        {"ApplicationClosesWithUnreadData", applicationClosesWithUnreadData},
        {"SixHundredIdleFlowsAllEnd", manyIdleFlowsAllEnd},
        {"RefusedDestinationIsAReset", refusedDestination},
        {"StrangersDatagramNeverArrives", strangersDatagramNeverArrives},
    };
    const std::pair<Teardown, const char*> teardowns[] = {
        {Teardown::quiesce, "Quiesce"},
        {Teardown::stop, "Stop"},
        {Teardown::engineKilled, "EngineKilled"},
        {Teardown::controlLost, "ControlLost"},
    };
    for (const auto& [how, name] : teardowns) {
        for (const bool download : {true, false}) {
            all.push_back({std::string(name) + (download ? "DuringADownload" : "DuringAnUpload"),
                           [how = how, download](FlowEndsTest& t) { tornDown(t, how, download); }});
        }
    }
    return all;
}

class FlowEndsScenario : public FlowEndsTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(FlowEndsScenario, EndsAsTheApplicationExpects) {
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FlowEndsScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrova::testing
