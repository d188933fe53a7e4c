#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/Errors.hpp"
#include "platform/extension/ExtensionHost.hpp"
#include "platform/extension/ProviderHost.hpp"
#include "platform/netext/PreferencesError.hpp"
#include "tests/platform/NetextTestSupport.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova {
namespace {

using testing::runOn;

// A provider driven by the test: each entry point runs what the test put in.
class ScriptedProvider final : public ProxyProvider {
  public:
    std::function<boost::asio::awaitable<void>(ScriptedProvider&)> start;
    std::function<void(Bytes, AppMessageCompletion)> message;
    std::atomic<int> stops{0};
    std::atomic<bool> stopRanOnPool{false};
    std::thread::id startThread;

    boost::asio::awaitable<void> startProxy(std::optional<PropertyList::Dictionary>) override {
        startThread = std::this_thread::get_id();
        if (start)
            co_await start(*this);
    }
    boost::asio::awaitable<void> stopProxy(ProviderStopReason) override {
        stopRanOnPool = std::this_thread::get_id() != testThread;
        ++stops;
        co_return;
    }
    void handleAppMessage(Bytes bytes, AppMessageCompletion completion) override {
        if (message) {
            message(std::move(bytes), std::move(completion));
        } else {
            ProxyProvider::handleAppMessage(std::move(bytes), std::move(completion));
        }
    }

    const std::thread::id testThread = std::this_thread::get_id();
};

class ProviderHostTest : public ::testing::Test {
  protected:
    ProviderHostTest() : host(pool.get_executor(), configuration(), provider) {}

    static ProtocolConfiguration configuration() {
        TunnelProviderProtocol protocol;
        protocol.serverAddress = "/x";
        return protocol;
    }

    // Every answer one app message got; the first is awaited across threads.
    struct Answers {
        std::mutex lock;
        std::vector<std::optional<Bytes>> replies;
        std::promise<void> first;
    };

    std::shared_ptr<Answers> send(const std::string& text) {
        auto answers = std::make_shared<Answers>();
        host.deliverAppMessage(bytesOf(text), [answers](std::optional<Bytes> reply) {
            std::lock_guard guard(answers->lock);
            answers->replies.push_back(std::move(reply));
            if (answers->replies.size() == 1)
                answers->first.set_value();
        });
        return answers;
    }

    boost::asio::thread_pool pool{2};
    boost::asio::io_context io;
    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    ProviderHost host;
};

TEST_F(ProviderHostTest, GivesTheConfigurationAndRecordsSettings) {
    TransparentProxyNetworkSettings settings{"127.0.0.1", {NetworkRule{}}};
    settings.includedNetworkRules[0].direction = TrafficDirection::outbound;
    provider->start = [&](ScriptedProvider& self) -> boost::asio::awaitable<void> {
        EXPECT_EQ(self.protocolConfiguration(), configuration());
        EXPECT_TRUE(self.executor());
        co_await self.setTunnelNetworkSettings(settings);
    };
    EXPECT_FALSE(host.networkSettings());
    runOn(io, host.start());
    EXPECT_NE(provider->startThread, std::this_thread::get_id());
    EXPECT_EQ(host.networkSettings(), settings);

    // Settings the platform could not apply are refused and change nothing.
    auto invalid = settings;
    invalid.tunnelRemoteAddress = "localhost";
    try {
        runOn(io, provider->setTunnelNetworkSettings(invalid));
        ADD_FAILURE() << "accepted";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::make_error_code(std::errc::invalid_argument));
    }
    EXPECT_EQ(host.networkSettings(), settings);
    runOn(io, provider->setTunnelNetworkSettings(std::nullopt));
    EXPECT_FALSE(host.networkSettings());
}

TEST_F(ProviderHostTest, StartRethrowsAndStopAlwaysCompletes) {
    provider->start = [](ScriptedProvider&) -> boost::asio::awaitable<void> {
        throw RequestError::invalid;
        co_return;
    };
    EXPECT_THROW(runOn(io, host.start()), RequestError);
    runOn(io, host.stop(ProviderStopReason::userInitiated));
    EXPECT_EQ(provider->stops.load(), 1);
    EXPECT_TRUE(provider->stopRanOnPool.load());
}

// A provider that answers each app message in its own way, as the message's text says.
class ProviderHostAppMessageTest : public ProviderHostTest {
  protected:
    ProviderHostAppMessageTest() {
        provider->message = [this](Bytes bytes, AppMessageCompletion completion) {
            const std::string text(textOf(bytes));
            if (text == "twice") {
                completion(bytesOf("first"));
                completion(bytesOf("second"));
            } else if (text == "drop") {
                completion = nullptr;
            } else if (text == "throw") {
                throw std::runtime_error("provider fault");
            } else if (text == "other thread") {
                std::thread([completion] { completion(bytesOf("late")); }).join();
            } else if (text == "keep then drop") {
                std::lock_guard guard(keptLock);
                kept.push_back(std::move(completion));
            }
        };
    }

