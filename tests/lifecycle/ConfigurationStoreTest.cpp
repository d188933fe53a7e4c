// The configuration store over the real network-extension preferences of a temporary state root:
// records on disk, a real extension process (store_extension_main.cpp) for the quiesce exchange,
// and the platform's failures provoked for real wherever the platform can be made to fail.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "lifecycle/Limits.hpp"
#include "lifecycle/MacConfigurationStore.hpp"
#include "lifecycle/ProviderConfiguration.hpp"
#include "platform/Limits.hpp"
#include "platform/netext/Records.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "tests/lifecycle/StoreTestSupport.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/SigningMaterial.hpp"

namespace kestrova {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using P = PropertyList;
using testing::PhaseCapture;
using testing::runOn;
using Phase = StartupPhase;

using Operation = std::function<asio::awaitable<void>(ConfigurationStore&, Configuration)>;

asio::awaitable<void> discard(asio::awaitable<ConnectionState> state) {
    co_await std::move(state);
}

// The five operations that find their manager through the store's records.
const std::vector<std::pair<std::string, Operation>>& recordedOperations() {
    static const std::vector<std::pair<std::string, Operation>> operations{
        {"start", [](ConfigurationStore& s, Configuration c) { return s.start(c); }},
        {"quiesce", [](ConfigurationStore& s, Configuration c) { return s.quiesce(c); }},
        {"stop", [](ConfigurationStore& s, Configuration c) { return s.stop(c); }},
        {"state", [](ConfigurationStore& s, Configuration c) { return discard(s.state(c)); }},
        {"remove", [](ConfigurationStore& s, Configuration c) { return s.remove(c); }},
    };
    return operations;
}

std::optional<LifecycleError> lifecycleError(const std::exception_ptr& failure) {
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const LifecycleError& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<VPNError> platformError(const std::exception_ptr& failure) {
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const PreferencesError& error) {
        return error.error();
    } catch (...) {
    }
    return std::nullopt;
}

// The preferences' state root refuses every access while it has other permission bits than 0700:
// the platform's own read and write failure, for as long as the object lives.
class UnreadablePreferences {
  public:
    explicit UnreadablePreferences(fs::path root) : root_(std::move(root)) {
        if (::chmod(root_.c_str(), 0755) != 0)
            throw std::runtime_error("chmod");
    }
    ~UnreadablePreferences() { ::chmod(root_.c_str(), 0700); }
    UnreadablePreferences(const UnreadablePreferences&) = delete;
    UnreadablePreferences& operator=(const UnreadablePreferences&) = delete;

