// Connections of saved configurations, across real processes: the installed test extension
// (test_extension_main.cpp) is launched, reports its state, serves stop requests and app messages.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/sched.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "platform/Limits.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/Spawn.hpp"
#include "platform/SystemCall.hpp"
#include "platform/extension/ExtensionHost.hpp"
#include "platform/netext/ControlChannel.hpp"
#include "platform/netext/FlowHandoff.hpp"
#include "platform/netext/Records.hpp"
#include "platform/preferences/FilePreferences.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "tests/platform/ExtensionProcessSupport.hpp"
#include "tests/platform/NetextTestSupport.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/SigningMaterial.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using P = PropertyList;
using testing::eventually;
using testing::runOn;

constexpr auto deadline = std::chrono::seconds(30);

// A Unix socket at which the test extension's provider waits (its "startGate" or "stopGate"):
// its arrival shows the entry is running, and it goes on once the gate is opened.
class Gate {
  public:
    explicit Gate(fs::path path) : path_(std::move(path)) {
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_.get(), 1) != 0) {
            throw std::runtime_error("gate");
        }
    }

    ~Gate() { ::unlink(path_.c_str()); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    const fs::path& path() const { return path_; }

    // True once the provider has arrived, within the deadline.
    bool awaitArrival() {
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(deadline).count())) !=
            1) {
            return false;
        }
        arrived_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return arrived_.valid();
    }

    void open() {
        const char byte = 1;
        ASSERT_EQ(::send(arrived_.get(), &byte, 1, MSG_NOSIGNAL), 1);
    }

  private:
    fs::path path_;
    UniqueFd listener_;
    UniqueFd arrived_;
};

struct Reply {
    std::optional<Bytes> bytes;
    std::thread::id thread;
};

class ExtensionConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTROVA_REQUIRE_PRIVATE_INSTALLATION();
        const auto error = SystemExtension::installExtension(
            testing::besideTests("kestrova-test-extension"), CaptureIdentity::provider,
            testing::signingCertificate().team);
        ASSERT_FALSE(error) << error.message();
    }

    // No process left behind: every extension a test launched has ended by its end.
    void TearDown() override { testing::expectNoExtensionLeft(io, managers); }

    std::shared_ptr<FileProxyManager> saved(P::Dictionary entries, bool enabled = true) {
        auto manager = std::dynamic_pointer_cast<FileProxyManager>(preferences.make());
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(CaptureIdentity::provider);
        protocol.serverAddress = "/private/tmp/unused";
        entries.emplace("marks", P::text(scratch.path().string()));
        protocol.providerConfiguration = std::move(entries);
        manager->setProtocolConfiguration(ProtocolConfiguration(protocol));
        manager->setLocalizedDescription("test");
        manager->setEnabled(enabled);
        runOn(io, manager->saveToPreferences());
        managers.push_back(manager);
        return manager;
    }

    static FileVPNConnection& connection(const std::shared_ptr<FileProxyManager>& manager) {
        return testing::connectionOf(manager);
    }
    bool awaitStatus(const std::shared_ptr<FileProxyManager>& manager, int expected) {
        return testing::awaitStatus(io, manager, expected);
    }
    bool awaitEnded(const std::shared_ptr<FileProxyManager>& manager) {
        return testing::awaitEnded(io, manager);
    }

    bool stopped(const std::string& reason) const {
        return fs::exists(scratch.path() / ("stopped-" + reason));
    }

    // Sends and waits (within the deadline) for the one call of the handler.
    std::optional<Reply> exchange(const std::shared_ptr<FileProxyManager>& manager, Bytes message) {
        auto reply = std::make_shared<std::promise<Reply>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        manager->connection().sendProviderMessage(
            std::move(message), [reply, calls](std::optional<Bytes> bytes) {
                if ((*calls)++ == 0)
                    reply->set_value(Reply{std::move(bytes), std::this_thread::get_id()});
            });
        auto future = reply->get_future();
        if (future.wait_for(deadline) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    void stopAndAwait(const std::shared_ptr<FileProxyManager>& manager) {
        manager->connection().stopVPNTunnel();
        EXPECT_TRUE(awaitStatus(manager, VPNStatus::disconnected));
        EXPECT_TRUE(awaitEnded(manager));
    }

    testing::StateHome home;
    testing::TempDir scratch;
    boost::asio::io_context io;
    FilePreferences preferences;
    std::vector<std::shared_ptr<FileProxyManager>> managers;
};

TEST_F(ExtensionConnectionTest, ConnectingUntilTheProviderHasStartedThenConnected) {
    Gate gate(scratch / "start");
    const auto manager = saved({{"startGate", P::text(gate.path())}});
    EXPECT_EQ(manager->connection().status(), VPNStatus::disconnected);
    manager->connection().startVPNTunnel();
    EXPECT_EQ(manager->connection().status(), VPNStatus::connecting);
    ASSERT_TRUE(gate.awaitArrival());
    // The provider's start is running now, and has not completed.
    EXPECT_EQ(manager->connection().status(), VPNStatus::connecting);
    gate.open();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    EXPECT_FALSE(manager->connection().lastDisconnectError());
    stopAndAwait(manager);
}

TEST_F(ExtensionConnectionTest, TheExtensionIsDetachedAndInheritsNothing) {
    // Bait a careless launch would hand on: descriptors without close-on-exec.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd baitRead(ends[0]), baitWrite(ends[1]);
    UniqueFd baitFile(::open((scratch / "bait").c_str(), O_RDWR | O_CREAT, 0600));
    UniqueFd baitSocket(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(baitFile && baitSocket);

    const auto manager = saved({});
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    const auto process = connection(manager).extensionProcess();
    ASSERT_TRUE(process);

    const auto stat = ProcessInfo::stat(process->pid);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->session, process->pid) << "not in a session of its own";
    EXPECT_NE(stat->parent, ::getpid()) << "still the launcher's child";
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(process->pid) / "exe"),
              SystemExtension::installedExtensionPath(CaptureIdentity::provider));

    // Every file this process has open, by identity, against every one the extension has.
    auto identities = [](const fs::path& folder, bool skipStandard) {
        std::set<std::pair<dev_t, ino_t>> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const int fd = std::stoi(entry.path().filename().string());
            if (skipStandard && fd <= 2)
                continue;
            std::error_code error;
            const auto target = fs::read_symlink(entry.path(), error).string();
            // Every epoll and eventfd descriptor shares one anonymous inode.
            if (error || target.starts_with("anon_inode:"))
                continue;
            struct stat st {};
            if (::stat(entry.path().c_str(), &st) == 0)
                found.emplace(st.st_dev, st.st_ino);
        }
        return found;
    };
    const fs::path theirs = fs::path("/proc") / std::to_string(process->pid) / "fd";
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(fs::read_symlink(theirs / std::to_string(fd)), "/dev/null") << fd;
    }
    const auto ours = identities("/proc/self/fd", false);
    for (const auto& identity : identities(theirs, true)) {
        EXPECT_FALSE(ours.contains(identity)) << "inherited inode " << identity.second;
    }
    stopAndAwait(manager);
}

