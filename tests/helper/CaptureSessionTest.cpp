// Capture of this network's own flows by a real session: the desktop app of this build runs the
// reference engine, whose helper starts the extension, and the extension captures the test's
// private network (IsolatedNetwork). A client of that network reaches servers beyond its veth
// link (NetworkLab) through the capture, the engine naming its process.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/capture/CaptureTable.hpp"
#include "tests/helper/HelperProcesses.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/LabServers.hpp"
#include "tests/support/NetworkLab.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::clientSocket;
using testing::connectTo;
using testing::EchoServer;
using testing::labEndpoint;
using testing::NetworkLab;
using testing::Process;
using testing::readAll;

nlohmann::json parsed(const std::string& line) {
    return nlohmann::json::parse(line, nullptr, false);
}

// The engine's report of a flow to `port`.
std::function<bool(const std::string&)> isFlowLineTo(std::uint16_t port) {
    return [port](const std::string& line) {
        const auto report = parsed(line);
        return report.is_object() && report.value("event", "") == "start" &&
               report.contains("remote") && report["remote"].value("port", 0) == port;
    };
}

// The parent of a process, from field 4 of its stat line (after the command's closing bracket).
pid_t parentOf(const fs::path& process) {
    std::ifstream stat(process / "stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(end + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

bool descendsFromThisProcess(pid_t pid) {
    for (int depth = 0; pid > 1 && depth < 64; ++depth) {
        if (pid == ::getpid())
            return true;
        pid = parentOf(fs::path("/proc") / std::to_string(pid));
    }
    return false;
}

// The running extension of this test's session (other tests may run extensions of their own).
std::optional<pid_t> extensionProcess() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.filename() == "com.kestrovaapp.network-capture.extension" &&
            descendsFromThisProcess(static_cast<pid_t>(std::stoi(name))))
            return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

int helperFromDesktop(const std::string& operation) {
    Process process(testing::desktopProgram(), {"run-helper", operation});
    return process.finish();
}

// One request through the lab: the answer, and the errno that ended the read (0: a clean end).
struct Exchange {
    bool connected = false;
    std::string answer;
    int error = 0;
};

Exchange exchange(std::uint16_t port, const std::string& request) {
    Exchange result;
    const auto client = clientSocket(AF_INET, SOCK_STREAM);
    result.connected = connectTo(client.get(), labEndpoint(NetworkLab::destination4, port));
    if (!result.connected)
        return result;
    ::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
    result.answer = readAll(client.get(), &result.error);
    return result;
}

class CaptureSession : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "capture needs root";
        ASSERT_TRUE(testing::networkIsolated());
        ::setenv("XDG_STATE_HOME", stateHome_.path().c_str(), 1);
        ASSERT_EQ(helperFromDesktop("prepare"), 0);
        lab_.emplace();
        server_.emplace(*lab_, NetworkLab::destination4);
        probe_.emplace(*lab_, NetworkLab::destination4);
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    // A session whose engine relays to any destination.
    struct Session {
        Process desktop{testing::desktopProgram(), {"run-engine", "--allow-any-destination"}};
        pid_t engine = -1;
    };

    // Starts a session and waits until it runs and the engine takes the flows.
    std::unique_ptr<Session> startSession() {
        auto session = std::make_unique<Session>();
        const auto start = parsed(session->desktop.awaitOutLine(
            [](const auto& line) { return parsed(line).contains("enginePID"); }));
        session->engine = start["enginePID"].get<pid_t>();
        session->desktop.awaitErrLine(
            [](const auto& line) { return line == "KESTROVA_CAPTURE_PHASE=native_connected"; });
        awaitInterception(*session);
        return session;
    }

    // A session runs once its extension has connected, but until the engine's interception
    // settings have reached the extension, flows are the system's to carry and no flow reaches
    // the engine. Nothing announces their arrival, so a flow to a server of its own is repeated
    // until the engine reports one.
    void awaitInterception(Session& session) {
        const auto deadline = std::chrono::steady_clock::now() + testing::processDeadline;
        do {
            const Exchange probe = exchange(probe_->port(), "probe\n");
            ASSERT_EQ(probe.answer, "echo:probe\n");
            if (session.desktop.awaitOutLineWithin(isFlowLineTo(probe_->port()),
                                                   std::chrono::seconds(1)))
                return;
        } while (std::chrono::steady_clock::now() < deadline);
        FAIL() << "the engine was offered no flow: " << session.desktop.out();
    }

    // A session that has ended by itself (a stop, its extension's end): the desktop app says so
    // and ends the engine; every process of it goes.
    static void awaitEnded(Session& session) {
        session.desktop.awaitOutLine([](const auto& line) {
            const auto report = parsed(line);
            return report.is_object() && report.value("desktop", "") == "ended";
        });
        EXPECT_EQ(session.desktop.finish(), 0)
            << "stdout: " << session.desktop.out() << "stderr: " << session.desktop.err();
    }

    // Ends the session as its engine's end does, and waits until every process of it has gone.
    static void endSession(Session& session) {
        ::kill(session.engine, SIGTERM);
        EXPECT_EQ(session.desktop.finish(), 0)
            << "stdout: " << session.desktop.out() << "stderr: " << session.desktop.err();
    }

    testing::Orphans orphans_;
    testing::TempDir stateHome_;
    std::optional<NetworkLab> lab_;
    std::optional<EchoServer> server_;
    std::optional<EchoServer> probe_;  // the flows that show the engine takes them
};