  private:
    fs::path root_;
};

constexpr std::string_view confirmation = R"({"protocolVersion":1,"quiesced":true})";

asio::awaitable<std::exception_ptr> outcomeOf(asio::awaitable<void> operation) {
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failure;
}

// The extension's reply to the first exchange is let through only once the second exchange has
// reached the extension, so that it arrives while the second waits.
asio::awaitable<void> releaseFirstWhenSecondArrives(
    asio::local::stream_protocol::acceptor* gate, asio::local::stream_protocol::socket first,
    std::optional<asio::local::stream_protocol::socket>* second) {
    *second = co_await gate->async_accept(asio::use_awaitable);
    co_await asio::async_write(first, asio::buffer("x", 1), asio::use_awaitable);
}

struct LateReplies {
    std::exception_ptr first;
    Limits::Seconds firstTook{};
    std::exception_ptr second;
};

asio::awaitable<void> quiesceTwiceWithLateReplies(std::shared_ptr<MacConfigurationStore> store,
                                                  Configuration configuration, std::string gatePath,
                                                  LateReplies* result) {
    const auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::acceptor gate(executor,
                                                asio::local::stream_protocol::endpoint(gatePath));

    const auto begin = std::chrono::steady_clock::now();
    result->first = co_await outcomeOf(store->quiesce(configuration));
    result->firstTook = std::chrono::steady_clock::now() - begin;

    auto first = co_await gate.async_accept(asio::use_awaitable);
    std::optional<asio::local::stream_protocol::socket> second;
    asio::co_spawn(executor, releaseFirstWhenSecondArrives(&gate, std::move(first), &second),
                   asio::detached);
    result->second = co_await outcomeOf(store->quiesce(configuration));
    if (second)
        co_await asio::async_write(*second, asio::buffer("x", 1), asio::use_awaitable);
}

class ConfigurationStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KESTROVA_REQUIRE_PRIVATE_INSTALLATION();
        const auto error = SystemExtension::installExtension(
            testing::besideTests("kestrova-test-store-extension"), CaptureIdentity::provider,
            testing::signingCertificate().team);
        ASSERT_FALSE(error) << error.message();
    }

    void TearDown() override { testing::expectNoExtensionRuns(io, spy->launched); }

    std::shared_ptr<MacConfigurationStore> newStore() {
        return std::make_shared<MacConfigurationStore>(
            io, std::make_shared<testing::SpyPreferences>(spy));
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        return runOn(io, std::move(task));
    }

    template <typename T>
    std::exception_ptr failureOf(asio::awaitable<T> task) {
        try {
            runOn(io, std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // Runs the task until it has completed; true when it left the main executor with nothing to
    // do, no time-out still pending.
    bool runLeavingNothingBehind(asio::awaitable<void> task) {
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        io.restart();
        while (!done && io.run_one() != 0) {
        }
        if (!done)
            throw std::logic_error("the task waits for nothing");
        io.poll();
        const bool idle = io.stopped();
        io.run();
        if (failure)
            std::rethrow_exception(failure);
        return idle;
    }

    static StartParameters parameters(std::string capability = "confirm") {
        const Uuid session = Uuid::random();
        return StartParameters{session,
                               "/private/tmp/kestrova-capture-" + std::to_string(::getuid()) + "-" +
                                   session.lowercase() + "/engine.sock",
                               static_cast<std::int32_t>(::getpid()), std::move(capability)};
    }

    // Someone else's program on the machine, saving straight into the preferences.
    std::shared_ptr<TransparentProxyManager> saveElsewhere(ProtocolConfiguration protocol) {
        auto manager = machine.make();
        manager->setProtocolConfiguration(std::move(protocol));
        manager->setLocalizedDescription("elsewhere");
        manager->setEnabled(true);
        run(manager->saveToPreferences());
        return manager;
    }

    std::vector<std::shared_ptr<TransparentProxyManager>> listedElsewhere() {
        return run(machine.loadAllFromPreferences());
    }

    static Configuration configurationWith(const Uuid& id, const Uuid& session = Uuid::random()) {
        return Configuration{id, std::string(CaptureIdentity::owner),
                             std::string(CaptureIdentity::provider), session,
                             ConnectionState::disconnected};
    }

    Configuration startedAndConnected(const std::shared_ptr<MacConfigurationStore>& on,
                                      const Configuration& configuration) {
        run(on->start(configuration));
        EXPECT_EQ(run(testing::awaitState(on, configuration, ConnectionState::connected)),
                  ConnectionState::connected);
        return configuration;
    }

    void stopAndRemove(const std::shared_ptr<MacConfigurationStore>& on,
                       const Configuration& configuration) {
        run(on->stop(configuration));
        EXPECT_EQ(run(testing::awaitState(on, configuration, ConnectionState::disconnected)),
                  ConnectionState::disconnected);
        run(on->remove(configuration));
    }

    testing::StateHome home;
    asio::io_context io;
    std::shared_ptr<testing::PreferencesSpy> spy = std::make_shared<testing::PreferencesSpy>();
    FilePreferences machine;
    std::shared_ptr<MacConfigurationStore> store = newStore();
};

struct ConfigurationStoreStatusCase {
    const char* name;
    int status;
    ConnectionState state;
};

void PrintTo(const ConfigurationStoreStatusCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ConfigurationStoreStatusCase> configurationStoreStatusCases() {
    return {
        {"Invalid", VPNStatus::invalid, ConnectionState::disconnected},
        {"Disconnected", VPNStatus::disconnected, ConnectionState::disconnected},
        {"Connecting", VPNStatus::connecting, ConnectionState::connecting},
        {"Connected", VPNStatus::connected, ConnectionState::connected},
        {"Reasserting", VPNStatus::reasserting, ConnectionState::connecting},
        {"Disconnecting", VPNStatus::disconnecting, ConnectionState::disconnecting},
        {"Six", 6, ConnectionState::unknown},
        {"Seven", 7, ConnectionState::unknown},
        {"LargestInt", INT_MAX, ConnectionState::unknown},
        {"MinusOne", -1, ConnectionState::unknown},
        {"SmallestInt", INT_MIN, ConnectionState::unknown},
    };
}

class ConfigurationStoreStatus : public ::testing::TestWithParam<ConfigurationStoreStatusCase> {};

TEST_P(ConfigurationStoreStatus, MapsEveryPlatformStatus) {
    const auto& c = GetParam();
    EXPECT_EQ(MacConfigurationStore::connectionState(c.status), c.state) << c.status;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationStoreStatus,
                         ::testing::ValuesIn(configurationStoreStatusCases()),
                         testing::caseNameOf<ConfigurationStoreStatusCase>);

TEST_F(ConfigurationStoreTest, CreateSavesTheSessionsConfigurationEnabled) {
    const auto session = parameters("secret-capability");
    const auto created = run(store->create(session));

    EXPECT_TRUE(created.isOwned());
    EXPECT_EQ(created.session, session.session);
    EXPECT_EQ(created.state, ConnectionState::disconnected);
    const auto listed = listedElsewhere();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->localizedDescription(), "Kestrova Network Capture");
    EXPECT_TRUE(listed[0]->isEnabled());
    EXPECT_EQ(listed[0]->protocolConfiguration(),
              ProtocolConfiguration(MacConfigurationStore::providerProtocol(session, created.id)));

    // A later run lists it under the same id and session.
    const auto loaded = run(newStore()->load());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], created);
}