    std::vector<AppMessageCompletion> kept;
    std::mutex keptLock;
};

struct ProviderHostEveryAppMessageIsAnsweredExactlyOnceCase {
    const char* message;
    std::optional<Bytes> reply;
};

void PrintTo(const ProviderHostEveryAppMessageIsAnsweredExactlyOnceCase& c, std::ostream* out) {
    *out << c.message;
}

std::vector<ProviderHostEveryAppMessageIsAnsweredExactlyOnceCase>
providerHostEveryAppMessageIsAnsweredExactlyOnceCases() {
    return {
        {"twice", bytesOf("first")},       {"drop", std::nullopt},    {"throw", std::nullopt},
        {"other thread", bytesOf("late")}, {"unknown", std::nullopt},
    };
}

class ProviderHostEveryAppMessageIsAnsweredExactlyOnce
    : public ProviderHostAppMessageTest,
      public ::testing::WithParamInterface<ProviderHostEveryAppMessageIsAnsweredExactlyOnceCase> {};

TEST_P(ProviderHostEveryAppMessageIsAnsweredExactlyOnce, EveryAppMessageIsAnsweredExactlyOnce) {
    const auto& c = GetParam();
    const auto answers = send(c.message);
    answers->first.get_future().wait();
    // Once the pool has finished, no answer can follow any more: it got exactly one.
    pool.join();
    ASSERT_EQ(answers->replies.size(), 1U) << c.message;
    EXPECT_EQ(answers->replies[0], c.reply) << c.message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderHostEveryAppMessageIsAnsweredExactlyOnce,
    ::testing::ValuesIn(providerHostEveryAppMessageIsAnsweredExactlyOnceCases()),
    [](const ::testing::TestParamInfo<ProviderHostEveryAppMessageIsAnsweredExactlyOnceCase>& info) {
        return testing::caseName(info.param.message);
    });

// A completion kept and then dropped unanswered still answers, with none.
TEST_F(ProviderHostAppMessageTest, AKeptCompletionDroppedUnansweredAnswersNone) {
    auto keptAnswers = send("keep then drop");
    ASSERT_TRUE(testing::eventually(io, [&] {
        std::lock_guard guard(keptLock);
        return kept.size() == 1;
    }));
    {
        std::lock_guard guard(keptLock);
        kept.clear();
    }
    keptAnswers->first.get_future().wait();
    pool.join();
    ASSERT_EQ(keptAnswers->replies.size(), 1U);
    EXPECT_EQ(keptAnswers->replies[0], std::nullopt);
}

// Without a completion nobody waits; the provider is still told.
TEST_F(ProviderHostTest, AnAppMessageWithoutACompletionStillReachesTheProvider) {
    std::promise<bool> delivered;
    provider->message = [&](Bytes, AppMessageCompletion completion) {
        delivered.set_value(!completion);
    };
    host.deliverAppMessage(bytesOf("x"), nullptr);
    EXPECT_TRUE(delivered.get_future().get());
}

