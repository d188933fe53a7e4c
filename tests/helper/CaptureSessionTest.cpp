// Capture of this network's own flows by a real session: the desktop app of this build runs the
// reference engine, whose helper starts the extension, and the extension captures the test's
// private network (IsolatedNetwork). A client of that network reaches servers beyond its veth
// link (NetworkLab) through the capture, the engine naming its process.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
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

bool isFlowLine(const std::string& line) {
    const auto report = parsed(line);
    return report.is_object() && report.contains("kind");
}

// The running extension of this test's session, found by its executable's name.
std::optional<pid_t> extensionProcess() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.filename() == "com.kestrovaapp.network-capture.extension")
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
    }
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    // Starts a session whose engine relays to any destination, and waits until it runs.
    std::unique_ptr<Process> startSession() {
        auto desktop = std::make_unique<Process>(testing::desktopProgram(),
                                                 std::vector<std::string>{
                                                     "run-engine", "--allow-any-destination"});
        desktop->awaitErrLine(
            [](const auto& line) { return line == "KESTROVA_CAPTURE_PHASE=native_connected"; });
        return desktop;
    }

    // Ends the session as its engine's end does, and waits until every process of it has gone.
    static void endSession(Process& desktop) {
        const auto start = parsed(
            desktop.awaitOutLine([](const auto& line) { return parsed(line).contains("enginePID"); }));
        ::kill(start["enginePID"].get<pid_t>(), SIGTERM);
        EXPECT_EQ(desktop.finish(), 0);
    }

    testing::Orphans orphans_;
    testing::TempDir stateHome_;
    std::optional<NetworkLab> lab_;
    std::optional<EchoServer> server_;
};

TEST_F(CaptureSession, AClientsFlowGoesThroughTheEngineWithItsProcessAndTheEnginesOwnGoesDirect) {
    auto desktop = startSession();
    EXPECT_TRUE(capture::captureTablePresent());

    const Exchange first = exchange(server_->port(), "hello\n");
    EXPECT_TRUE(first.connected);
    EXPECT_EQ(first.answer, "echo:hello\n");
    const auto flow = parsed(desktop->awaitOutLine(isFlowLine));
    EXPECT_EQ(flow["kind"], "tcp");
    EXPECT_EQ(flow["pid"], ::getpid()) << flow.dump();
    EXPECT_EQ(flow["path"], fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(flow["remote"]["host"], NetworkLab::destination4);
    EXPECT_EQ(flow["remote"]["port"], server_->port());
    // The engine's own connection to the server was carried, not announced as a flow of its own.
    EXPECT_EQ(server_->accepted(), 1);

    EXPECT_EQ(helperFromDesktop("stop"), 0);
    EXPECT_FALSE(capture::captureTablePresent()) << "the capture ends with the session";
    const Exchange after = exchange(server_->port(), "again\n");
    EXPECT_EQ(after.answer, "echo:again\n");
    EXPECT_EQ(server_->accepted(), 2);
    endSession(*desktop);
    std::size_t flows = 0;
    for (const auto& line : testing::linesOf(desktop->out()))
        flows += isFlowLine(line) ? 1 : 0;
    EXPECT_EQ(flows, 1U) << desktop->out();
}

TEST_F(CaptureSession, AKilledExtensionEndsTheCaptureAtOnceAndANewSessionCapturesAgain) {
    auto desktop = startSession();
    const auto extension = extensionProcess();
    ASSERT_TRUE(extension);
    ASSERT_EQ(::kill(*extension, SIGKILL), 0);
    ASSERT_EQ(testing::awaitChild(*extension), -1);
    EXPECT_FALSE(capture::captureTablePresent()) << "the kernel deleted the table with its owner";
    const Exchange direct = exchange(server_->port(), "direct\n");
    EXPECT_EQ(direct.answer, "echo:direct\n");
    endSession(*desktop);

    auto again = startSession();
    EXPECT_TRUE(capture::captureTablePresent());
    const Exchange captured = exchange(server_->port(), "captured\n");
    EXPECT_EQ(captured.answer, "echo:captured\n");
    const auto flow = parsed(again->awaitOutLine(isFlowLine));
    EXPECT_EQ(flow["pid"], ::getpid());
    endSession(*again);
}

}  // namespace
}  // namespace kestrova