struct ConfigurationStoreForeignConfigurationsCase {
    const char* name;
    // From a protocol of this system's own under an id of its own.
    ProtocolConfiguration (*protocol)(TunnelProviderProtocol owned);
};

void PrintTo(const ConfigurationStoreForeignConfigurationsCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ConfigurationStoreForeignConfigurationsCase>
configurationStoreForeignConfigurationsCases() {
    using T = TunnelProviderProtocol;
    return {
        {"no owner entry",
         [](T p) -> ProtocolConfiguration {
             p.providerConfiguration->erase("owner");
             return p;
         }},
        {"numeric owner",
         [](T p) -> ProtocolConfiguration {
             p.providerConfiguration->insert_or_assign("owner", P::integer(1));
             return p;
         }},
        {"owner in other letter case",
         [](T p) -> ProtocolConfiguration {
             p.providerConfiguration->insert_or_assign("owner",
                                                       P::text("Kestrova-Network-Capture-v1"));
             return p;
         }},
        {"owner with a trailing space",
         [](T p) -> ProtocolConfiguration {
             p.providerConfiguration->insert_or_assign("owner",
                                                       P::text("kestrova-network-capture-v1 "));
             return p;
         }},
        {"the helper as provider",
         [](T p) -> ProtocolConfiguration {
             p.providerBundleIdentifier = std::string(CaptureIdentity::helper);
             return p;
         }},
        {"no provider",
         [](T p) -> ProtocolConfiguration {
             p.providerBundleIdentifier.reset();
             return p;
         }},
        {"no provider configuration",
         [](T p) -> ProtocolConfiguration {
             p.providerConfiguration.reset();
             return p;
         }},
        {"not a tunnel-provider protocol",
         [](T) -> ProtocolConfiguration { return OtherProtocol{"ikev2"}; }},
    };
}

class ConfigurationStoreForeignConfigurations
    : public ConfigurationStoreTest,
      public ::testing::WithParamInterface<ConfigurationStoreForeignConfigurationsCase> {};

TEST_P(ConfigurationStoreForeignConfigurations,
       ForeignConfigurationsAreNeverListedRecordedOrTouched) {
    const auto& c = GetParam();
    auto owned = MacConfigurationStore::providerProtocol(parameters(), Uuid::random());
    // Under an id of its own, so that an operation could find it if it were recorded.
    owned.providerConfiguration->insert_or_assign(
        std::string(ProviderConfiguration::Key::configuration),
        P::text(Uuid::random().uppercase()));
    const ProtocolConfiguration protocol = c.protocol(owned);
    saveElsewhere(protocol);
    const auto* tunnel = std::get_if<TunnelProviderProtocol>(&protocol);
    const auto id = tunnel ? ProviderConfiguration::configurationId(*tunnel) : std::nullopt;
    const Configuration foreign = configurationWith(id.value_or(Uuid::random()));
    const auto before = listedElsewhere();

    EXPECT_TRUE(run(store->load()).empty());
    for (const auto& [name, operation] : recordedOperations()) {
        EXPECT_EQ(lifecycleError(failureOf(operation(*store, foreign))),
                  LifecycleError::inspectionFailed)
            << c.name << ": " << name;
    }
    EXPECT_TRUE(spy->launched.empty());
    EXPECT_TRUE(spy->sent.empty());

    // Nothing changed, nothing removed.
    const auto after = listedElsewhere();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i]->protocolConfiguration(), before[i]->protocolConfiguration());
        EXPECT_TRUE(after[i]->isEnabled());
        EXPECT_EQ(after[i]->connection().status(), VPNStatus::disconnected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationStoreForeignConfigurations,
                         ::testing::ValuesIn(configurationStoreForeignConfigurationsCases()),
                         testing::caseNameOf<ConfigurationStoreForeignConfigurationsCase>);

TEST_F(ConfigurationStoreTest, OneIdInTwoLetterCasesFailsTheLoadButKeepsTheEarlierRecorded) {
    const Uuid id = Uuid::random();
    auto first = MacConfigurationStore::providerProtocol(parameters(), id);
    auto second = MacConfigurationStore::providerProtocol(parameters(), id);
    second.providerConfiguration->insert_or_assign("configuration", P::text(id.lowercase()));
    saveElsewhere(first);
    saveElsewhere(second);

    EXPECT_EQ(lifecycleError(failureOf(store->load())), LifecycleError::inspectionFailed);

    // The one listed first was recorded before the clash was found.
    EXPECT_EQ(run(store->state(configurationWith(id))), ConnectionState::disconnected);
    run(store->remove(configurationWith(id)));
    const auto left = listedElsewhere();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->protocolConfiguration(), ProtocolConfiguration(second));
}

struct ConfigurationStoreAnUnreadableIdOrSessionIsNewOnEveryLoadCase {
    const char* name;
    std::optional<P> (*configuration)(const Uuid& id);  // none: the entry is missing
    std::optional<P> (*session)(const Uuid& session);
    bool stableId;
    bool stableSession;
};