struct ExtensionConnectionFailedStartLeavesTheProvidersErrorObjectCase {
    const char* start;
    ConnectionError expected;
};

void PrintTo(const ExtensionConnectionFailedStartLeavesTheProvidersErrorObjectCase& c,
             std::ostream* out) {
    *out << c.start;
}

std::vector<ExtensionConnectionFailedStartLeavesTheProvidersErrorObjectCase>
extensionConnectionFailedStartLeavesTheProvidersErrorObjectCases() {
    return {
        {"ipc", {"CaptureLifecycle.IPCError", 0}},
        {"request", {"CaptureLifecycle.RequestError", 0}},
        {"json", {"NSCocoaErrorDomain", 101}},
        {"system", {"generic", EACCES}},
        {"other", {std::string(unknownErrorDomain), 0}},
    };
}

class ExtensionConnectionFailedStartLeavesTheProvidersErrorObject
    : public ExtensionConnectionTest,
      public ::testing::WithParamInterface<
          ExtensionConnectionFailedStartLeavesTheProvidersErrorObjectCase> {};

TEST_P(ExtensionConnectionFailedStartLeavesTheProvidersErrorObject,
       FailedStartLeavesTheProvidersErrorObject) {
    const auto& c = GetParam();
    const auto manager = saved({{"start", P::text(c.start)}});
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(
        eventually(io, [&] { return manager->connection().lastDisconnectError().has_value(); }));
    EXPECT_EQ(manager->connection().status(), VPNStatus::disconnected);
    EXPECT_EQ(manager->connection().lastDisconnectError(), c.expected);
    EXPECT_TRUE(awaitEnded(manager));
    EXPECT_FALSE(stopped("userInitiated")) << "a failed start has no stop";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionConnectionFailedStartLeavesTheProvidersErrorObject,
    ::testing::ValuesIn(extensionConnectionFailedStartLeavesTheProvidersErrorObjectCases()),
    [](const auto& info) { return testing::caseName(info.param.start); });

TEST_F(ExtensionConnectionTest, StartOfARunningConnectionDoesNothing) {
    Gate gate(scratch / "start");
    const auto manager = saved({{"startGate", P::text(gate.path())}});
    manager->connection().startVPNTunnel();
    const auto first = connection(manager).extensionProcess();
    ASSERT_TRUE(first);
    manager->connection().startVPNTunnel();  // while connecting
    EXPECT_EQ(connection(manager).extensionProcess(), first);
    ASSERT_TRUE(gate.awaitArrival());
    gate.open();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    manager->connection().startVPNTunnel();  // while connected
    EXPECT_EQ(connection(manager).extensionProcess(), first);
    EXPECT_EQ(manager->connection().status(), VPNStatus::connected);
    stopAndAwait(manager);
}

TEST_F(ExtensionConnectionTest, StopRunsTheProvidersStopToItsEndThenDisconnects) {
    Gate gate(scratch / "stop");
    const auto manager = saved({{"stopGate", P::text(gate.path())}});
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    const auto process = connection(manager).extensionProcess();

    manager->connection().stopVPNTunnel();
    EXPECT_EQ(manager->connection().status(), VPNStatus::disconnecting);
    ASSERT_TRUE(gate.awaitArrival());
    // The stop entry is running: still disconnecting, and the process still there.
    EXPECT_EQ(manager->connection().status(), VPNStatus::disconnecting);
    EXPECT_TRUE(ProcessInfo::isRunning(process->pid, process->startTime));
    EXPECT_FALSE(stopped("userInitiated"));
    gate.open();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::disconnected));
    EXPECT_TRUE(stopped("userInitiated"));
    EXPECT_TRUE(awaitEnded(manager));

    manager->connection().stopVPNTunnel();  // nothing runs: nothing happens
    EXPECT_EQ(manager->connection().status(), VPNStatus::disconnected);
    EXPECT_FALSE(manager->connection().lastDisconnectError());
}

enum class StopDuringTheStartWhen { atOnce, atGate, atGateWithoutRing };

struct ExtensionConnectionStopDuringTheStartIsNeitherLostNorOvertakenCase {
    const char* name;
    StopDuringTheStartWhen when;
};

