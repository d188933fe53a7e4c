#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/Bytes.hpp"
#include "ipc/IPCConnection.hpp"
#include "ipc/IPCRole.hpp"
#include "platform/ChildProcess.hpp"
#include "provider/EngineMessages.hpp"
#include "tests/support/Pattern.hpp"

// Driving a real kestrova-engine from a test: the process with its standard
// output on a pipe, and clients on an io_context run by the test thread.
namespace kestrova::testing {

// How long a test waits for anything before it gives up as hung. Not a
// measure of speed: every wait ends at its event long before this.
inline constexpr std::chrono::seconds hangGuard{30};

std::filesystem::path enginePath();

// A kestrova-engine child whose standard output and error are pipes held here.
// The constructor returns once the start line has arrived (the socket is then
// listening); the destructor kills and reaps the child if it is still there.
class EngineProcess {
  public:
    explicit EngineProcess(const std::vector<std::string>& arguments);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return child_.pid(); }
    const nlohmann::json& startLine() const { return start_; }
    std::string socket() const { return start_.at("socket").get<std::string>(); }
    std::string capability() const { return start_.at("capability").get<std::string>(); }

    // The next line of standard output as JSON; none once the output has ended.
    std::optional<nlohmann::json> nextLine();
    // The next line of the flow log with that "event" ("start", "end", "summary"), passing over
    // the others; none once the output has ended.
    std::optional<nlohmann::json> nextFlowLine(std::string_view event = "start");
    // The next line of standard output as it is (for the flow log as text).
    std::optional<std::string> nextTextLine() { return readLine(); }
    // Stops reading: the engine's next write finds nobody listening.
    void closeOutput() { child_.output().close(); }
    // Sends `signal` and waits until the engine has ended; its exit status, or
    // -1 when a signal ended it.
    int stop(int signal = SIGTERM);
    // What the engine wrote on standard error; complete once it has ended.
    std::string errors();

  private:
    std::optional<std::string> readLine();

    ChildProcess child_;
    nlohmann::json start_;
};

// An io_context on the test thread: tasks are spawned on it and waited for,
// the loop running only while the test waits.
class Loop {
  public:
    boost::asio::io_context io{1};

    template <typename T>
    std::future<T> spawn(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    }

    template <typename T>
    T wait(std::future<T>& future) {
        const auto deadline = std::chrono::steady_clock::now() + hangGuard;
        while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (io.stopped())
                io.restart();
            if (io.run_one_until(deadline) == 0 &&
                future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                throw std::runtime_error(io.stopped() ? "a test task waits for nothing"
                                                      : "a test task did not finish");
            }
        }
        return future.get();
    }

    // Runs what is ready to run (a close the test asked for), without waiting.
    void settle() {
        io.restart();
        io.poll();
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        auto future = spawn(std::move(task));
        return wait(future);
    }
};

using Connection = std::shared_ptr<IPCConnection>;

boost::asio::awaitable<Connection> connectTo(std::string socket, std::string capability,
                                             IPCRole role);
// A flow connection that has sent `flow` as its first frame.
boost::asio::awaitable<Connection> openFlow(std::string socket, std::string capability,
                                            ZuzovidevIpc_NewFlow flow);
// Raw bytes until `count` have arrived or the stream ends.
boost::asio::awaitable<Bytes> receiveBytes(Connection connection, std::size_t count);
// True when the connection has ended, as the engine closing it looks to a
// client: the end of the stream or a broken connection; false if bytes arrive.
boost::asio::awaitable<bool> endsWithoutData(Connection connection);

ZuzovidevIpc_NewFlow tcpFlow(const std::string& host, std::uint32_t port, std::uint32_t pid,
                             std::optional<std::string> path);
ZuzovidevIpc_NewFlow udpFlow(const std::string& host, std::uint32_t port, std::uint32_t pid);
Bytes udpPacket(ByteView data, const std::string& host, std::uint32_t port);

}  // namespace kestrova::testing