void PrintTo(const ConfigurationStoreAnUnreadableIdOrSessionIsNewOnEveryLoadCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ConfigurationStoreAnUnreadableIdOrSessionIsNewOnEveryLoadCase>
configurationStoreAnUnreadableIdOrSessionIsNewOnEveryLoadCases() {
    using O = std::optional<P>;
    using U = const Uuid&;
    const auto upper = [](U u) -> O { return P::text(u.uppercase()); };
    const auto lower = [](U u) -> O { return P::text(u.lowercase()); };
    const auto missing = [](U) -> O { return std::nullopt; };
    return {
        {"both readable", upper, lower, true, true},
        {"lower-case id, upper-case session", lower, upper, true, true},
        {"id not UUID text", [](U) -> O { return P::text("not-a-uuid"); }, lower, false, true},
        {"id a number", [](U) -> O { return P::integer(7); }, lower, false, true},
        {"id missing", missing, lower, false, true},
        {"id with braces", [](U id) -> O { return P::text("{" + id.uppercase() + "}"); }, lower,
         false, true},
        {"session not UUID text", upper, [](U) -> O { return P::text("session"); }, true, false},
        {"session missing", upper, missing, true, false},
    };
}

class ConfigurationStoreAnUnreadableIdOrSessionIsNewOnEveryLoad
    : public ConfigurationStoreTest,
      public ::testing::WithParamInterface<
          ConfigurationStoreAnUnreadableIdOrSessionIsNewOnEveryLoadCase> {};

TEST_P(ConfigurationStoreAnUnreadableIdOrSessionIsNewOnEveryLoad,
       AnUnreadableIdOrSessionIsNewOnEveryLoad) {
    const auto& c = GetParam();
    const Uuid id = Uuid::random();
    const Uuid session = Uuid::random();
    auto protocol = MacConfigurationStore::providerProtocol(parameters(), id);
    auto& dictionary = *protocol.providerConfiguration;
    dictionary.erase("configuration");
    dictionary.erase("session");
    if (const auto configuration = c.configuration(id))
        dictionary.emplace("configuration", *configuration);
    if (const auto saved = c.session(session))
        dictionary.emplace("session", *saved);
    saveElsewhere(protocol);

    const auto first = run(store->load());
    const auto second = run(store->load());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].id == second[0].id, c.stableId);
    EXPECT_EQ(first[0].id == id, c.stableId);
    EXPECT_EQ(first[0].session == second[0].session, c.stableSession);
    EXPECT_EQ(first[0].session == session, c.stableSession);
    // Listed under whatever id it got, it can be reached through that id.
    EXPECT_EQ(run(store->state(second[0])), ConnectionState::disconnected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationStoreAnUnreadableIdOrSessionIsNewOnEveryLoad,
    ::testing::ValuesIn(configurationStoreAnUnreadableIdOrSessionIsNewOnEveryLoadCases()),
    testing::caseNameOf<ConfigurationStoreAnUnreadableIdOrSessionIsNewOnEveryLoadCase>);

TEST_F(ConfigurationStoreTest, OnlyConfigurationsThisStoreListedOrCreatedCanBeReached) {
    const auto created = run(store->create(parameters()));
    const auto other = newStore();
    for (const auto& [name, operation] : recordedOperations()) {
        EXPECT_EQ(lifecycleError(failureOf(operation(*other, created))),
                  LifecycleError::inspectionFailed)
            << name;
    }
    EXPECT_TRUE(spy->launched.empty());

    // A configuration is found by its id, and only when it claims the system's identity.
    const auto renamed = [&](std::string owner, std::string provider) {
        auto configuration = created;
        configuration.owner = std::move(owner);
        configuration.provider = std::move(provider);
        return configuration;
    };
    const Configuration impostors[] = {
        renamed("kestrova-network-capture-v2", std::string(CaptureIdentity::provider)),
        renamed(std::string(CaptureIdentity::owner), std::string(CaptureIdentity::helper)),
    };
    for (const auto& impostor : impostors) {
        for (const auto& [name, operation] : recordedOperations()) {
            EXPECT_EQ(lifecycleError(failureOf(operation(*store, impostor))),
                      LifecycleError::inspectionFailed)
                << impostor.owner << " " << impostor.provider << ": " << name;
        }
    }

    const auto listed = run(other->load());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(run(other->state(created)), ConnectionState::disconnected);
    run(other->quiesce(created));
    startedAndConnected(other, created);
    stopAndRemove(other, created);
    EXPECT_TRUE(listedElsewhere().empty());
}

TEST_F(ConfigurationStoreTest, AFailedRemovalKeepsTheRecordSoTheRemovalCanBeRetried) {
    const auto created = run(store->create(parameters()));
    {
        UnreadablePreferences unreadable(home.root());
        EXPECT_EQ(platformError(failureOf(store->remove(created))),
                  VPNError::configurationReadWriteFailed);
    }
    EXPECT_EQ(listedElsewhere().size(), 1u);
    run(store->remove(created));
    EXPECT_TRUE(listedElsewhere().empty());
    EXPECT_EQ(lifecycleError(failureOf(store->remove(created))), LifecycleError::inspectionFailed);
}