void PrintTo(const ExtensionConnectionStopDuringTheStartIsNeitherLostNorOvertakenCase& c,
             std::ostream* out) {
    *out << c.name;
}

// At once after the launch the extension may not serve its socket yet. At the gate it does
// and its start has not completed; without its socket the ring cannot reach it, and only the
// recorded state tells it of the stop.
std::vector<ExtensionConnectionStopDuringTheStartIsNeitherLostNorOvertakenCase>
extensionConnectionStopDuringTheStartIsNeitherLostNorOvertakenCases() {
    using When = StopDuringTheStartWhen;
    return {
        {"at once after the launch", When::atOnce},
        {"while the start waits", When::atGate},
        {"while the start waits, unreachable", When::atGateWithoutRing},
    };
}

class ExtensionConnectionStopDuringTheStartIsNeitherLostNorOvertaken
    : public ExtensionConnectionTest,
      public ::testing::WithParamInterface<
          ExtensionConnectionStopDuringTheStartIsNeitherLostNorOvertakenCase> {};

TEST_P(ExtensionConnectionStopDuringTheStartIsNeitherLostNorOvertaken,
       StopDuringTheStartIsNeitherLostNorOvertaken) {
    using When = StopDuringTheStartWhen;
    const auto& c = GetParam();
    std::optional<Gate> gate;
    if (c.when != When::atOnce)
        gate.emplace(scratch / "start");
    const auto manager =
        saved(gate ? P::Dictionary{{"startGate", P::text(gate->path())}} : P::Dictionary{});
    manager->connection().startVPNTunnel();
    if (gate) {
        ASSERT_TRUE(gate->awaitArrival());
    }
    if (c.when == When::atGateWithoutRing) {
        const auto process = connection(manager).extensionProcess();
        ASSERT_TRUE(fs::remove(netext::PreferencesFiles::open().socketPath(process->pid)));
    }
    manager->connection().stopVPNTunnel();
    // Without a gate the whole stop may be over already.
    if (gate) {
        EXPECT_EQ(manager->connection().status(), VPNStatus::disconnecting);
        gate->open();
    }
    bool sawConnected = false;
    ASSERT_TRUE(eventually(io, [&] {
        const int status = manager->connection().status();
        sawConnected = sawConnected || status == VPNStatus::connected;
        return status == VPNStatus::disconnected;
    }));
    EXPECT_FALSE(sawConnected);
    EXPECT_TRUE(stopped("userInitiated"));
    EXPECT_TRUE(awaitEnded(manager));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionConnectionStopDuringTheStartIsNeitherLostNorOvertaken,
    ::testing::ValuesIn(extensionConnectionStopDuringTheStartIsNeitherLostNorOvertakenCases()),
    testing::caseNameOf<ExtensionConnectionStopDuringTheStartIsNeitherLostNorOvertakenCase>);

TEST_F(ExtensionConnectionTest, KilledExtensionShowsDisconnectedAndStartsAgain) {
    const auto manager = saved({});
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    const auto first = connection(manager).extensionProcess();
    ASSERT_EQ(::kill(first->pid, SIGKILL), 0);
    // Until whoever adopted it reaps it, the killed extension is a zombie: disconnected already.
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::disconnected));
    EXPECT_FALSE(manager->connection().lastDisconnectError());
    EXPECT_FALSE(stopped("userInitiated"));
    const fs::path staleSocket = netext::PreferencesFiles::open().socketPath(first->pid);
    EXPECT_TRUE(fs::exists(fs::symlink_status(staleSocket)));

    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    EXPECT_NE(connection(manager).extensionProcess(), first);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staleSocket)));
    stopAndAwait(manager);
}

TEST_F(ExtensionConnectionTest, TerminationSignalStopsTheProviderFirst) {
    const auto manager = saved({});
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    ASSERT_EQ(::kill(connection(manager).extensionProcess()->pid, SIGTERM), 0);
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::disconnected));
    EXPECT_TRUE(awaitEnded(manager));
    EXPECT_TRUE(stopped("none"));
}

TEST_F(ExtensionConnectionTest, AnExtensionNoConnectionLaunchedRunsNoProvider) {
    const auto manager = saved({});
    const auto program = SystemExtension::installedExtensionPath(CaptureIdentity::provider);
    // Started by hand for a saved configuration: its state does not name it.
    EXPECT_EQ(testing::runProgram(program, {manager->identifier()}).status, 1);
    EXPECT_EQ(testing::runProgram(program, {"not-an-identifier"}).status, 2);
    EXPECT_EQ(testing::runProgram(program, {}).status, 2);
    EXPECT_EQ(manager->connection().status(), VPNStatus::disconnected);
    EXPECT_FALSE(manager->connection().lastDisconnectError());
    EXPECT_TRUE(netext::PreferencesFiles::open().socketNames().empty());
}

TEST_F(ExtensionConnectionTest, ProviderCancellingItselfEndsTheConnection) {
    // Cancelled right after its start, and on an app message while connected.
    const auto early = saved({{"afterStart", P::text("cancel")}});
    early->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(early, VPNStatus::disconnected));
    EXPECT_TRUE(awaitEnded(early));
    EXPECT_TRUE(stopped("providerDisabled"));
    EXPECT_FALSE(early->connection().lastDisconnectError());

    fs::remove(scratch / "stopped-providerDisabled");
    const auto later = saved({});
    later->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(later, VPNStatus::connected));
    const auto reply = exchange(later, bytesOf("cancel"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, bytesOf("cancelling"));
    ASSERT_TRUE(awaitStatus(later, VPNStatus::disconnected));
    EXPECT_TRUE(awaitEnded(later));
    EXPECT_TRUE(stopped("providerDisabled"));
}

