// Capture of this machine's own flows, beside the same work without it, in one run: one TCP
// flow's throughput and new connections per second, to a destination beyond a veth link, four ways:
//   direct       no capture at all;
//   socat        through a socat relay on loopback, what a user might run instead;
//   left         captured, and left by the provider: carried by the platform's direct path;
//   engine       captured, and carried by a real session: the extension, the reference engine.
// Runs as root in network and mount namespaces of its own (nothing touches the machine's network).
//   bench-capture [--megabytes N] [--connections N] [--rounds N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "bench/BenchProcesses.hpp"
#include "platform/Spawn.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/capture/CaptureSource.hpp"
#include "platform/capture/CaptureTable.hpp"
#include "platform/capture/TransparentSockets.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/LabServers.hpp"
#include "tests/support/NetworkLab.hpp"
#include "tests/support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrova::UniqueFd;
using kestrova::testing::clientSocket;
using kestrova::testing::connectTo;
using kestrova::testing::LabEndpoint;
using kestrova::testing::labEndpoint;
using kestrova::testing::NetworkLab;

struct Settings {
    std::size_t megabytes = 256;
    int connections = 1000;
    int rounds = 3;
};

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// A server in the destination network: a connection that sends "s" is a sink, which answers
// with one byte once it has read the sender's end; any other first byte is echoed and the
// connection closed: the round trip of a new connection.
class Destination {
  public:
    explicit Destination(const NetworkLab& lab) {
        listener_ = lab.destinationSocket(AF_INET, SOCK_STREAM);
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto where = labEndpoint(NetworkLab::destination4, 0);
        if (::bind(listener_.get(), where.data(), static_cast<socklen_t>(where.size())) != 0 ||
            ::listen(listener_.get(), 1024) != 0) {
            throw std::runtime_error("destination listener");
        }
        port_ = kestrova::capture::localAddress(listener_.get())->port();
        thread_ = std::thread([this] { serve(); });
    }
    ~Destination() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    void serve() {
        while (!stopping_) {
            pollfd one{listener_.get(), POLLIN, 0};
            if (::poll(&one, 1, 1000) != 1)
                continue;
            const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::thread([fd] {
                UniqueFd connection(fd);
                char first = 0;
                if (::recv(fd, &first, 1, MSG_WAITALL) != 1)
                    return;
                if (first == 's') {
                    std::vector<char> buffer(1 << 16);
                    while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
                    }
                }
                ::send(fd, &first, 1, MSG_NOSIGNAL);
            }).detach();
        }
    }

    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Sends `bytes` on one connection and waits for the destination's word that it read them all.
double throughput(const LabEndpoint& target, std::size_t bytes) {
    const auto client = clientSocket(AF_INET, SOCK_STREAM);
    if (!connectTo(client.get(), target))
        throw std::runtime_error("connect");
    std::vector<char> chunk(1 << 16, 'x');
    chunk[0] = 's';
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n =
            ::send(client.get(), chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send");
        sent += static_cast<std::size_t>(n);
        chunk[0] = 'x';
    }
    ::shutdown(client.get(), SHUT_WR);
    char done = 0;
    if (::recv(client.get(), &done, 1, MSG_WAITALL) != 1)
        throw std::runtime_error("no word from the sink");
    return static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - start);
}

// New connections, one after another, each with a one-byte round trip.
double connectionsPerSecond(const LabEndpoint& target, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const auto client = clientSocket(AF_INET, SOCK_STREAM);
        char byte = 'c';
        if (!connectTo(client.get(), target) || ::send(client.get(), &byte, 1, MSG_NOSIGNAL) != 1 ||
            ::recv(client.get(), &byte, 1, MSG_WAITALL) != 1) {
            throw std::runtime_error("connection round trip");
        }
    }
    return count / seconds(Clock::now() - start);
}