TEST_F(ConfigurationStoreTest, AConfigurationRemovedElsewhereStaysRecordedAndStale) {
    const auto created = run(store->create(parameters()));
    for (const auto& manager : listedElsewhere())
        run(manager->removeFromPreferences());
    // Each attempt reaches the platform again, which no longer knows the configuration.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(platformError(failureOf(store->remove(created))), VPNError::configurationStale);
        EXPECT_EQ(platformError(failureOf(store->state(created))), VPNError::configurationStale);
    }
}

TEST_F(ConfigurationStoreTest, AConfigurationTakenOverElsewhereIsNoLongerTouched) {
    const auto created = run(store->create(parameters()));
    auto taken = listedElsewhere().at(0);
    auto protocol = std::get<TunnelProviderProtocol>(*taken->protocolConfiguration());
    protocol.providerConfiguration->insert_or_assign("owner", P::text("someone-else"));
    taken->setProtocolConfiguration(protocol);
    run(taken->saveToPreferences());

    // The reload shows the change.
    EXPECT_EQ(lifecycleError(failureOf(store->state(created))), LifecycleError::inspectionFailed);
    // From then on the store's copy shows it too.
    for (const auto& [name, operation] : recordedOperations()) {
        EXPECT_EQ(lifecycleError(failureOf(operation(*store, created))),
                  LifecycleError::inspectionFailed)
            << name;
    }
    const auto left = listedElsewhere();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->protocolConfiguration(), ProtocolConfiguration(protocol));
    EXPECT_TRUE(left[0]->isEnabled());
}

TEST_F(ConfigurationStoreTest, AStartThePlatformRefusesFailsWithThePlatformsError) {
    const auto created = run(store->create(parameters()));
    fs::remove(SystemExtension::installedExtensionPath(CaptureIdentity::provider));
    EXPECT_EQ(platformError(failureOf(store->start(created))), VPNError::connectionFailed);
    EXPECT_TRUE(spy->launched.empty());
}

TEST_F(ConfigurationStoreTest, StopRequestsTheStopDisablesAndSaves) {
    const auto created = startedAndConnected(store, run(store->create(parameters())));
    run(store->stop(created));
    EXPECT_EQ(run(testing::awaitState(store, created, ConnectionState::disconnected)),
              ConnectionState::disconnected);
    EXPECT_FALSE(listedElsewhere().at(0)->isEnabled());
    EXPECT_EQ(platformError(failureOf(store->start(created))), VPNError::configurationDisabled);
    run(store->remove(created));
}

// The save of a stop cannot be made to fail for real without also keeping the stop request from
// reaching the extension, which must happen first.
TEST_F(ConfigurationStoreTest, AFailedStopSaveComesAfterTheStopRequestAndTheDisabling) {
    const auto created = startedAndConnected(store, run(store->create(parameters())));
    spy->failSave = VPNError::configurationReadWriteFailed;
    EXPECT_EQ(platformError(failureOf(store->stop(created))),
              VPNError::configurationReadWriteFailed);
    spy->failSave.reset();
    EXPECT_EQ(run(testing::awaitState(store, created, ConnectionState::disconnected)),
              ConnectionState::disconnected);
    // Disabled in the manager, not in the preferences: the save never ran.
    EXPECT_TRUE(listedElsewhere().at(0)->isEnabled());
    run(store->remove(created));
}

// A start that has failed for good is told from one that is only slow, or stopped: by the error
// object that the extension's failed start left in its connection's state.
TEST_F(ConfigurationStoreTest, StartFailedOnlyForAStartTheExtensionEndedWithAnError) {
    const auto failing = run(store->create(parameters("fail-start")));
    EXPECT_FALSE(run(store->startFailed(failing))) << "never started";
    run(store->start(failing));
    ASSERT_EQ(run(testing::awaitState(store, failing, ConnectionState::disconnected)),
              ConnectionState::disconnected);
    EXPECT_TRUE(run(store->startFailed(failing)));
    run(store->remove(failing));

    const auto stopped = startedAndConnected(store, run(store->create(parameters())));
    EXPECT_FALSE(run(store->startFailed(stopped))) << "connected";
    run(store->stop(stopped));
    ASSERT_EQ(run(testing::awaitState(store, stopped, ConnectionState::disconnected)),
              ConnectionState::disconnected);
    EXPECT_FALSE(run(store->startFailed(stopped))) << "stopped";
    run(store->remove(stopped));
}