struct ExtensionConnectionProviderMessagesAndRepliesTravelOnAnotherThreadCase {
    const char* name;
    std::string message;
    std::optional<Bytes> reply;
};

void PrintTo(const ExtensionConnectionProviderMessagesAndRepliesTravelOnAnotherThreadCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ExtensionConnectionProviderMessagesAndRepliesTravelOnAnotherThreadCase>
extensionConnectionProviderMessagesAndRepliesTravelOnAnotherThreadCases() {
    const std::string large(Limits::providerMessageMax - 5, 'q');
    return {
        {"echo", "echo:hello", bytesOf("hello")},
        {"empty echo", "echo:", Bytes{}},
        {"none", "none", std::nullopt},
        {"drop", "drop", std::nullopt},
        {"largest echo", "echo:" + large, bytesOf(large)},
    };
}

class ExtensionConnectionProviderMessagesAndRepliesTravelOnAnotherThread
    : public ExtensionConnectionTest,
      public ::testing::WithParamInterface<
          ExtensionConnectionProviderMessagesAndRepliesTravelOnAnotherThreadCase> {};

TEST_P(ExtensionConnectionProviderMessagesAndRepliesTravelOnAnotherThread,
       ProviderMessagesAndRepliesTravelOnAnotherThread) {
    const auto& c = GetParam();
    const auto manager = saved({});
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    const auto reply = exchange(manager, bytesOf(c.message));
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_EQ(reply->bytes, c.reply);
    EXPECT_NE(reply->thread, std::this_thread::get_id());
    stopAndAwait(manager);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtensionConnectionProviderMessagesAndRepliesTravelOnAnotherThread,
    ::testing::ValuesIn(extensionConnectionProviderMessagesAndRepliesTravelOnAnotherThreadCases()),
    testing::caseNameOf<ExtensionConnectionProviderMessagesAndRepliesTravelOnAnotherThreadCase>);

// Too long for the channel: refused at once, before anything is sent.
TEST_F(ExtensionConnectionTest, AProviderMessageTooLongForTheChannelIsRefusedAtOnce) {
    const auto manager = saved({});
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    bool called = false;
    try {
        manager->connection().sendProviderMessage(Bytes(Limits::providerMessageMax + 1),
                                                  [&](auto) { called = true; });
        ADD_FAILURE() << "sent";
    } catch (const PreferencesError& error) {
        EXPECT_EQ(error.error(), VPNError::configurationInvalid);
    }
    EXPECT_EQ(manager->connection().status(), VPNStatus::connected);
    stopAndAwait(manager);
    EXPECT_FALSE(called);
}

TEST_F(ExtensionConnectionTest, UnansweredMessageGetsNoneAfterTheTimeout) {
    const auto manager = saved({});
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    const auto sent = std::chrono::steady_clock::now();
    const auto reply = exchange(manager, bytesOf("hold"));
    ASSERT_TRUE(reply) << "no answer at all";
    EXPECT_EQ(reply->bytes, std::nullopt);
    // Not before the time-out (generous on the other side: the deadline of exchange).
    EXPECT_GE(std::chrono::steady_clock::now() - sent,
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  Limits::providerMessageTimeout * 0.9));
    stopAndAwait(manager);
}

TEST_F(ExtensionConnectionTest, PendingReplyEndsWithNoneWhenThePreferencesGo) {
    std::promise<std::optional<Bytes>> reply;
    std::atomic<int> calls{0};
    {
        const auto manager = saved({});
        manager->connection().startVPNTunnel();
        ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
        // A later run's objects, dropped while the extension holds the message unanswered.
        FilePreferences other;
        auto listed = runOn(io, other.loadAllFromPreferences());
        ASSERT_EQ(listed.size(), 1U);
        listed[0]->connection().sendProviderMessage(bytesOf("hold"),
                                                    [&](std::optional<Bytes> bytes) {
                                                        if (calls++ == 0)
                                                            reply.set_value(std::move(bytes));
                                                    });
    }
    // The messenger's thread has been joined: the handler ran, once, with none.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(reply.get_future().get(), std::nullopt);
    stopAndAwait(managers.front());
}

TEST_F(ExtensionConnectionTest, SendFailsAtOnceWhenNoExtensionRuns) {
    std::atomic<bool> called{false};
    auto send = [&](const std::shared_ptr<FileProxyManager>& manager) {
        try {
            manager->connection().sendProviderMessage(bytesOf("echo:x"),
                                                      [&](auto) { called = true; });
        } catch (const PreferencesError& error) {
            return error.error();
        }
        return VPNError::configurationUnknown;
    };
    const auto idle = saved({});
    EXPECT_EQ(send(idle), VPNError::connectionFailed);

    const auto failed = saved({{"start", P::text("ipc")}});
    failed->connection().startVPNTunnel();
    ASSERT_TRUE(
        eventually(io, [&] { return failed->connection().lastDisconnectError().has_value(); }));
    EXPECT_EQ(send(failed), VPNError::connectionFailed);
    EXPECT_TRUE(awaitEnded(failed));

    const auto stopped = saved({});
    stopped->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(stopped, VPNStatus::connected));
    stopAndAwait(stopped);
    EXPECT_EQ(send(stopped), VPNError::connectionFailed);
    EXPECT_FALSE(called.load());
}

