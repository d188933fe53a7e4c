// The capture's per-flow cost of naming the process behind a flow: the kernel's socket lookup
// alone, and the whole attribution for a process seen recently and for one never seen, beside a
// crowd of idle processes of the same user (the argument) that a scan has to pass; and, for a new
// flow of a new process, the kernel's record beside the /proc scan, median and 99th percentile.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ProcessInfo.hpp"
#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/capture/KernelAttribution.hpp"
#include "platform/capture/SocketOwner.hpp"

namespace {

using kestrova::retryOnInterrupt;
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
                retryOnInterrupt([&] { return ::read(pipe[0], &byte, 1); });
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
            retryOnInterrupt([&] { return ::waitpid(pid, nullptr, 0); });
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

// A new process that connects to a loopback listener itself and then holds its socket until
// it is let go: the flow of a short-lived client, as the capture sees it. A shell started with
// posix_spawn, not a fork of this process: a fork would leave every page of this one to be copied
// on its next write, a cost the capture never pays for another program's flow.
class NewClient {
  public:
    explicit NewClient(std::uint16_t port) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0)
            return;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        const std::string script =
            "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && echo y && read -r line";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        char* const argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"),
                              const_cast<char*>(script.c_str()), nullptr};
        if (::posix_spawn(&pid_, "/bin/bash", &actions, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        release_ = UniqueFd(input[1]);
        char ok = 'n';
        connected_ = pid_ > 0 && ::read(output[0], &ok, 1) == 1 && ok == 'y';
        ::close(output[0]);
    }
    ~NewClient() {
        release_.close();
        if (pid_ > 0) {
            retryOnInterrupt([&] { return ::waitpid(pid_, nullptr, 0); });
        }
    }
    NewClient(const NewClient&) = delete;
    NewClient& operator=(const NewClient&) = delete;

    bool connected() const { return connected_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool connected_ = false;
    UniqueFd release_;
};

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty())
        return 0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at),
                     samples.end());
    return samples[at];
}

// A new flow of a new process, beside a crowd of idle processes (the first argument): the whole
// attribution from the flow's addresses, through the kernel's record of the connect (second
// argument 1; needs CAP_BPF and CAP_PERFMON) or through /proc (0), as the capture chooses.
void attributionNewFlow(benchmark::State& state) {
    const Crowd crowd(static_cast<int>(state.range(0)));
    const bool throughKernel = state.range(1) == 1;
    std::shared_ptr<kestrova::capture::KernelAttribution> kernel;
    if (throughKernel) {
        try {
            kernel = kestrova::capture::KernelAttribution::load();
        } catch (const std::system_error& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof server;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&server), &length) != 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    SocketAttribution attribution;
    std::vector<double> microseconds;
    for (auto _ : state) {
        const NewClient client(ntohs(server.sin_port));
        const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        sockaddr_in peer{};
        length = sizeof peer;
        if (!client.connected() || !accepted ||
            ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            state.SkipWithError("no connection");
            break;
        }
        const FlowTuple tuple{IPPROTO_TCP, loopback, ntohs(peer.sin_port), loopback,
                              ntohs(server.sin_port)};
        const auto start = std::chrono::steady_clock::now();
        const auto token = attribution.auditToken(tuple, kernel.get());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        microseconds.push_back(took.count() * 1e6);
        if (!token || kestrova::ProcessInfo::AuditToken::fromBytes(
                          std::span<const std::uint8_t, 32>(token->data(), 32))
                              .words[kestrova::ProcessInfo::AuditToken::processId] !=
                          static_cast<std::uint32_t>(client.pid())) {
            state.SkipWithError("not attributed to the new process");
            break;
        }
    }
    state.counters["processes"] = static_cast<double>(crowd.size());
    state.counters["median_us"] = percentile(microseconds, 0.5);
    state.counters["p99_us"] = percentile(microseconds, 0.99);
    state.SetLabel(throughKernel ? "kernel" : "procfs");
}
BENCHMARK(attributionNewFlow)
    ->ArgsProduct({{100, 2000}, {0, 1}})
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
