// A captured flow end to end beside socat, in one run: an application's socket handed to the
// running extension, carried through the reference engine to a loopback server, against the same
// application work through `socat -b 8192 UNIX-LISTEN:…,fork TCP:…` (what a user would run
// instead; 8 KiB is the channel's raw receive). Rounds alternate the two. Measured:
//   outbound, inbound, both ways   MB/s of one flow (--megabytes per flow)
//   first byte                      a new flow's first echoed byte, --flows one after another,
//                                   and in batches of 64 at once (socat forks a child per flow)
//   round trip                      64 bytes there and back on an open flow (also a plain socket
//                                   pair with an echoing thread)
//   memory                          the extension's resident memory per idle flow, and after 512
//                                   flows that moved data have ended, against its start
// Runs as root in network and mount namespaces of its own: every address is loopback.
//   bench-e2e [--megabytes N] [--flows N] [--rounds N] [--idle N]
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchProcesses.hpp"
#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/netext/FlowHandoff.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/soak/ProcessFigures.hpp"

namespace {

namespace fs = std::filesystem;
using kestrova::retryOnInterrupt;
using Clock = std::chrono::steady_clock;
using kestrova::UniqueFd;
namespace handoff = kestrova::netext::FlowHandoff;

struct Settings {
    std::size_t megabytes = 256;
    int flows = 2000;
    int rounds = 5;
    int idle = 256;
};

constexpr std::size_t parallel = 64;
constexpr std::size_t smallMessage = 64;
constexpr int roundTrips = 5000;
constexpr std::size_t burstFlows = 512;
constexpr std::size_t burstBytes = 1 << 20;
constexpr auto guard = std::chrono::seconds(30);

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Every wait of the application's sockets ends after the guard: a stuck path fails the bench.
void guarded(int fd) {
    const timeval limit{std::chrono::seconds(guard).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        check(n > 0, "send");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void receiveAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        check(n > 0, "receive");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Bytes until the end of the stream.
std::size_t drain(int fd) {
    std::vector<char> buffer(1 << 16);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        check(n >= 0, "receive");
        if (n == 0)
            return total;
        total += static_cast<std::size_t>(n);
    }
}

// The loopback server every flow goes to. A connection's first byte names what it wants:
//   's'  a sink: it reads to the end, then answers one byte;
//   'i'  a source: 8 bytes of count (big-endian), then that many bytes and the end;
//   'e'  an echo of everything (that byte too) until the end.
class Destination {
  public:
    Destination() {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                  ::listen(listener_.get(), 4096) == 0,
              "destination listener");
        socklen_t length = sizeof where;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Destination() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    void serve() {
        for (;;) {
            const int fd = retryOnInterrupt(
                [&] { return ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC); });
            if (fd < 0) {
                if (errno == ECONNABORTED || errno == EMFILE)
                    continue;
                return;  // shut down
            }
            std::thread([fd] { answer(UniqueFd(fd)); }).detach();
        }
    }

    static void answer(UniqueFd connection) {
        const int fd = connection.get();
        guarded(fd);
        char mode = 0;
        if (::recv(fd, &mode, 1, MSG_WAITALL) != 1)
            return;
        std::vector<char> buffer(1 << 16, 'd');
        if (mode == 's') {
            while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
            }
            ::send(fd, &mode, 1, MSG_NOSIGNAL);
        } else if (mode == 'i') {
            unsigned char count[8];
            if (::recv(fd, count, sizeof count, MSG_WAITALL) != sizeof count)
                return;
            std::uint64_t left = 0;
            for (unsigned char byte : count)
                left = (left << 8) | byte;
            while (left > 0) {
                const ssize_t n = ::send(
                    fd, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                left -= static_cast<std::uint64_t>(n);
            }
        } else if (mode == 'e') {
            ssize_t n = 1;
            buffer[0] = mode;
            do {
                if (::send(fd, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                    return;
                n = ::recv(fd, buffer.data(), buffer.size(), 0);
            } while (n > 0);
        }
    }

    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A way from an application's socket to the destination.
using Path = std::function<UniqueFd()>;

Path throughExtension(const kestrova::bench::EngineSession& session, std::uint16_t port) {
    return [&session, port] {
        int pair[2];
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
        UniqueFd application(pair[0]);
        UniqueFd handed(pair[1]);
        handoff::Request request;
        request.transport = handoff::Transport::tcp;
        request.remote = kestrova::HostEndpoint{"127.0.0.1", std::to_string(port)};
        const auto answer =
            handoff::handOff(session.extensionSocket(), session.extensionPid(), handed.get(),
                             request, std::chrono::milliseconds(10'000));
        if (!answer || answer->verdict != handoff::Verdict::taken)
            throw std::runtime_error("the extension did not take the flow");
        guarded(application.get());
        return application;
    };
}

Path throughUnixSocket(fs::path socket) {
    return [socket] {
        UniqueFd application(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::strncpy(where.sun_path, socket.c_str(), sizeof where.sun_path - 1);
        check(::connect(application.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) == 0,
              "connect");
        guarded(application.get());
        return application;
    };
}

double outbound(const Path& path, std::size_t bytes) {
    const auto start = Clock::now();
    const UniqueFd flow = path();
    std::vector<char> chunk(1 << 16, 'o');
    chunk[0] = 's';
    for (std::size_t sent = 0; sent < bytes;) {
        const std::size_t size = std::min(chunk.size(), bytes - sent);
        sendAll(flow.get(), chunk.data(), size);
        sent += size;
        chunk[0] = 'o';
    }
    ::shutdown(flow.get(), SHUT_WR);
    char done = 0;
    receiveAll(flow.get(), &done, 1);
    return static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - start);
}

double inbound(const Path& path, std::size_t bytes) {
    const auto start = Clock::now();
    const UniqueFd flow = path();
    char request[9] = {'i'};
    for (int i = 0; i < 8; ++i)
        request[1 + i] = static_cast<char>(static_cast<std::uint64_t>(bytes) >> (56 - 8 * i));
    sendAll(flow.get(), request, sizeof request);
    if (drain(flow.get()) != bytes)
        throw std::runtime_error("inbound: bytes missing");
    return static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - start);
}

double bothWays(const Path& path, std::size_t bytes) {
    const auto start = Clock::now();
    const UniqueFd flow = path();
    std::thread writer([&] {
        std::vector<char> chunk(1 << 16, 'b');
        chunk[0] = 'e';
        for (std::size_t sent = 0; sent < bytes;) {
            const std::size_t size = std::min(chunk.size(), bytes - sent);
            sendAll(flow.get(), chunk.data(), size);
            sent += size;
        }
        ::shutdown(flow.get(), SHUT_WR);
    });
    const std::size_t echoed = drain(flow.get());
    writer.join();
    if (echoed != bytes)
        throw std::runtime_error("both ways: bytes missing");
    // Each byte went both ways.
    return 2.0 * static_cast<double>(bytes) / 1e6 / seconds(Clock::now() - start);
}

// A new flow until its first byte came back.
void firstByte(const Path& path) {
    const UniqueFd flow = path();
    char byte = 'e';
    sendAll(flow.get(), &byte, 1);
    receiveAll(flow.get(), &byte, 1);
}

// Milliseconds per flow, one after another.
double firstByteSequential(const Path& path, int flows) {
    const auto start = Clock::now();
    for (int i = 0; i < flows; ++i)
        firstByte(path);
    return 1e3 * seconds(Clock::now() - start) / flows;
}

// Milliseconds per batch of `parallel` flows started at once, the median batch.
double firstByteParallel(const Path& path, int flows) {
    const int batches = std::max(1, flows / static_cast<int>(parallel));
    std::vector<double> times;
    Clock::time_point start;
    std::barrier sync(static_cast<std::ptrdiff_t>(parallel + 1));
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < parallel; ++t) {
        threads.emplace_back([&] {
            for (int b = 0; b < batches; ++b) {
                sync.arrive_and_wait();
                try {
                    firstByte(path);
                } catch (const std::exception&) {
                    failed = true;
                }
                sync.arrive_and_wait();
            }
        });
    }
    for (int b = 0; b < batches; ++b) {
        start = Clock::now();
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        times.push_back(1e3 * seconds(Clock::now() - start));
    }
    for (auto& thread : threads)
        thread.join();
    if (failed)
        throw std::runtime_error("a parallel flow failed");
    return kestrova::bench::median(times);
}

// Microseconds per 64-byte round trip on an open flow.
double roundTrip(int fd) {
    char message[smallMessage];
    std::memset(message, 'r', sizeof message);
    const auto start = Clock::now();
    for (int i = 0; i < roundTrips; ++i) {
        sendAll(fd, message, sizeof message);
        receiveAll(fd, message, sizeof message);
    }
    return 1e6 * seconds(Clock::now() - start) / roundTrips;
}

double roundTripThrough(const Path& path) {
    const UniqueFd flow = path();
    char byte = 'e';
    sendAll(flow.get(), &byte, 1);
    receiveAll(flow.get(), &byte, 1);
    return roundTrip(flow.get());
}

// The same exchange over a socket pair whose other end a thread echoes.
double roundTripPlain() {
    int pair[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    UniqueFd near(pair[0]);
    UniqueFd far(pair[1]);
    std::thread echo([fd = far.get()] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            sendAll(fd, buffer, static_cast<std::size_t>(n));
    });
    const double result = roundTrip(near.get());
    ::shutdown(near.get(), SHUT_WR);
    echo.join();
    return result;
}

kestrova::soak::ProcessFigures figures(pid_t pid) {
    const auto now = kestrova::soak::figuresOf(pid);
    if (!now)
        throw std::runtime_error("the extension is gone");
    return *now;
}

// The extension lets go of a flow's descriptors shortly after the application saw its end;
// nothing announces it, so its descriptors are counted until they are back.
void awaitDescriptors(pid_t pid, std::size_t baseline) {
    const auto deadline = Clock::now() + guard;
    while (figures(pid).fds > baseline) {
        if (Clock::now() > deadline)
            throw std::runtime_error("the extension kept descriptors of ended flows");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The extension's resident memory once it has stopped falling: the last flow's end gives memory
// back a little after its descriptors are gone, and nothing announces that either.
double settledKiB(pid_t pid) {
    constexpr auto step = std::chrono::milliseconds(50);
    constexpr int steadySteps = 10;
    auto lowest = figures(pid).rssKiB;
    int steady = 0;
    for (int i = 0; i < 200 && steady < steadySteps; ++i) {
        std::this_thread::sleep_for(step);
        const auto now = figures(pid).rssKiB;
        steady = now < lowest ? 0 : steady + 1;
        lowest = std::min(lowest, now);
    }
    return static_cast<double>(lowest);
}

struct Memory {
    double startKiB = 0;
    double idleFlowKiB = 0;
    double afterBurstKiB = 0;
};

Memory memory(kestrova::bench::EngineSession& session, const Path& path, int idle) {
    const pid_t pid = session.extensionPid();
    const auto start = figures(pid);
    Memory result;
    result.startKiB = static_cast<double>(start.rssKiB);

    // Idle flows: handed over and announced to the engine, no byte either way.
    {
        std::vector<UniqueFd> flows;
        const std::size_t announced = session.flowLines();
        for (int i = 0; i < idle; ++i)
            flows.push_back(path());
        if (!session.awaitFlowLines(announced + static_cast<std::size_t>(idle)))
            throw std::runtime_error("the session ended");
        const auto held = figures(pid);
        result.idleFlowKiB = (static_cast<double>(held.rssKiB) - result.startKiB) / idle;
    }
    awaitDescriptors(pid, start.fds);

    // A burst: every flow at once, half of them downloading, half uploading, all held open until
    // each is done, then all ended.
    {
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        std::barrier done(static_cast<std::ptrdiff_t>(burstFlows));
        for (std::size_t i = 0; i < burstFlows; ++i) {
            threads.emplace_back([&, i] {
                std::optional<UniqueFd> flow;
                try {
                    flow = path();
                    if (i % 2 == 0) {
                        char request[9] = {'i', 0, 0, 0, 0, 0, 0x10, 0, 0};  // 1 MiB
                        sendAll(flow->get(), request, sizeof request);
                        if (drain(flow->get()) != burstBytes)
                            failed = true;
                    } else {
                        std::vector<char> chunk(burstBytes, 'u');
                        chunk[0] = 's';
                        sendAll(flow->get(), chunk.data(), chunk.size());
                        ::shutdown(flow->get(), SHUT_WR);
                        char word = 0;
                        receiveAll(flow->get(), &word, 1);
                    }
                } catch (const std::exception&) {
                    failed = true;
                }
                done.arrive_and_wait();
            });
        }
        for (auto& thread : threads)
            thread.join();
        if (failed)
            throw std::runtime_error("a flow of the burst failed");
    }
    awaitDescriptors(pid, start.fds);
    result.afterBurstKiB = settledKiB(pid);
    return result;
}

struct Figures {
    std::map<std::string, std::vector<double>> of;
    void add(const std::string& name, double value) { of[name].push_back(value); }
    double median(const std::string& name) const {
        const auto found = of.find(name);
        return found == of.end() ? 0 : kestrova::bench::median(found->second);
    }
};

void measure(Figures& figures, const std::string& way, const Path& path, const Settings& settings) {
    const std::size_t bytes = settings.megabytes << 20;
    figures.add(way + " outbound", outbound(path, bytes));
    figures.add(way + " inbound", inbound(path, bytes));
    figures.add(way + " both", bothWays(path, bytes));
    figures.add(way + " first", firstByteSequential(path, settings.flows));
    figures.add(way + " parallel", firstByteParallel(path, settings.flows));
    figures.add(way + " round trip", roundTripThrough(path));
}

std::optional<Settings> parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc)
            return std::nullopt;
        const std::string option = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (value <= 0 || value > 1'000'000)
            return std::nullopt;
        if (option == "--megabytes") {
            settings.megabytes = static_cast<std::size_t>(value);
        } else if (option == "--flows") {
            settings.flows = static_cast<int>(value);
        } else if (option == "--rounds") {
            settings.rounds = static_cast<int>(value);
        } else if (option == "--idle") {
            settings.idle = static_cast<int>(value);
        } else {
            return std::nullopt;
        }
    }
    return settings;
}

void awaitListener(const Path& path) {
    for (int i = 0; i < 500; ++i) {
        try {
            path();
            return;
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // nothing announces it
        }
    }
    throw std::runtime_error("socat did not start");
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr,
                     "usage: bench-e2e [--megabytes N] [--flows N] [--rounds N] [--idle N]\n");
        return 2;
    }
    const Settings settings = *parsed;
    ::signal(SIGPIPE, SIG_IGN);
    if (!kestrova::testing::isolateTestProcess()) {
        std::printf("bench-e2e: skipped (needs root, for namespaces of its own)\n");
        return 0;
    }
    try {
        Destination destination;
        const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
        kestrova::testing::TempDir state;
        ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
        kestrova::bench::EngineSession session(bin, {});
        const Path extension = throughExtension(session, destination.port());

        const Memory used = memory(session, extension, settings.idle);

        const fs::path relaySocket = state / "relay";
        kestrova::SpawnRequest socat;
        socat.program = kestrova::bench::toolPath("socat");
        socat.arguments = {"-b", "8192", "UNIX-LISTEN:" + relaySocket.string() + ",fork",
                           "TCP:127.0.0.1:" + std::to_string(destination.port())};
        socat.output = socat.error = kestrova::SpawnRequest::Stream::null();
        kestrova::bench::Child relay(socat);
        const Path socatPath = throughUnixSocket(relaySocket);
        awaitListener(socatPath);

        Figures figures;
        for (int round = 0; round < settings.rounds; ++round) {
            std::fprintf(stderr, "round %d of %d\n", round + 1, settings.rounds);
            // Alternating which goes first, so neither always meets a warmer machine.
            if (round % 2 == 0) {
                measure(figures, "extension", extension, settings);
                measure(figures, "socat", socatPath, settings);
            } else {
                measure(figures, "socat", socatPath, settings);
                measure(figures, "extension", extension, settings);
            }
            figures.add("plain round trip", roundTripPlain());
        }

        std::printf(
            "bench-e2e: %zu MiB per flow, %d flows for the first byte, %d rounds "
            "(medians; ratio: extension / socat)\n",
            settings.megabytes, settings.flows, settings.rounds);
        std::printf("%-28s %12s %12s %8s\n", "", "extension", "socat", "ratio");
        const auto row = [&](const char* label, const std::string& name, const char* unit) {
            const double ours = figures.median("extension " + name);
            const double theirs = figures.median("socat " + name);
            std::printf("%-28s %12.3f %12.3f %8.2f  %s\n", label, ours, theirs, ours / theirs,
                        unit);
        };
        row("outbound", "outbound", "MB/s");
        row("inbound", "inbound", "MB/s");
        row("both ways", "both", "MB/s (both directions)");
        row("first byte, sequential", "first", "ms per flow");
        row("first byte, 64 in parallel", "parallel", "ms per batch");
        row("64-byte round trip", "round trip", "us");
        std::printf("%-28s %12.3f %12s %8.2f  us (plain socket pair: extension / plain)\n",
                    "64-byte round trip, plain", figures.median("plain round trip"), "",
                    figures.median("extension round trip") / figures.median("plain round trip"));
        std::printf(
            "extension memory: start %.0f KiB, %.1f KiB per idle flow (%d flows), "
            "%.0f KiB after %zu flows ended (%+.0f KiB)\n",
            used.startKiB, used.idleFlowKiB, settings.idle, used.afterBurstKiB, burstFlows,
            used.afterBurstKiB - used.startKiB);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-e2e: %s\n", error.what());
        return 1;
    }
    return 0;
}