TEST_F(ExtensionConnectionTest, StartNeedsASavedEnabledConfigurationAndAnInstalledExtension) {
    auto startError = [&](const std::shared_ptr<FileProxyManager>& manager) {
        try {
            manager->connection().startVPNTunnel();
        } catch (const PreferencesError& error) {
            return error.error();
        }
        return VPNError::configurationUnknown;
    };
    const auto disabled = saved({}, false);
    EXPECT_EQ(startError(disabled), VPNError::configurationDisabled);
    // The saved configuration counts, not the object's unsaved change.
    disabled->setEnabled(true);
    EXPECT_EQ(startError(disabled), VPNError::configurationDisabled);

    const auto removed = saved({});
    FilePreferences other;
    runOn(io, runOn(io, other.loadAllFromPreferences()).back()->removeFromPreferences());
    EXPECT_EQ(startError(removed), VPNError::configurationStale);

    const auto uninstalled = saved({});
    fs::remove(SystemExtension::installedExtensionPath(CaptureIdentity::provider));
    EXPECT_EQ(startError(uninstalled), VPNError::connectionFailed);
    for (const auto& manager : {disabled, removed, uninstalled}) {
        EXPECT_FALSE(connection(manager).extensionProcess());
    }
}

TEST_F(ExtensionConnectionTest, RemovingARunningConfigurationStopsItsExtension) {
    const auto manager = saved({});
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    const auto process = connection(manager).extensionProcess();
    runOn(io, manager->removeFromPreferences());
    EXPECT_EQ(manager->connection().status(), VPNStatus::invalid);
    ASSERT_TRUE(
        eventually(io, [&] { return !ProcessInfo::isRunning(process->pid, process->startTime); }));
    EXPECT_TRUE(stopped("userInitiated"));
    // The extension took its state with it.
    EXPECT_FALSE(connection(manager).extensionProcess());
    EXPECT_TRUE(runOn(io, preferences.loadAllFromPreferences()).empty());
}

// Flows handed to the running extension through its control socket.
class HandedFlowTest : public ExtensionConnectionTest {
  protected:
    using Request = netext::FlowHandoff::Request;
    using Transport = netext::FlowHandoff::Transport;
    using Verdict = netext::FlowHandoff::Verdict;

    void SetUp() override {
        ExtensionConnectionTest::SetUp();
        if (HasFatalFailure())
            return;
        manager = saved({});
        manager->connection().startVPNTunnel();
        ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
        const auto process = connection(manager).extensionProcess();
        ASSERT_TRUE(process);
        extension = process->pid;
        socket = netext::PreferencesFiles::open().socketPath(extension);
        const auto count = descriptorsOf(extension);
        ASSERT_TRUE(count);
        baseline = *count;
    }

    void TearDown() override {
        if (manager)
            stopAndAwait(manager);
        ExtensionConnectionTest::TearDown();
    }

    // None once the process is gone.
    static std::optional<std::size_t> descriptorsOf(pid_t pid) {
        const fs::path folder = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code error;
        fs::directory_iterator entries(folder, error);
        if (error)
            return std::nullopt;
        return static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
    }

    // Every descriptor a flow or a request brought is gone again. At most the baseline: the
    // extension may still have held a descriptor of its own start (its state record's) then.
    ::testing::AssertionResult descriptorsBackAtBaseline() {
        if (eventually(io, [&] {
                const auto count = descriptorsOf(extension);
                return count && *count <= baseline;
            })) {
            return ::testing::AssertionSuccess();
        }
        const auto count = descriptorsOf(extension);
        if (!count)
            return ::testing::AssertionFailure() << "the extension is gone";
        return ::testing::AssertionFailure()
               << *count << " descriptors, " << baseline << " at the start";
    }

    // A TCP flow handed to the extension for the echo port carries `text` there and back.
    void expectEchoedThroughTheExtension(const std::string& text) {
        Pair echo = pair(SOCK_STREAM);
        ASSERT_EQ(verdictOf(echo.handed.get(), tcpTo("7")), Verdict::taken);
        echo.handed.close();
        sendAll(echo.application.get(), text);
        ::shutdown(echo.application.get(), SHUT_WR);
        EXPECT_EQ(readToEnd(echo.application.get()), text);
    }

    struct Pair {
        UniqueFd application;
        UniqueFd handed;
    };
    static Pair pair(int type) {
        int ends[2];
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::system_error(errno, std::generic_category(), "socketpair");
        return {UniqueFd(ends[0]), UniqueFd(ends[1])};
    }

    std::optional<netext::FlowHandoff::Handoff> handOff(int fd, Request request) {
        return netext::FlowHandoff::handOff(socket, extension, fd, request, deadline);
    }

    std::optional<Verdict> verdictOf(int fd, Request request) {
        const auto handoff = handOff(fd, std::move(request));
        return handoff ? std::optional(handoff->verdict) : std::nullopt;
    }

    static Request tcpTo(std::string port) { return {Transport::tcp, {"127.0.0.1", port}, {}}; }

