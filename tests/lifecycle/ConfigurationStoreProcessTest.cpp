// The configuration store and the lifecycle over it, end to end: the signed extension installed
// into a temporary state root, launched by the store's start, holding its session with the
// reference engine at the session's real socket path; the quiesce exchange answered by the
// extension's own provider.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "lifecycle/Lifecycle.hpp"
#include "lifecycle/Limits.hpp"
#include "lifecycle/MacConfigurationStore.hpp"
#include "platform/netext/Records.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "tests/lifecycle/StoreTestSupport.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/SigningMaterial.hpp"
#include "tests/tools/EngineHarness.hpp"

namespace kestrova {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Phase = StartupPhase;
using testing::runOn;

constexpr std::string_view confirmation = R"({"protocolVersion":1,"quiesced":true})";

Status status(std::int64_t configured, bool connected, bool verifiedStopped) {
    return Status{CaptureIdentity::protocolVersion, configured, connected, verifiedStopped};
}

class StoreWithRealExtensionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTROVA_REQUIRE_PRIVATE_INSTALLATION();
        const auto error = SystemExtension::installExtension(
            KESTROVA_TEST_EXTENSION, CaptureIdentity::provider, testing::signingCertificate().team);
        ASSERT_FALSE(error) << error.message();
        // The engine's own folder, at the one socket path the extension accepts.
        engine = std::make_unique<testing::EngineProcess>(
            std::vector<std::string>{"--print-start-input"});
        parameters = HelperRequest::start(bytesOf(engine->startLine().dump()), engine->pid(),
                                          static_cast<std::uint32_t>(::getuid()));
    }

    void TearDown() override {
        testing::expectNoExtensionRuns(io, spy->launched);
        if (!engine)
            return;
        const fs::path folder = fs::path(parameters.socket).parent_path();
        EXPECT_EQ(engine->stop(SIGTERM), 0) << engine->errors();
        EXPECT_FALSE(fs::exists(folder));
    }

    std::shared_ptr<MacConfigurationStore> newStore() {
        return std::make_shared<MacConfigurationStore>(
            io, std::make_shared<testing::SpyPreferences>(spy));
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return runOn(io, std::move(task));
    }

    // Nothing of the session is left in the preferences: no configuration, no connection state,
    // no control socket.
    void expectNothingLeft() {
        EXPECT_TRUE(run(machine.loadAllFromPreferences()).empty());
        const auto files = netext::PreferencesFiles::open();
        for (const auto& manager : spy->managers)
            EXPECT_FALSE(files.readConnection(manager->identifier()));
        EXPECT_TRUE(files.socketNames().empty());
        for (const auto& process : spy->launched)
            EXPECT_FALSE(ProcessInfo::isRunning(process.pid, process.startTime));
    }

    testing::StateHome home;
    asio::io_context io;
    std::shared_ptr<testing::PreferencesSpy> spy = std::make_shared<testing::PreferencesSpy>();
    FilePreferences machine;
    std::unique_ptr<testing::EngineProcess> engine;
    StartParameters parameters;
};

TEST_F(StoreWithRealExtensionTest, CarriesASessionFromCreationToRemoval) {
    const auto store = newStore();
    const auto created = run(store->create(parameters));
    run(store->start(created));
    ASSERT_EQ(spy->launched.size(), 1u);
    ASSERT_EQ(run(testing::awaitState(store, created, ConnectionState::connected)),
              ConnectionState::connected)
        << "start failed: "
        << spy->managers.at(0)
               ->connection()
               .lastDisconnectError()
               .value_or(ConnectionError{})
               .domain
        << " "
        << spy->managers.at(0)->connection().lastDisconnectError().value_or(ConnectionError{}).code;

    run(store->quiesce(created));
    ASSERT_TRUE(spy->awaitReplies(1));
    ASSERT_TRUE(spy->replies[0]);
    EXPECT_EQ(textOf(*spy->replies[0]), confirmation);
    // The session has ended, the proxy runs on until it is stopped.
    EXPECT_EQ(run(store->state(created)), ConnectionState::connected);
    // With no session left to end, the extension refuses with no data.
    try {
        run(store->quiesce(created));
        ADD_FAILURE() << "a second quiesce was confirmed";
    } catch (const LifecycleError& error) {
        EXPECT_EQ(error, LifecycleError::stopUnverified);
    }
    ASSERT_TRUE(spy->awaitReplies(2));
    EXPECT_FALSE(spy->replies[1]);

    run(store->stop(created));
    EXPECT_EQ(run(testing::awaitState(store, created, ConnectionState::disconnected)),
              ConnectionState::disconnected);
    EXPECT_FALSE(ProcessInfo::isRunning(spy->launched[0].pid, spy->launched[0].startTime));
    run(store->remove(created));
    expectNothingLeft();
}

// Each helper run makes a lifecycle over a store of its own, as the helper does.
TEST_F(StoreWithRealExtensionTest, LifecycleStartsReportsAndStopsTheSession) {
    const auto helperRun = [&] { return Lifecycle(newStore(), Limits::stateWaitTimeout); };

    std::vector<Phase> phases;
    {
        testing::PhaseCapture capture;
        EXPECT_EQ(run(helperRun().start(parameters)), status(1, true, false));
        phases = capture.take();
    }
    EXPECT_EQ(phases, (std::vector{Phase::preferencesLoading, Phase::preferencesLoaded,
                                   Phase::preferencesLoading, Phase::preferencesLoaded,
                                   Phase::preferencesSaving, Phase::preferencesSaved,
                                   Phase::preferencesReloaded, Phase::nativeConnecting,
                                   Phase::preferencesLoading, Phase::preferencesLoaded}));
    ASSERT_EQ(spy->launched.size(), 1u);
    EXPECT_TRUE(ProcessInfo::isRunning(spy->launched[0].pid, spy->launched[0].startTime));

    EXPECT_EQ(run(helperRun().status()), status(1, true, false));

    // This run never saw the start input: the quiesce proves itself with the stored capability.
    EXPECT_EQ(run(helperRun().stop(std::nullopt)), status(0, false, true));
    ASSERT_TRUE(spy->awaitReplies(1));
    ASSERT_TRUE(spy->replies[0]);
    EXPECT_EQ(textOf(*spy->replies[0]), confirmation);
    expectNothingLeft();

    EXPECT_EQ(run(helperRun().status()), status(0, false, true));
}

}  // namespace
}  // namespace kestrova