TEST_F(CaptureSession, AClientsFlowGoesThroughTheEngineWithItsProcessAndTheEnginesOwnGoesDirect) {
    auto session = startSession();
    Process& desktop = session->desktop;
    EXPECT_TRUE(capture::captureTablePresent());

    const Exchange first = exchange(server_->port(), "hello\n");
    EXPECT_TRUE(first.connected);
    EXPECT_EQ(first.answer, "echo:hello\n");
    EXPECT_EQ(first.error, 0) << "a flow whose both ends finished closes cleanly";
    const auto flow = parsed(desktop.awaitOutLine(isFlowLineTo(server_->port())));
    EXPECT_EQ(flow["transport"], "tcp");
    EXPECT_EQ(flow["pid"], ::getpid()) << flow.dump();
    EXPECT_EQ(flow["executable"], fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(flow["uid"], ::getuid()) << flow.dump();
    EXPECT_EQ(flow["remote"]["host"], NetworkLab::destination4);
    EXPECT_EQ(flow["remote"]["port"], server_->port());
    // The engine's own connection to the server was carried, not announced as a flow of its own.
    EXPECT_EQ(server_->accepted(), 1);

    EXPECT_EQ(helperFromDesktop("stop"), 0);
    EXPECT_FALSE(capture::captureTablePresent()) << "the capture ends with the session";
    const Exchange after = exchange(server_->port(), "again\n");
    EXPECT_EQ(after.answer, "echo:again\n");
    EXPECT_EQ(server_->accepted(), 2);
    awaitEnded(*session);
    std::size_t flows = 0;
    for (const auto& line : testing::linesOf(desktop.out()))
        flows += isFlowLineTo(server_->port())(line) ? 1 : 0;
    EXPECT_EQ(flows, 1U) << desktop.out();
}

TEST_F(CaptureSession, AKilledExtensionEndsTheCaptureAtOnceAndANewSessionCapturesAgain) {
    auto session = startSession();
    const auto extension = extensionProcess();
    ASSERT_TRUE(extension);
    // A flow in flight: the server waits for the rest of its line.
    const auto inFlight = clientSocket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(connectTo(inFlight.get(), labEndpoint(NetworkLab::destination4, server_->port())));
    ASSERT_EQ(::send(inFlight.get(), "half a line", 11, MSG_NOSIGNAL), 11);
    parsed(session->desktop.awaitOutLine(isFlowLineTo(server_->port())));
    // The kernel closes the process's netlink socket, and with it deletes the table, before the
    // process has ended: once its pidfd reports the end, the table must be gone.
    const UniqueFd pinned(static_cast<int>(::syscall(SYS_pidfd_open, *extension, 0)));
    ASSERT_TRUE(pinned);
    ASSERT_EQ(::kill(*extension, SIGKILL), 0);
    pollfd ended{pinned.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, static_cast<int>(testing::processDeadline.count() * 1000)), 1);
    EXPECT_FALSE(capture::captureTablePresent()) << "the kernel deleted the table with its owner";
    int error = 0;
    readAll(inFlight.get(), &error);
    EXPECT_EQ(error, ECONNRESET) << "a flow cut by the extension's death is seen to fail";
    const Exchange direct = exchange(server_->port(), "direct\n");
    EXPECT_EQ(direct.answer, "echo:direct\n");
    awaitEnded(*session);

    auto again = startSession();
    EXPECT_TRUE(capture::captureTablePresent());
    const Exchange captured = exchange(server_->port(), "captured\n");
    EXPECT_EQ(captured.answer, "echo:captured\n");
    const auto flow = parsed(again->desktop.awaitOutLine(isFlowLineTo(server_->port())));
    EXPECT_EQ(flow["pid"], ::getpid());
    endSession(*again);
}

}  // namespace
}  // namespace kestrova
