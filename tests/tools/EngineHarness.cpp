#include "tests/tools/EngineHarness.hpp"

#include <signal.h>

#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "base/Errors.hpp"

namespace kestrova::testing {

namespace asio = boost::asio;

std::filesystem::path enginePath() {
    return KESTROVA_TEST_ENGINE;
}

EngineProcess::EngineProcess(const std::vector<std::string>& arguments) {
    using Stream = SpawnRequest::Stream;
    child_ = ChildProcess::spawn(
        {enginePath(), arguments, std::nullopt, Stream::null(), Stream::pipe(), Stream::pipe()});
    const auto line = nextLine();
    if (!line) {
        const int exit = stop(SIGKILL);
        throw std::runtime_error("the engine ended before its start line (status " +
                                 std::to_string(exit) + "): " + errors());
    }
    start_ = *line;
}

EngineProcess::~EngineProcess() {
    if (child_.reaped())
        return;
    // SIGTERM lets the engine remove its session folder; stop() falls back to
    // SIGKILL, and reaps, if it does not end.
    try {
        stop(SIGTERM);
    } catch (...) {
    }
}

std::optional<std::string> EngineProcess::readLine() {
    try {
        return child_.readLine(ChildProcess::Source::out, hangGuard);
    } catch (const std::system_error& error) {
        throw std::runtime_error(std::string("no line from the engine: ") + error.what());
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
    if (child_.reaped())
        throw std::logic_error("the engine has been stopped already");
    child_.signal(signal);
    if (!child_.awaitEnd(hangGuard)) {
        child_.close();
        throw std::runtime_error("the engine did not end after signal " + std::to_string(signal));
    }
    return child_.wait().status();
}

std::string EngineProcess::errors() {
    if (!child_.reaped())
        return {};
    try {
        child_.readToEnd(hangGuard);
    } catch (const std::system_error&) {
        // A process the engine left behind holds the stream: what came so far is all there is.
    }
    return child_.err();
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