    // Everything until the end of the stream (or a wait of the deadline without data).
    static std::string readToEnd(int fd) {
        std::string text;
        char buffer[4096];
        for (;;) {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1,
                       static_cast<int>(std::chrono::milliseconds(deadline).count())) != 1) {
                return text + "<no end>";
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    static void sendAll(int fd, const std::string& text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }

    std::shared_ptr<FileProxyManager> manager;
    pid_t extension = 0;
    fs::path socket;
    std::size_t baseline = 0;
};

TEST_F(HandedFlowTest, TakenFlowsAreCarriedByTheProviderWithTheSenderAsTheirSource) {
    expectEchoedThroughTheExtension("hello, extension");
    {
        Pair source = pair(SOCK_STREAM);
        ASSERT_EQ(verdictOf(source.handed.get(), tcpTo("9")), Verdict::taken);
        source.handed.close();
        EXPECT_EQ(readToEnd(source.application.get()), std::to_string(::getpid()));
    }
    {
        Pair datagrams = pair(SOCK_DGRAM);
        const Request request{Transport::udp, {"127.0.0.1", "7"}, {"127.0.0.1", "5300"}};
        auto handoff = handOff(datagrams.handed.get(), request);
        ASSERT_TRUE(handoff);
        ASSERT_EQ(handoff->verdict, Verdict::taken);
        ASSERT_TRUE(handoff->lifetime);
        datagrams.handed.close();
        for (const std::string& datagram :
             {std::string("one"), std::string(), std::string(9000, 'x')}) {
            sendAll(datagrams.application.get(), datagram);
            pollfd waiting{datagrams.application.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&waiting, 1, 30'000), 1);
            std::string echoed(10'000, '\0');
            const ssize_t n = ::recv(datagrams.application.get(), echoed.data(), echoed.size(), 0);
            ASSERT_GE(n, 0);
            echoed.resize(static_cast<std::size_t>(n));
            EXPECT_EQ(echoed, datagram);
        }
        // The end of the flow's lifetime connection is the end of the flow: the extension lets
        // go of its socket, and the application's next datagram has nobody to go to.
        handoff->lifetime.close();
        EXPECT_TRUE(eventually(io, [&] {
            return ::send(datagrams.application.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                   errno == ECONNREFUSED;
        }));
    }
    EXPECT_TRUE(descriptorsBackAtBaseline());
}

TEST_F(HandedFlowTest, TheEndOfAUdpFlowInTheExtensionEndsItsLifetimeConnection) {
    Pair datagrams = pair(SOCK_DGRAM);
    const Request request{Transport::udp, {"127.0.0.1", "7"}, {"127.0.0.1", "8"}};
    auto handoff = handOff(datagrams.handed.get(), request);
    ASSERT_TRUE(handoff);
    ASSERT_EQ(handoff->verdict, Verdict::taken);
    // The provider let the flow go at once: the sender learns it from its connection's end.
    EXPECT_EQ(readToEnd(handoff->lifetime.get()), "");
    EXPECT_TRUE(descriptorsBackAtBaseline());
}

TEST_F(HandedFlowTest, ALeftFlowStaysTheSendersUntouched) {
    Pair left = pair(SOCK_STREAM);
    ASSERT_EQ(verdictOf(left.handed.get(), tcpTo("80")), Verdict::left);
    // The extension's copy is gone and shut nothing down: both ends still talk.
    EXPECT_TRUE(descriptorsBackAtBaseline());
    sendAll(left.application.get(), "still ours");
    left.application.close();
    EXPECT_EQ(readToEnd(left.handed.get()), "still ours");
}

// Sends `bytes` in one message with up to two `descriptors` attached; what sendmsg returns. It
// allocates nothing, so a child forked from this threaded process may call it too.
ssize_t sendHanding(int fd, ByteView bytes, std::span<const int> descriptors) {
    iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (descriptors.size() > 2) {
        errno = EINVAL;
        return -1;
    }
    if (!descriptors.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(descriptors.size() * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(descriptors.size() * sizeof(int));
        std::memcpy(CMSG_DATA(header), descriptors.data(), descriptors.size() * sizeof(int));
    }
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

void sendWithDescriptors(int fd, const Bytes& bytes, const std::vector<int>& descriptors) {
    ASSERT_EQ(sendHanding(fd, bytes, descriptors), static_cast<ssize_t>(bytes.size()));
}

TEST_F(HandedFlowTest, MalformedRequestsGetNoAnswerAndLeaveNothingBehind) {
    using netext::ControlChannel::encodeRequest;
    using netext::ControlChannel::RequestKind;
    const Bytes flow = *encodeRequest(RequestKind::flow, *netext::FlowHandoff::encode(tcpTo("7")));
    Bytes unknownTransport = flow;
    unknownTransport[netext::ControlChannel::headerSize] = 99;
    const Bytes message = *encodeRequest(RequestKind::appMessage, bytesOf("echo:x"));
    struct Case {
        const char* name;
        Bytes request;
        std::size_t descriptors;
    };
    const Case cases[] = {
        {"flow without its socket", flow, 0},
        {"flow with two sockets", flow, 2},
        {"unknown transport", unknownTransport, 1},
        {"app message with a socket", message, 1},
        {"flow request cut short", Bytes(flow.begin(), flow.end() - 3), 1},
    };
    // One extension serves all cases: one per case would cost each sanitizer run seconds.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair first = pair(SOCK_STREAM);
        Pair second = pair(SOCK_STREAM);
        std::vector<int> attached{first.handed.get(), second.handed.get()};
        attached.resize(c.descriptors);
        const UniqueFd control = netext::ControlChannel::connectToExtension(socket, extension);
        ASSERT_TRUE(control);
        sendWithDescriptors(control.get(), c.request, attached);
        ::shutdown(control.get(), SHUT_WR);
        EXPECT_EQ(readToEnd(control.get()), "");
    }
    // A socket of the wrong kind for its transport, through the real sender.
    Pair datagrams = pair(SOCK_DGRAM);
    EXPECT_EQ(verdictOf(datagrams.handed.get(), tcpTo("7")), std::nullopt);
    EXPECT_TRUE(descriptorsBackAtBaseline());
    expectEchoedThroughTheExtension("after all that");
}

// What a sender on the control socket prints, and how it ended (tests/platform/control_peer_main).
struct SenderRun {
    int status = -1;
    std::string out;
};

SenderRun runSender(const std::string& kind, const std::vector<std::string>& arguments) {
    const fs::path program =
        fs::read_symlink("/proc/self/exe").parent_path() / ("kestrova-test-control-" + kind);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    UniqueFd read(ends[0]);
    UniqueFd write(ends[1]);
    using Stream = SpawnRequest::Stream;
    const pid_t pid = spawnProcess({program, arguments, std::nullopt, Stream::null(),
                                    Stream::from(write.get()), Stream::inherited()});
    write.close();
    SenderRun run;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(read.get(), buffer, sizeof buffer)) > 0)
        run.out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!run.out.empty() && run.out.back() == '\n')
        run.out.pop_back();
    return run;
}

// The control socket serves only the team's signed processes: stop and app messages from the
// helper alone (this test runs signed as the helper, and its own stop ends each case), flows from
// any of the team's tools; an unsigned process of the same user drives nothing.
TEST_F(HandedFlowTest, OnlyTheTeamsSignedSendersAreServed) {
    struct Case {
        const char* what;
        const char* sender;  // kestrova-test-control-SENDER
        std::vector<std::string> request;
        std::string printed;  // what the sender prints; "pid" for its own process id
    };
    const Case cases[] = {
        {"an unsigned sender's stop", "unsigned", {"stop"}, ""},
        {"an unsigned sender's app message", "unsigned", {"message", "echo:x"}, "none"},
        {"an unsigned sender's flow", "unsigned", {"flow"}, "refused"},
        {"a team tool's stop", "signed", {"stop"}, ""},
        {"a team tool's app message", "signed", {"message", "echo:x"}, "none"},
        {"a team tool's flow", "signed", {"flow"}, "pid"},
    };
    // One extension serves all cases: one per case would cost each sanitizer run seconds.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments{c.request.front(), socket.string(),
                                           std::to_string(extension)};
        arguments.insert(arguments.end(), c.request.begin() + 1, c.request.end());
        const SenderRun run = runSender(c.sender, arguments);
        EXPECT_EQ(run.status, 0);
        if (c.printed == "pid") {
            EXPECT_FALSE(run.out.empty());
            EXPECT_NE(run.out, "refused");
            EXPECT_NE(run.out, "none");
        } else {
            EXPECT_EQ(run.out, c.printed);
        }
        // Still capturing: nothing stopped it.
        EXPECT_EQ(manager->connection().status(), VPNStatus::connected);
        expectEchoedThroughTheExtension("still here");
    }
    // The helper's own app message is answered.
    const UniqueFd control = netext::ControlChannel::connectToExtension(socket, extension);
    ASSERT_TRUE(control);
    const Bytes message = *netext::ControlChannel::encodeRequest(
        netext::ControlChannel::RequestKind::appMessage, bytesOf("echo:ours"));
    sendAll(control.get(), std::string(message.begin(), message.end()));
    EXPECT_EQ(readToEnd(control.get()), std::string("\x01\x00\x00\x00\x04ours", 9));
    EXPECT_TRUE(descriptorsBackAtBaseline());
}

