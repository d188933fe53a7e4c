// The capture's per-flow cost of naming the process behind a flow: the kernel's socket lookup
// alone, and the whole attribution for a process seen recently and for one never seen, beside a
// crowd of idle processes of the same user (the argument) that a scan has to pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "platform/ProcessInfo.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/capture/SocketOwner.hpp"

namespace {

using kestrova::UniqueFd;
using kestrova::capture::FlowTuple;
using kestrova::capture::SocketAttribution;

// Forked children that hold nothing but the end of a pipe and wait until it closes.
class Crowd {
  public:
    explicit Crowd(int size, int keep = -1) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        for (int i = 0; i < size; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Only async-signal-safe calls until _exit.
                const int low = keep >= 0 && keep < pipe[0] ? keep : pipe[0];
                const int high = keep >= 0 && keep > pipe[0] ? keep : pipe[0];
                ::close_range(3, static_cast<unsigned>(low - 1), 0);
                ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
                ::close_range(static_cast<unsigned>(high + 1), UINT_MAX, 0);
                char byte;
                while (::read(pipe[0], &byte, 1) < 0 && errno == EINTR) {
                }
                ::_exit(0);
            }
            if (pid > 0)
                children_.push_back(pid);
        }
        ::close(pipe[0]);
        release_ = UniqueFd(pipe[1]);
    }
    ~Crowd() {
        release_.close();
        for (const pid_t pid : children_) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    std::size_t size() const { return children_.size(); }
    pid_t first() const { return children_.empty() ? -1 : children_.front(); }

  private:
    std::vector<pid_t> children_;
    UniqueFd release_;
};

// A loopback TCP connection and its tuple as the capture sees it.
struct Connection {
    UniqueFd listener;
    UniqueFd client;
    UniqueFd accepted;
    FlowTuple tuple{};
    bool ok = false;

    Connection() {
        listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        client = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof where;
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(listener.get(), 4) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&where), &length) != 0 ||
            ::connect(client.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            return;
        }
        accepted = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        sockaddr_in local{};
        length = sizeof local;
        if (!accepted ||
            ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return;
        }
        const auto loopback = boost::asio::ip::make_address("127.0.0.1");
        tuple = FlowTuple{IPPROTO_TCP, loopback, ntohs(local.sin_port), loopback,
                          ntohs(where.sin_port)};
        ok = true;
    }
};

void findSocket(benchmark::State& state) {
    const Connection connection;
    if (!connection.ok || !kestrova::capture::findSocket(connection.tuple)) {
        state.SkipWithError("no loopback connection found");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(kestrova::capture::findSocket(connection.tuple));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(findSocket);

// The same process again: found among the recent holders, no scan.
void attributionRecentProcess(benchmark::State& state) {
    const Crowd crowd(static_cast<int>(state.range(0)));
    const Connection connection;
    SocketAttribution attribution;
    if (!connection.ok || !attribution.auditToken(connection.tuple)) {
        state.SkipWithError("not attributed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(attribution.auditToken(connection.tuple));
    state.counters["processes"] = static_cast<double>(crowd.size());
}
BENCHMARK(attributionRecentProcess)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A new process per flow, as a short-lived client makes one: never a recent holder, but the
// newest process, so the scan reaches it first.
void attributionNewProcess(benchmark::State& state) {
    const Crowd crowd(static_cast<int>(state.range(0)));
    SocketAttribution attribution;
    for (auto _ : state) {
        state.PauseTiming();
        auto connection = std::make_unique<Connection>();
        auto holder = std::make_unique<Crowd>(1, connection->client.get());
        connection->client.close();
        state.ResumeTiming();
        const auto token = attribution.auditToken(connection->tuple);
        state.PauseTiming();
        if (!token || kestrova::ProcessInfo::AuditToken::fromBytes(
                          std::span<const std::uint8_t, 32>(token->data(), 32))
                              .words[kestrova::ProcessInfo::AuditToken::processId] !=
                          static_cast<std::uint32_t>(holder->first())) {
            state.SkipWithError("not attributed to the new process");
        }
        holder.reset();
        connection.reset();
        state.ResumeTiming();
    }
    state.counters["processes"] = static_cast<double>(crowd.size());
}
BENCHMARK(attributionNewProcess)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A process not seen before that started before the crowd: the scan passes every newer
// process of the user first. The worst case short of a process of another user.
void attributionUnseenOlderProcess(benchmark::State& state) {
    const Crowd crowd(static_cast<int>(state.range(0)));
    const Connection connection;
    if (!connection.ok) {
        state.SkipWithError("no loopback connection");
        return;
    }
    for (auto _ : state) {
        SocketAttribution attribution;
        benchmark::DoNotOptimize(attribution.auditToken(connection.tuple));
    }
    state.counters["processes"] = static_cast<double>(crowd.size());
}
BENCHMARK(attributionUnseenOlderProcess)
    ->Arg(0)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