TEST_F(ProviderHostTest, CancelIsReportedOnceWhoeverCallsFirst) {
    std::atomic<int> reported{0};
    host.onCancel([&] { ++reported; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { provider->cancelProxy(); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(reported.load(), 1);
    EXPECT_TRUE(host.cancelled());
    // A handler set after the cancel hears of it at once.
    bool late = false;
    host.onCancel([&] { late = true; });
    EXPECT_TRUE(late);
}

TEST(ProxyProviderTest, OutsideAHostThereAreNoServices) {
    ScriptedProvider provider;
    EXPECT_EQ(provider.protocolConfiguration(), ProtocolConfiguration(OtherProtocol{}));
    EXPECT_FALSE(provider.executor());
    provider.cancelProxy();
    boost::asio::io_context io;
    EXPECT_THROW(runOn(io, provider.setTunnelNetworkSettings(std::nullopt)), std::system_error);
}

TEST(ProxyProviderTest, ServicesEndWithTheHost) {
    boost::asio::thread_pool pool(1);
    boost::asio::io_context io;
    auto provider = std::make_shared<ScriptedProvider>();
    bool reported = false;
    {
        ProviderHost host(pool.get_executor(), TunnelProviderProtocol{}, provider);
        host.onCancel([&] { reported = true; });
    }
    provider->cancelProxy();
    EXPECT_FALSE(reported);
    EXPECT_THROW(runOn(io, provider->setTunnelNetworkSettings(std::nullopt)), std::system_error);
}

struct NetworkSettingsTestCase {
    const char* name;
    TransparentProxyNetworkSettings settings;
    bool valid;
};

void PrintTo(const NetworkSettingsTestCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<NetworkSettingsTestCase> networkSettingsTestCases() {
    auto with = [](auto change) {
        TransparentProxyNetworkSettings settings{"127.0.0.1", {NetworkRule{}}};
        change(settings);
        return settings;
    };
    return {
        {"every outbound flow", with([](auto&) {}), true},
        {"no rules", with([](auto& s) { s.includedNetworkRules.clear(); }), true},
        {"IPv6 tunnel", with([](auto& s) { s.tunnelRemoteAddress = "::1"; }), true},
        {"host name", with([](auto& s) { s.tunnelRemoteAddress = "localhost"; }), false},
        {"empty address", with([](auto& s) { s.tunnelRemoteAddress.clear(); }), false},
        {"prefix without network",
         with([](auto& s) { s.includedNetworkRules[0].remotePrefix = 8; }), false},
        {"IPv4 network /32", with([](auto& s) {
             s.includedNetworkRules[0].remoteNetwork = HostEndpoint{"10.0.0.0", "0"};
             s.includedNetworkRules[0].remotePrefix = 32;
         }),
         true},
        {"IPv4 network /33", with([](auto& s) {
             s.includedNetworkRules[0].remoteNetwork = HostEndpoint{"10.0.0.0", "0"};
             s.includedNetworkRules[0].remotePrefix = 33;
         }),
         false},
        {"IPv6 network /128", with([](auto& s) {
             s.includedNetworkRules[0].localNetwork = HostEndpoint{"fe80::", "0"};
             s.includedNetworkRules[0].localPrefix = 128;
         }),
         true},
        {"negative prefix", with([](auto& s) {
             s.includedNetworkRules[0].localNetwork = HostEndpoint{"fe80::", "0"};
             s.includedNetworkRules[0].localPrefix = -1;
         }),
         false},
        {"named network", with([](auto& s) {
             s.includedNetworkRules[0].remoteNetwork = HostEndpoint{"example.com", "0"};
         }),
         false},
    };
}

class NetworkSettingsTest : public ::testing::TestWithParam<NetworkSettingsTestCase> {};

TEST_P(NetworkSettingsTest, Validity) {
    const auto& c = GetParam();
    EXPECT_EQ(isValid(c.settings), c.valid) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, NetworkSettingsTest,
                         ::testing::ValuesIn(networkSettingsTestCases()),
                         testing::caseNameOf<NetworkSettingsTestCase>);

struct ErrorObjectTestCase {
    const char* name;
    ConnectionError actual;
    ConnectionError expected;
};

void PrintTo(const ErrorObjectTestCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ErrorObjectTestCase> errorObjectTestCases() {
    auto of = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return errorObjectOf(std::current_exception());
        }
        return ConnectionError{};
    };
    return {
        {"IPC error", of([] { throw IPCError::disconnected; }), {"CaptureLifecycle.IPCError", 2}},
        {"request error",
         of([] { throw RequestError::invalid; }),
         {"CaptureLifecycle.RequestError", 0}},
        {"lifecycle error",
         of([] { throw LifecycleError::stopUnverified; }),
         {"CaptureLifecycle.LifecycleError", 2}},
        {"JSON parse error",
         of([] { [[maybe_unused]] auto j = nlohmann::json::parse("{"); }),
         {"NSCocoaErrorDomain", 101}},
        {"JSON type error",
         of([] { (void)nlohmann::json("x").get<int>(); }),
         {"NSCocoaErrorDomain", 302}},
        {"preferences error",
         of([] { throw PreferencesError(VPNError::configurationStale); }),
         {"NEVPNErrorDomain", 4}},
        {"system error",
         of([] { throw std::system_error(EACCES, std::generic_category()); }),
         {"generic", EACCES}},
        {"anything else", of([] { throw 42; }), {std::string(unknownErrorDomain), 0}},
        {"cancellation", of([] { throwCancellation(); }), {std::string(unknownErrorDomain), 0}},
    };
}

class ErrorObjectTest : public ::testing::TestWithParam<ErrorObjectTestCase> {};

TEST_P(ErrorObjectTest, StartErrorsBecomeErrorObjects) {
    const auto& c = GetParam();
    EXPECT_EQ(c.actual, c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorObjectTest, ::testing::ValuesIn(errorObjectTestCases()),
                         testing::caseNameOf<ErrorObjectTestCase>);

}  // namespace
}  // namespace kestrova