// A process that connected and then ended is never credited, nor is the process that was given
// its id afterwards: a child connects, passes the connection to this process and ends; once it is
// reaped its id is given to another child (clone3 with set_tid), and only then is the flow request
// sent on the first child's connection. Its source would be the second child, which never spoke.
TEST_F(HandedFlowTest, APeerWhoseIdWasRecycledIsNeverCredited) {
    int carrier[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, carrier), 0);
    UniqueFd parentEnd(carrier[0]);
    UniqueFd childEnd(carrier[1]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);

    UniqueFd control;
    pid_t recycled = -1;
    int wake[2];
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    UniqueFd wakeRead(wake[0]);
    UniqueFd wakeWrite(wake[1]);
    // Another process may take the freed id first: then the round is tried again.
    for (int attempt = 0; attempt < 20 && recycled < 0; ++attempt) {
        const pid_t first = ::fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 ||
                ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                ::_exit(1);
            }
            const std::uint8_t byte = 0;
            ::_exit(sendHanding(childEnd.get(), ByteView(&byte, 1), std::span(&fd, 1)) == 1 ? 0
                                                                                            : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(first, &status, 0), first);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::vector<UniqueFd> passed;
        std::uint8_t byte = 0;
        ASSERT_EQ(netext::ControlChannel::receive(parentEnd.get(), std::span(&byte, 1), passed), 1);
        ASSERT_EQ(passed.size(), 1U);
        control = std::move(passed.front());

        clone_args arguments{};
        arguments.exit_signal = SIGCHLD;
        pid_t wanted = first;
        arguments.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
        arguments.set_tid_size = 1;
        const long second = ::syscall(SYS_clone3, &arguments, sizeof arguments);
        if (second == 0) {
            // Its copy of the writing end would keep its own read from ever ending.
            ::close(wakeWrite.get());
            char ignored;
            [[maybe_unused]] const ssize_t n = ::read(wakeRead.get(), &ignored, 1);
            ::_exit(0);
        }
        if (second < 0) {
            ASSERT_EQ(errno, EEXIST) << "clone3 with set_tid";
            continue;
        }
        recycled = static_cast<pid_t>(second);
    }
    ASSERT_GT(recycled, 0) << "no freed process id could be given again";

    Pair source = pair(SOCK_STREAM);
    const Bytes request = *netext::ControlChannel::encodeRequest(
        netext::ControlChannel::RequestKind::flow, *netext::FlowHandoff::encode(tcpTo("9")));
    // The extension may have cut the connection already, having found its sender gone at once:
    // then this send fails, and that is a refusal as well.
    {
        const int handed = source.handed.get();
        [[maybe_unused]] const ssize_t sent =
            sendHanding(control.get(), request, std::span(&handed, 1));
    }
    source.handed.close();
    // No verdict, and nothing credited to the process that now has the id.
    EXPECT_EQ(readToEnd(control.get()), "");
    EXPECT_EQ(readToEnd(source.application.get()), "");
    wakeWrite.close();
    int status = 0;
    EXPECT_EQ(::waitpid(recycled, &status, 0), recycled);
    EXPECT_TRUE(descriptorsBackAtBaseline());
}

