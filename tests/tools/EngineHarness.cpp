#include "tests/tools/EngineHarness.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "lifecycle/Errors.hpp"
#include "platform/Pipe.hpp"
#include "platform/Spawn.hpp"

namespace kestrova::testing {

namespace asio = boost::asio;

namespace {

// True once `fd` is readable (or at its end) within the hang guard.
bool readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    const int timeout = static_cast<int>(std::chrono::milliseconds(hangGuard).count());
    int n;
    do {
        n = ::poll(&ready, 1, timeout);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

}  // namespace

std::filesystem::path enginePath() {
    return KESTROVA_TEST_ENGINE;
}

EngineProcess::EngineProcess(const std::vector<std::string>& arguments) {
    using Stream = SpawnRequest::Stream;
    Pipe out = makePipe();
    Pipe err = makePipe();
    pid_ = spawnProcess({enginePath(), arguments, std::nullopt, Stream::null(),
                         Stream::from(out.write.get()), Stream::from(err.write.get())});
    out.write.close();
    err.write.close();
    out_ = std::move(out.read);
    err_ = std::move(err.read);
    const auto line = nextLine();
    if (!line) {
        const int exit = stop(SIGKILL);
        throw std::runtime_error("the engine ended before its start line (status " +
                                 std::to_string(exit) + "): " + errors());
    }
    start_ = *line;
}

EngineProcess::~EngineProcess() {
    if (reaped_)
        return;
    // SIGTERM lets the engine remove its session folder; stop() falls back to
    // SIGKILL, and reaps, if it does not end.
    try {
        stop(SIGTERM);
    } catch (...) {
    }
}

std::optional<std::string> EngineProcess::readLine() {
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        if (!out_)
            return std::nullopt;
        if (!readable(out_.get()))
            throw std::runtime_error("no line from the engine");
        char buffer[4096];
        const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            out_.close();
            if (!pending_.empty())
                throw std::runtime_error("unterminated line: " + pending_);
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<nlohmann::json> EngineProcess::nextLine() {
    const auto line = readLine();
    if (!line)
        return std::nullopt;
    return nlohmann::json::parse(*line);
}

std::optional<nlohmann::json> EngineProcess::nextFlowLine(std::string_view event) {
    for (;;) {
        auto line = nextLine();
        if (!line || (line->is_object() && line->value("event", "") == event))
            return line;
    }
}

int EngineProcess::stop(int signal) {
    if (reaped_)
        throw std::logic_error("the engine has been stopped already");
    // A pidfd turns the end of the process into an event the guard can wait for.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    ::kill(pid_, signal);
    if (process && !readable(process.get())) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        throw std::runtime_error("the engine did not end after signal " + std::to_string(signal));
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string EngineProcess::errors() {
    std::string text;
    if (!reaped_)
        return text;
    char buffer[4096];
    ssize_t n;
    while (err_ && (n = ::read(err_.get(), buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

asio::awaitable<Connection> connectTo(std::string socket, std::string capability, IPCRole role) {
    auto connection = IPCConnection::create(co_await asio::this_coro::executor, std::move(socket));
    co_await connection->connect(std::move(capability), role);
    co_return connection;
}

asio::awaitable<Connection> openFlow(std::string socket, std::string capability,
                                     ZuzovidevIpc_NewFlow flow) {
    auto connection = co_await connectTo(std::move(socket), std::move(capability), IPCRole::flow);
    const Bytes payload = encode(flow);
    co_await connection->sendFrame(payload);
    co_return connection;
}

asio::awaitable<Bytes> receiveBytes(Connection connection, std::size_t count) {
    Bytes out;
    while (out.size() < count) {
        const auto some = co_await connection->receiveSome();
        if (!some)
            break;
        out.insert(out.end(), some->begin(), some->end());
    }
    co_return out;
}

asio::awaitable<bool> endsWithoutData(Connection connection) {
    try {
        const auto some = co_await connection->receiveSome();
        co_return !some.has_value();
    } catch (IPCError) {
        co_return true;
    }
}

ZuzovidevIpc_NewFlow tcpFlow(const std::string& host, std::uint32_t port, std::uint32_t pid,
                             std::optional<std::string> path) {
    ZuzovidevIpc_NewFlow flow;
    auto* tcp = flow.mutable_tcp();
    tcp->mutable_remote_address()->set_host(host);
    tcp->mutable_remote_address()->set_port(port);
    tcp->mutable_tunnel_info()->set_pid(pid);
    if (path)
        tcp->mutable_tunnel_info()->set_process_name(*path);
    return flow;
}

ZuzovidevIpc_NewFlow udpFlow(const std::string& host, std::uint32_t port, std::uint32_t pid) {
    ZuzovidevIpc_NewFlow flow;
    auto* udp = flow.mutable_udp();
    udp->mutable_local_address()->set_host(host);
    udp->mutable_local_address()->set_port(port);
    udp->mutable_tunnel_info()->set_pid(pid);
    return flow;
}

Bytes udpPacket(ByteView data, const std::string& host, std::uint32_t port) {
    ZuzovidevIpc_UdpPacket packet;
    packet.set_data(data.data(), data.size());
    packet.mutable_remote_address()->set_host(host);
    packet.mutable_remote_address()->set_port(port);
    return encode(packet);
}

}  // namespace kestrova::testing
