// The extension as its own process: a stored configuration started through the network-extension
// preferences launches the installed, signed extension, which meets the reference engine.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "lifecycle/ProviderConfiguration.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/preferences/FilePreferences.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "provider/ProviderMessage.hpp"
#include "tests/platform/ExtensionProcessSupport.hpp"
#include "tests/platform/NetextTestSupport.hpp"
#include "tests/provider/ReferenceEngine.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/SigningMaterial.hpp"
#include "tests/support/TestPeer.hpp"

namespace kestrova {
namespace {

using P = PropertyList;
using testing::eventually;
using testing::runOn;

constexpr auto replyGuard = std::chrono::seconds(30);

Bytes quiesceRequest(const StartParameters& parameters) {
    return bytesOf(R"({"protocolVersion":1,"operation":"quiesce","session":")" +
                   parameters.session.lowercase() + R"(","capability":")" + parameters.capability +
                   R"("})");
}

class ProviderProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTROVA_REQUIRE_PRIVATE_INSTALLATION();
        const auto error = SystemExtension::installExtension(
            KESTROVA_TEST_EXTENSION, CaptureIdentity::provider, testing::signingCertificate().team);
        ASSERT_FALSE(error) << error.message();
    }

    // No process left behind: every extension a test launched has ended by its end.
    void TearDown() override { testing::expectNoExtensionLeft(io, managers); }

    // Saves the configuration the helper would store for these parameters, changed by `spoil`.
    std::shared_ptr<FileProxyManager> saved(
        const StartParameters& parameters,
        const std::function<void(TunnelProviderProtocol&)>& spoil = {}) {
        auto protocol = ProviderConfiguration::providerProtocol(parameters, Uuid::random());
        if (spoil)
            spoil(protocol);
        auto manager = std::dynamic_pointer_cast<FileProxyManager>(preferences.make());
        manager->setProtocolConfiguration(ProtocolConfiguration(protocol));
        manager->setLocalizedDescription(std::string(ProviderConfiguration::localizedDescription));
        manager->setEnabled(true);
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

    // Sends an app message and waits for its one answer.
    std::optional<std::optional<Bytes>> exchange(const std::shared_ptr<FileProxyManager>& manager,
                                                 Bytes message) {
        auto reply = std::make_shared<std::promise<std::optional<Bytes>>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        manager->connection().sendProviderMessage(std::move(message),
                                                  [reply, calls](std::optional<Bytes> bytes) {
                                                      if ((*calls)++ == 0)
                                                          reply->set_value(std::move(bytes));
                                                  });
        auto future = reply->get_future();
        if (future.wait_for(replyGuard) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    testing::StateHome home;
    boost::asio::io_context io;
    FilePreferences preferences;
    std::vector<std::shared_ptr<FileProxyManager>> managers;
};

TEST_F(ProviderProcessTest, ReachesConnectedWithTheEngineAndStops) {
    testing::ReferenceEngine engine;
    const auto manager = saved(engine.parameters());
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));
    EXPECT_FALSE(manager->connection().lastDisconnectError());

    manager->connection().stopVPNTunnel();
    EXPECT_TRUE(awaitStatus(manager, VPNStatus::disconnected));
    EXPECT_TRUE(awaitEnded(manager));
    EXPECT_FALSE(manager->connection().lastDisconnectError());
}

TEST_F(ProviderProcessTest, QuiesceRequestEndsTheSessionAndTheProxyRunsOnUntilStopped) {
    testing::ReferenceEngine engine;
    const auto parameters = engine.parameters();
    const auto manager = saved(parameters);
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitStatus(manager, VPNStatus::connected));

    const Bytes success(ProviderMessage::successReply.begin(), ProviderMessage::successReply.end());
    const std::optional<std::optional<Bytes>> succeeded(std::in_place, success);
    const std::optional<std::optional<Bytes>> noData(std::in_place, std::nullopt);
    EXPECT_EQ(exchange(manager, quiesceRequest(parameters)), succeeded);
    // No session any more: a second request gets no data, and the proxy does not give up.
    EXPECT_EQ(exchange(manager, quiesceRequest(parameters)), noData);
    EXPECT_EQ(manager->connection().status(), VPNStatus::connected);

    manager->connection().stopVPNTunnel();
    EXPECT_TRUE(awaitStatus(manager, VPNStatus::disconnected));
    EXPECT_TRUE(awaitEnded(manager));
}