// Another process that holds the preferences' lock stalls no operation on the main executor:
// the store waits for the lock on a timer, and the executor serves everything else meanwhile.
TEST_F(ConfigurationStoreTest, AHeldPreferencesLockLeavesTheMainExecutorFree) {
    const fs::path lockFile = netext::PreferencesFiles::open().root().path() / "preferences.lock";
    // A lock of its own open file: to the store's it is another holder, as another process is.
    UniqueFd held(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    bool created = false;
    bool served = false;
    asio::co_spawn(io, store->create(parameters()),
                   [&](std::exception_ptr failure, Configuration) { created = !failure; });
    asio::steady_timer meanwhile(io, std::chrono::milliseconds(50));
    meanwhile.async_wait([&](const boost::system::error_code&) {
        served = !created;
        held.close();
    });
    io.run();
    io.restart();
    EXPECT_TRUE(served) << "the save did not wait, or the executor waited with it";
    EXPECT_TRUE(created);
    EXPECT_EQ(run(newStore()->load()).size(), 1u);
}

TEST_F(ConfigurationStoreTest, QuiesceOfAConfigurationWithoutARunningExtensionSendsNothing) {
    const auto created = run(store->create(parameters()));
    run(store->quiesce(created));  // never started
    startedAndConnected(store, created);
    run(store->stop(created));
    ASSERT_EQ(run(testing::awaitState(store, created, ConnectionState::disconnected)),
              ConnectionState::disconnected);
    run(store->quiesce(created));  // ended
    EXPECT_TRUE(spy->sent.empty());
    run(store->remove(created));
}

TEST_F(ConfigurationStoreTest, QuiesceSendsTheFourMemberRequestWithTheStoredCapability) {
    const auto session = parameters("cap-\xc3\xa4-\"quoted\"-42");
    const auto created = startedAndConnected(store, run(store->create(session)));

    // A later run that never saw the start input.
    const auto later = newStore();
    ASSERT_EQ(run(later->load()).size(), 1u);
    // Once the reply has decided, its time-out is of no further use.
    EXPECT_TRUE(runLeavingNothingBehind(later->quiesce(created)));

    ASSERT_EQ(spy->sent.size(), 1u);
    const std::string request(textOf(spy->sent[0]));
    const auto object = nlohmann::json::parse(request);
    ASSERT_TRUE(object.is_object());
    EXPECT_EQ(object.size(), 4u);
    EXPECT_TRUE(object.at("protocolVersion").is_number_integer());
    EXPECT_EQ(object.at("protocolVersion"), 1);
    EXPECT_EQ(object.at("operation"), "quiesce");
    EXPECT_EQ(object.at("session"), session.session.lowercase());
    EXPECT_EQ(object.at("capability"), session.capability);
    // Compact: nothing between the tokens.
    EXPECT_EQ(request, object.dump());
    EXPECT_EQ(request.find_first_of(" \n\t\r"), std::string::npos);

    stopAndRemove(later, created);
}

struct ConfigurationStoreQuiesceFailsUnverifiedWithoutAConfirmationCase {
    const char* name;
    std::optional<P> (*capability)();  // none: the entry is missing
    std::size_t sent;
};

void PrintTo(const ConfigurationStoreQuiesceFailsUnverifiedWithoutAConfirmationCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ConfigurationStoreQuiesceFailsUnverifiedWithoutAConfirmationCase>
configurationStoreQuiesceFailsUnverifiedWithoutAConfirmationCases() {
    using O = std::optional<P>;
    return {
        {"the extension answers with no data", []() -> O { return P::text("silent"); }, 1},
        {"no capability", []() -> O { return std::nullopt; }, 0},
        {"a capability that is no text", []() -> O { return P::integer(42); }, 0},
    };
}

class ConfigurationStoreQuiesceFailsUnverifiedWithoutAConfirmation
    : public ConfigurationStoreTest,
      public ::testing::WithParamInterface<
          ConfigurationStoreQuiesceFailsUnverifiedWithoutAConfirmationCase> {};

TEST_P(ConfigurationStoreQuiesceFailsUnverifiedWithoutAConfirmation,
       QuiesceFailsUnverifiedWithoutAConfirmation) {
    const auto& c = GetParam();
    auto protocol = MacConfigurationStore::providerProtocol(parameters(), Uuid::random());
    if (auto capability = c.capability())
        protocol.providerConfiguration->insert_or_assign("capability", std::move(*capability));
    else
        protocol.providerConfiguration->erase("capability");
    saveElsewhere(protocol);
    const auto listed = run(store->load());
    ASSERT_EQ(listed.size(), 1u);
    startedAndConnected(store, listed[0]);
    EXPECT_EQ(lifecycleError(failureOf(store->quiesce(listed[0]))), LifecycleError::stopUnverified);
    EXPECT_EQ(spy->sent.size(), c.sent);
    stopAndRemove(store, listed[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationStoreQuiesceFailsUnverifiedWithoutAConfirmation,
    ::testing::ValuesIn(configurationStoreQuiesceFailsUnverifiedWithoutAConfirmationCases()),
    testing::caseNameOf<ConfigurationStoreQuiesceFailsUnverifiedWithoutAConfirmationCase>);

// The exchange waits 2.0 s for the extension, and a reply that comes later decides nothing: not
// the exchange it belonged to, and not the next one.
TEST_F(ConfigurationStoreTest, AReplyAfterTheTimeOutIsIgnored) {
    testing::TempDir scratch;
    const auto gate = (scratch / "gate").string();
    const auto created = startedAndConnected(store, run(store->create(parameters("gate:" + gate))));

    LateReplies result;
    run(quiesceTwiceWithLateReplies(store, created, gate, &result));

    EXPECT_EQ(lifecycleError(result.first), LifecycleError::stopUnverified);
    // Decided by the store's own time-out, not by the platform's later one.
    EXPECT_GE(result.firstTook, Limits::appReplyTimeout);
    EXPECT_LT(result.firstTook, Limits::providerMessageTimeout - Limits::Seconds(2.0));
    EXPECT_EQ(lifecycleError(result.second), LifecycleError::stopUnverified);

    // Both confirmations did come back, each after its exchange had been decided.
    ASSERT_TRUE(spy->awaitReplies(2));
    for (const auto& reply : spy->replies) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(textOf(*reply), confirmation);
    }
    io.restart();
    io.poll();
    stopAndRemove(store, created);
}

TEST_F(ConfigurationStoreTest, AReplyAfterTheStoreHasGoneIsDropped) {
    testing::TempDir scratch;
    testing::Gate gate(scratch / "gate");
    const auto created =
        startedAndConnected(store, run(store->create(parameters("gate:" + gate.path().string()))));
    {
        asio::io_context own;
        const auto gone = std::make_shared<MacConfigurationStore>(
            own, std::make_shared<testing::SpyPreferences>(spy));
        ASSERT_EQ(runOn(own, gone->load()).size(), 1u);
        EXPECT_EQ(lifecycleError([&] {
                      try {
                          runOn(own, gone->quiesce(created));
                      } catch (...) {
                          return std::current_exception();
                      }
                      return std::exception_ptr();
                  }()),
                  LifecycleError::stopUnverified);
    }
    // The store and its executor are gone; the reply comes now.
    ASSERT_TRUE(gate.awaitArrival());
    gate.open();
    ASSERT_TRUE(spy->awaitReplies(1));
    EXPECT_EQ(textOf(spy->replies.at(0).value()), confirmation);
    stopAndRemove(store, created);
}

// The control socket of a running extension vanishing is what a send that fails at once looks
// like: the exchange is decided there and then, without waiting for the time-out.
TEST_F(ConfigurationStoreTest, AMessageThatCannotBeSentFailsAtOnce) {
    const auto created = startedAndConnected(store, run(store->create(parameters())));
    ASSERT_EQ(spy->launched.size(), 1u);
    const auto extension = spy->launched[0];
    fs::remove(netext::PreferencesFiles::open().socketPath(extension.pid));

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(lifecycleError(failureOf(store->quiesce(created))), LifecycleError::stopUnverified);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, Limits::appReplyTimeout);
    EXPECT_EQ(spy->sent.size(), 1u);
    EXPECT_TRUE(spy->replies.empty());

    // Without its socket the extension hears of a stop only by signal.
    ASSERT_EQ(::kill(extension.pid, SIGTERM), 0);
    EXPECT_EQ(run(testing::awaitState(store, created, ConnectionState::disconnected)),
              ConnectionState::disconnected);
    run(store->remove(created));
}

TEST_F(ConfigurationStoreTest, EveryOperationEmitsItsPhasesAsItsStepsSucceed) {
    const auto session = parameters();
    PhaseCapture phases;

    EXPECT_TRUE(run(store->load()).empty());
    EXPECT_EQ(phases.take(), (std::vector{Phase::preferencesLoading, Phase::preferencesLoaded}));
    const auto created = run(store->create(session));
    EXPECT_EQ(phases.take(), (std::vector{Phase::preferencesSaving, Phase::preferencesSaved,
                                          Phase::preferencesReloaded}));
    run(store->start(created));
    EXPECT_EQ(phases.take(), std::vector{Phase::nativeConnecting});
    EXPECT_EQ(run(testing::awaitState(store, created, ConnectionState::connected)),
              ConnectionState::connected);
    run(store->quiesce(created));
    run(store->stop(created));
    EXPECT_EQ(run(testing::awaitState(store, created, ConnectionState::disconnected)),
              ConnectionState::disconnected);
    run(store->remove(created));
    EXPECT_EQ(phases.take(), std::vector<Phase>{});
    EXPECT_TRUE(run(store->load()).empty());
    EXPECT_EQ(phases.take(), (std::vector{Phase::preferencesLoading, Phase::preferencesLoaded}));

    // A configuration the store cannot find is refused before anything is emitted.
    EXPECT_EQ(lifecycleError(failureOf(store->start(created))), LifecycleError::inspectionFailed);
    EXPECT_EQ(phases.take(), std::vector<Phase>{});
}

struct ConfigurationStoreAFailedStepEndsThePhasesAndPassesItsErrorOnCase {
    const char* name;
    bool unreadable;                     // the preferences refuse every access
    std::optional<VPNError> failReload;  // the reload after a successful save fails
    bool load;                           // load() rather than create()
    std::vector<Phase> phases;
    VPNError error;
    std::size_t saved;
};

void PrintTo(const ConfigurationStoreAFailedStepEndsThePhasesAndPassesItsErrorOnCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ConfigurationStoreAFailedStepEndsThePhasesAndPassesItsErrorOnCase>
configurationStoreAFailedStepEndsThePhasesAndPassesItsErrorOnCases() {
    return {
        {"load",
         true,
         std::nullopt,
         true,
         {Phase::preferencesLoading},
         VPNError::configurationReadWriteFailed,
         0},
        {"create: save",
         true,
         std::nullopt,
         false,
         {Phase::preferencesSaving},
         VPNError::configurationReadWriteFailed,
         0},
        // A reload cannot be made to fail for real right after its save succeeded.
        {"create: reload",
         false,
         VPNError::configurationReadWriteFailed,
         false,
         {Phase::preferencesSaving, Phase::preferencesSaved},
         VPNError::configurationReadWriteFailed,
         1},
    };
}

class ConfigurationStoreAFailedStepEndsThePhasesAndPassesItsErrorOn
    : public ConfigurationStoreTest,
      public ::testing::WithParamInterface<
          ConfigurationStoreAFailedStepEndsThePhasesAndPassesItsErrorOnCase> {};

TEST_P(ConfigurationStoreAFailedStepEndsThePhasesAndPassesItsErrorOn,
       AFailedStepEndsThePhasesAndPassesItsErrorOn) {
    const auto& c = GetParam();
    for (const auto& manager : listedElsewhere())
        run(manager->removeFromPreferences());
    spy->failReload = c.failReload;
    std::exception_ptr failure;
    std::vector<Phase> emitted;
    {
        std::optional<UnreadablePreferences> unreadable;
        if (c.unreadable)
            unreadable.emplace(home.root());
        PhaseCapture phases;
        failure = c.load ? failureOf(store->load()) : failureOf(store->create(parameters()));
        emitted = phases.take();
    }
    spy->failReload.reset();
    EXPECT_EQ(platformError(failure), c.error);
    EXPECT_EQ(emitted, c.phases);
    // After a failed reload the saved configuration stays in the preferences.
    EXPECT_EQ(listedElsewhere().size(), c.saved);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationStoreAFailedStepEndsThePhasesAndPassesItsErrorOn,
    ::testing::ValuesIn(configurationStoreAFailedStepEndsThePhasesAndPassesItsErrorOnCases()),
    testing::caseNameOf<ConfigurationStoreAFailedStepEndsThePhasesAndPassesItsErrorOnCase>);

// Callers on another executor: every step of the store still runs on the main executor, and the
// caller resumes on its own.
TEST_F(ConfigurationStoreTest, OperationsRunOnTheMainExecutorWhoeverCallsThem) {
    const auto mainThread = std::this_thread::get_id();
    asio::io_context callers;
    auto session = parameters();
    std::vector<std::thread::id> resumedOn;

    const auto sequence = [](std::shared_ptr<MacConfigurationStore> store, StartParameters session,
                             std::vector<std::thread::id>* resumedOn) -> asio::awaitable<void> {
        co_await store->load();
        resumedOn->push_back(std::this_thread::get_id());
        const auto created = co_await store->create(session);
        resumedOn->push_back(std::this_thread::get_id());
        co_await store->state(created);
        resumedOn->push_back(std::this_thread::get_id());
        co_await store->quiesce(created);
        co_await store->stop(created);
        co_await store->remove(created);
        resumedOn->push_back(std::this_thread::get_id());
    };

    auto guard = asio::make_work_guard(io);
    std::exception_ptr failure;
    std::thread callerThread([&] {
        asio::co_spawn(callers, sequence(store, session, &resumedOn), [&](std::exception_ptr e) {
            failure = e;
            asio::post(io, [&] { guard.reset(); });
        });
        callers.run();
    });
    io.restart();
    io.run();
    callerThread.join();

    if (failure)
        std::rethrow_exception(failure);
    EXPECT_EQ(spy->callers, std::set{mainThread});
    ASSERT_EQ(resumedOn.size(), 4u);
    for (const auto& id : resumedOn)
        EXPECT_NE(id, mainThread);
    EXPECT_TRUE(listedElsewhere().empty());
}

// The lifecycle carries a stop it has begun to its end; a store operation must not be cut short
// when its caller is cancelled, not even before the main executor has taken it up.
TEST_F(ConfigurationStoreTest, ACancelledCallerDoesNotCutAnOperationShort) {
    const auto created = startedAndConnected(store, run(store->create(parameters())));
    asio::io_context callers;
    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> outcome;
    asio::co_spawn(
        callers, store->quiesce(created),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { outcome = e; }));
    callers.poll();  // the caller has handed the operation over and waits
    cancel.emit(asio::cancellation_type::all);
    io.restart();
    io.run();
    callers.run();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(spy->sent.size(), 1u);
    stopAndRemove(store, created);
}

}  // namespace
}  // namespace kestrova