// Waits until something listens on 127.0.0.1:port.
void awaitListener(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        const auto probe = clientSocket(AF_INET, SOCK_STREAM);
        if (connectTo(probe.get(), labEndpoint("127.0.0.1", port)))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // nothing announces it
    }
    throw std::runtime_error("the relay did not start");
}

struct Figures {
    std::vector<double> megabytesPerSecond;
    std::vector<double> connectionsPerSecond;
};

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (option == "--megabytes" && value > 0) {
            settings.megabytes = static_cast<std::size_t>(value);
        } else if (option == "--connections" && value > 0) {
            settings.connections = static_cast<int>(value);
        } else if (option == "--rounds" && value > 0) {
            settings.rounds = static_cast<int>(value);
        } else {
            std::fprintf(stderr,
                         "usage: bench-capture [--megabytes N] [--connections N] [--rounds N]\n");
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (!kestrova::testing::isolateTestProcess()) {
        std::printf("bench-capture: skipped (needs root, for namespaces of its own)\n");
        return 0;
    }
    try {
        NetworkLab lab;
        Destination destination(lab);
        const auto target = labEndpoint(NetworkLab::destination4, destination.port());
        const std::size_t bytes = settings.megabytes << 20;
        std::map<std::string, Figures> figures;
        const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
        kestrova::testing::TempDir state;
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);

        int pass = 0;
        auto measure = [&](const std::string& way, const LabEndpoint& to) {
            std::fprintf(stderr, "round %d: %s\n", pass + 1, way.c_str());
            figures[way].megabytesPerSecond.push_back(throughput(to, bytes));
            figures[way].connectionsPerSecond.push_back(
                connectionsPerSecond(to, settings.connections));
        };

        for (pass = 0; pass < settings.rounds; ++pass) {
            measure("direct", target);
            {
                const std::uint16_t port = 18000 + static_cast<std::uint16_t>(pass);
                kestrova::SpawnRequest socat;
                socat.program = kestrova::bench::toolPath("socat");
                socat.arguments = {
                    "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                    "TCP:" + std::string(NetworkLab::destination4) + ":" +
                        std::to_string(destination.port())};
                socat.output = socat.error = kestrova::SpawnRequest::Stream::null();
                kestrova::bench::Child relay(socat);
                awaitListener(port);
                measure("socat", labEndpoint("127.0.0.1", port));
            }
            {
                boost::asio::thread_pool pool(4);
                auto source = kestrova::capture::CaptureSource::create(pool.get_executor(),
                                                                       [](auto) { return false; });
                kestrova::NetworkRule rule;
                rule.direction = kestrova::TrafficDirection::outbound;
                source->apply(kestrova::TransparentProxyNetworkSettings{"127.0.0.1", {rule}});
                measure("left", target);
                source->stop();
                pool.join();
            }
            {
                kestrova::bench::EngineSession session(bin, {"--allow-any-destination"});
                if (!kestrova::capture::captureTablePresent())
                    throw std::runtime_error("the session did not start capturing");
                measure("engine", target);
            }
        }

        std::printf("bench-capture: %zu MiB per flow, %d connections, %d rounds (medians)\n",
                    settings.megabytes, settings.connections, settings.rounds);
        std::printf("%-8s %12s %10s %14s %10s\n", "way", "MB/s", "/direct", "connections/s",
                    "/direct");
        const double directRate = kestrova::bench::median(figures["direct"].megabytesPerSecond);
        const double directConnections =
            kestrova::bench::median(figures["direct"].connectionsPerSecond);
        for (const char* way : {"direct", "socat", "left", "engine"}) {
            const double rate = kestrova::bench::median(figures[way].megabytesPerSecond);
            const double connections = kestrova::bench::median(figures[way].connectionsPerSecond);
            std::printf("%-8s %12.1f %10.2f %14.0f %10.2f\n", way, rate, rate / directRate,
                        connections, connections / directConnections);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-capture: %s\n", error.what());
        return 1;
    }
    return 0;
}