TEST_F(ProviderProcessTest, EngineClosingTheControlConnectionEndsTheExtension) {
    testing::ReferenceEngine engine({"--close-control-after", "0"});
    const auto manager = saved(engine.parameters());
    manager->connection().startVPNTunnel();
    EXPECT_TRUE(awaitEnded(manager));
    EXPECT_EQ(manager->connection().status(), VPNStatus::disconnected);
    // The start itself succeeded; the provider gave up afterwards.
    EXPECT_FALSE(manager->connection().lastDisconnectError());
}

struct ProviderProcessFailedStartShowsItsErrorObjectInTheConnectionStateCase {
    const char* name;
    std::function<void(TunnelProviderProtocol&)> spoil;
    ErrorObject expected;
};

void PrintTo(const ProviderProcessFailedStartShowsItsErrorObjectInTheConnectionStateCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ProviderProcessFailedStartShowsItsErrorObjectInTheConnectionStateCase>
providerProcessFailedStartShowsItsErrorObjectInTheConnectionStateCases() {
    return {
        {"engineNotListening", {}, errorObject(IPCError::disconnected)},
        {"engineIsThisUnsignedTest",
         [](TunnelProviderProtocol& protocol) {
             protocol.providerConfiguration->insert_or_assign("enginePID", P::integer(::getpid()));
         },
         errorObject(IPCError::unauthorized)},
        {"missingProtocolVersion",
         [](TunnelProviderProtocol& protocol) {
             protocol.providerConfiguration->erase("protocolVersion");
         },
         errorObject(RequestError::invalid)},
        {"socketPathOfFivePieces",
         [](TunnelProviderProtocol& protocol) {
             protocol.serverAddress = "/private/tmp/extra" + *protocol.serverAddress;
         },
         errorObject(IPCError::invalidFrame)},
    };
}

class ProviderProcessFailedStartShowsItsErrorObjectInTheConnectionState
    : public ProviderProcessTest,
      public ::testing::WithParamInterface<
          ProviderProcessFailedStartShowsItsErrorObjectInTheConnectionStateCase> {};

TEST_P(ProviderProcessFailedStartShowsItsErrorObjectInTheConnectionState,
       FailedStartShowsItsErrorObjectInTheConnectionState) {
    const auto& c = GetParam();
    // A process signed as the engine, with nothing listening on the session's socket.
    auto engine = testing::PeerProcess::announced(testing::testPeerPath("engine"));
    const auto session = Uuid::random();
    const StartParameters parameters{
        session, HelperRequest::engineSocketPath(::getuid(), session.lowercase()), engine.pid(),
        testing::TestPeer::randomCapability()};
    const auto manager = saved(parameters, c.spoil);
    manager->connection().startVPNTunnel();
    ASSERT_TRUE(awaitEnded(manager));
    EXPECT_EQ(manager->connection().status(), VPNStatus::disconnected);
    EXPECT_EQ(manager->connection().lastDisconnectError(),
              (ConnectionError{std::string(c.expected.domain), c.expected.code}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderProcessFailedStartShowsItsErrorObjectInTheConnectionState,
    ::testing::ValuesIn(providerProcessFailedStartShowsItsErrorObjectInTheConnectionStateCases()),
    testing::caseNameOf<ProviderProcessFailedStartShowsItsErrorObjectInTheConnectionStateCase>);

}  // namespace
}  // namespace kestrova