// A flow is a connected socket: a listening socket or one connected to nothing is refused before
// it costs the provider anything.
TEST_F(HandedFlowTest, SocketsThatAreNoFlowsAreRefused) {
    const auto tcp = [] {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            throw std::system_error(errno, std::generic_category(), "socket");
        return fd;
    };
    const auto bound = [&](bool listening) {
        UniqueFd fd = tcp();
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            (listening && ::listen(fd.get(), 4) != 0)) {
            throw std::system_error(errno, std::generic_category(), "bind");
        }
        return fd;
    };
    const auto unixListener = [] {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract name: nothing to remove afterwards.
        const std::string name = "kestrova-test-listener-" + std::to_string(::getpid());
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        if (!fd ||
            ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) !=
                0 ||
            ::listen(fd.get(), 4) != 0) {
            throw std::system_error(errno, std::generic_category(), "unix listener");
        }
        return fd;
    };
    struct Case {
        const char* what;
        UniqueFd socket;
    };
    Case cases[] = {
        {"a listening TCP socket", bound(true)},
        {"a listening Unix stream socket", unixListener()},
        {"a TCP socket never connected", tcp()},
        {"a bound TCP socket never connected", bound(false)},
    };
    // One extension serves all cases: one per case would cost each sanitizer run seconds.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verdictOf(c.socket.get(), tcpTo("7")), std::nullopt);
    }
    EXPECT_TRUE(descriptorsBackAtBaseline());
    expectEchoedThroughTheExtension("after all that");
}

// Pending control connections are capped per sender: past its cap a sender's further connections
// are closed at once, while those it already has keep their time and other senders are served.
// The held ones wait for an app message's payload that never comes, well within the request's
// time-out.
TEST_F(HandedFlowTest, ASendersConnectionsPastItsCapAreClosedAtOnce) {
    const Bytes header = *netext::ControlChannel::encodeRequest(
        netext::ControlChannel::RequestKind::appMessage, Bytes(1000));
    const std::string head(header.begin(), header.begin() + netext::ControlChannel::headerSize);
    std::vector<UniqueFd> held;
    // The cap a sender has; held while their payload is awaited.
    constexpr std::size_t cap = 16;
    for (std::size_t i = 0; i < cap; ++i) {
        held.push_back(netext::ControlChannel::connectToExtension(socket, extension));
        ASSERT_TRUE(held.back());
        sendAll(held.back().get(), head);
    }
    for (int i = 0; i < 4; ++i) {
        const UniqueFd extra = netext::ControlChannel::connectToExtension(socket, extension);
        ASSERT_TRUE(extra);
        EXPECT_EQ(readToEnd(extra.get()), "");
    }
    const SenderRun other =
        runSender("signed", {"flow", socket.string(), std::to_string(extension)});
    EXPECT_NE(other.out, "refused");
    for (const UniqueFd& connection : held) {
        pollfd waiting{connection.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a held connection was closed";
    }
    held.clear();
    EXPECT_TRUE(descriptorsBackAtBaseline());
    expectEchoedThroughTheExtension("after all that");
}

// An extension out of descriptors neither spins nor stops serving: silent control connections use
// up what is left and more wait behind them, accepting pauses (the extension's processor time
// stays far below the time that passes), every silent connection is cut off at the header's
// deadline, and a flow offered afterwards is carried.
TEST_F(HandedFlowTest, OutOfDescriptorsTheExtensionWaitsInsteadOfSpinning) {
    const auto count = descriptorsOf(extension);
    ASSERT_TRUE(count);
    // Room for a few connections (each holds its socket, and its sender's pidfd), and more wait.
    const rlimit narrow{*count + 8, *count + 8};
    ASSERT_EQ(::prlimit(extension, RLIMIT_NOFILE, &narrow, nullptr), 0);
    // User and system time (fields 14 and 15 of /proc/PID/stat), in clock ticks.
    const auto cpuTicks = [&]() -> std::uint64_t {
        std::ifstream file("/proc/" + std::to_string(extension) + "/stat");
        std::string line;
        std::getline(file, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        std::uint64_t ticks = 0;
        for (int number = 3; number <= 15 && fields >> field; ++number) {
            if (number >= 14)
                ticks += std::stoull(field);
        }
        return ticks;
    };
    const std::uint64_t cpuBefore = cpuTicks();
    const auto wallBefore = std::chrono::steady_clock::now();

    std::vector<UniqueFd> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(netext::ControlChannel::connectToExtension(socket, extension));
        ASSERT_TRUE(idle.back());
    }
    for (const UniqueFd& connection : idle)
        EXPECT_EQ(readToEnd(connection.get()), "");

    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count() *
        static_cast<double>(::sysconf(_SC_CLK_TCK));
    // A spinning accept loop would take a whole processor for all that time; half of one, at a
    // generous measure, is already far more than waiting takes.
    EXPECT_LT(static_cast<double>(cpuTicks() - cpuBefore), wall / 2 + 2);
    expectEchoedThroughTheExtension("once the silent ones are gone");
    // The narrowed limit stays: the extension ends with the test.
    idle.clear();
    EXPECT_TRUE(descriptorsBackAtBaseline());
}

}  // namespace
}  // namespace kestrova
