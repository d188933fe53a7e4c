// The provider's start, control session and stop, driven in this process. This test executable
// is signed as the extension: the engine check reads the running program's own signature.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/Errors.hpp"
#include "ipc/IPCRole.hpp"
#include "platform/extension/ExtensionHost.hpp"
#include "provider/EngineMessages.hpp"
#include "provider/ProviderMessage.hpp"
#include "tests/provider/ProviderTestSupport.hpp"
#include "tests/provider/ReferenceEngine.hpp"

namespace kestrova {
namespace {

namespace asio = boost::asio;
using P = PropertyList;
using testing::ControlFeed;
using testing::flowFrom;
using testing::HandshakeMode;
using testing::PeerSession;
using testing::ProviderRig;

ConnectionError objectOf(ErrorObject object) {
    return {std::string(object.domain), object.code};
}

std::string ownPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The quiesce request the helper sends for a session.
Bytes quiesceRequest(const StartParameters& parameters) {
    return bytesOf(R"({"protocolVersion":1,"operation":"quiesce","session":")" +
                   parameters.session.lowercase() + R"(","capability":")" + parameters.capability +
                   R"("})");
}

// The reply the provider gives an app message, taken on the calling thread.
std::optional<Bytes> replyTo(TransparentProxyProvider& provider, Bytes message) {
    std::optional<std::optional<Bytes>> reply;
    provider.handleAppMessage(std::move(message),
                              [&](std::optional<Bytes> answer) { reply = std::move(answer); });
    EXPECT_TRUE(reply.has_value()) << "the completion was not called";
    return reply.value_or(std::nullopt);
}

const Bytes successReply(ProviderMessage::successReply.begin(),
                         ProviderMessage::successReply.end());

TunnelProviderProtocol& tunnel(ProtocolConfiguration& configuration) {
    return std::get<TunnelProviderProtocol>(configuration);
}

// ---------------------------------------------------------------------------------------------
// Start failures: each fails with its error, leaves no session behind and does not cancel.

struct StartFailure {
    const char* name;
    // Spoils the session or its stored configuration.
    std::function<void(PeerSession&, ProtocolConfiguration&, std::optional<testing::PeerProcess>&)>
        spoil;
    ErrorObject expected;
};

void PrintTo(const StartFailure& c, std::ostream* out) {
    *out << c.name;
}

const StartFailure startFailures[] = {
    {"wrongOwner",
     [](PeerSession&, ProtocolConfiguration& configuration, auto&) {
         tunnel(configuration)
             .providerConfiguration->insert_or_assign("owner", P::text("someone-else"));
     },
     errorObject(IPCError::unauthorized)},
    {"notOurProvider",
     [](PeerSession&, ProtocolConfiguration& configuration, auto&) {
         tunnel(configuration).providerBundleIdentifier = "com.kestrovaapp.other";
     },
     errorObject(IPCError::unauthorized)},
    {"enginePIDAsText",
     [](PeerSession& session, ProtocolConfiguration& configuration, auto&) {
         tunnel(configuration)
             .providerConfiguration->insert_or_assign(
                 "enginePID", P::text(std::to_string(session.parameters.enginePID)));
     },
     errorObject(IPCError::unauthorized)},
    {"missingProtocolVersion",
     [](PeerSession&, ProtocolConfiguration& configuration, auto&) {
         tunnel(configuration).providerConfiguration->erase("protocolVersion");
     },
     errorObject(RequestError::invalid)},
    {"socketPathOfFivePieces",
     [](PeerSession& session, ProtocolConfiguration& configuration, auto&) {
         tunnel(configuration).serverAddress = "/private/tmp/extra" + session.parameters.socket;
     },
     errorObject(IPCError::invalidFrame)},
    {"socketFolderWithoutUser",
     [](PeerSession&, ProtocolConfiguration& configuration, auto&) {
         tunnel(configuration).serverAddress = "/private/tmp/kestrova-capture/engine.sock";
     },
     errorObject(IPCError::invalidFrame)},
    {"socketFolderWithUserThatIsNoNumber",
     [](PeerSession& session, ProtocolConfiguration& configuration, auto&) {
         tunnel(configuration).serverAddress =
             "/private/tmp/kestrova-capture-x0-" + session.session.lowercase() + "/engine.sock";
     },
     errorObject(IPCError::invalidFrame)},
    {"engineIsThisProcessSignedAsTheExtension",
     [](PeerSession& session, ProtocolConfiguration& configuration, auto&) {
         session.parameters.enginePID = ::getpid();
         configuration = session.configuration();
     },
     errorObject(IPCError::unauthorized)},
    {"engineSignedUnderAnotherIdentifier",
     [](PeerSession& session, ProtocolConfiguration& configuration, auto& other) {
         other.emplace(testing::testPeerPath("other"));
         session.parameters.enginePID = other->pid();
         configuration = session.configuration();
     },
     errorObject(IPCError::unauthorized)},
    {"engineNotListening",
     [](PeerSession& session, ProtocolConfiguration&, auto&) { session.peer.stopListening(); },
     errorObject(IPCError::disconnected)},
};

class StartFailureTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(StartFailureTest, FailsWithItsErrorObjectAndLeavesNoSession) {
    PeerSession session;
    auto configuration = session.configuration();
    std::optional<testing::PeerProcess> other;
    GetParam().spoil(session, configuration, other);
    ProviderRig rig(configuration);

    const auto failure = rig.start();
    ASSERT_TRUE(failure);
    EXPECT_EQ(errorObjectOf(failure), objectOf(GetParam().expected));

    EXPECT_FALSE(rig.host().networkSettings());
    EXPECT_FALSE(rig.provider().handleNewFlow(flowFrom(::getpid())));
    EXPECT_EQ(replyTo(rig.provider(), quiesceRequest(session.parameters)), std::nullopt);
    rig.finish();
    EXPECT_FALSE(rig.cancelled());
}

INSTANTIATE_TEST_SUITE_P(Provider, StartFailureTest, ::testing::ValuesIn(startFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The control session against an engine played by the test.

class ControlSessionTest : public ::testing::Test {
  protected:
    // Starts the provider and takes the engine's end of its control connection.
    ControlFeed started() {
        auto start = rig.startAsync();
        testing::Handshake handshake;
        auto connection = session.peer.accept(&handshake);
        start.get();
        EXPECT_EQ(handshake.role, IPCRole::control);
        EXPECT_TRUE(handshake.clientVerified);
        return ControlFeed(std::move(connection));
    }

    ControlFeed intercepting() {
        auto feed = started();
        feed.send(testing::interceptionOn(session.engine.pid()));
        EXPECT_TRUE(feed.settle());
        return feed;
    }

    // A flow that the provider takes and that stays registered.
    std::shared_ptr<InMemoryTCPFlow> taken() {
        auto flow = flowFrom(::getpid());
        EXPECT_TRUE(rig.provider().handleNewFlow(flow));
        return flow;
    }

    bool admits() { return rig.provider().handleNewFlow(flowFrom(::getpid())); }

    PeerSession session;
    ProviderRig rig{session.configuration()};
};

TEST_F(ControlSessionTest, StartAppliesOneRuleForEveryOutboundFlowAndAdmitsNothingYet) {
    auto feed = started();

    NetworkRule everyOutbound;
    everyOutbound.protocol = NetworkRuleProtocol::any;
    everyOutbound.direction = TrafficDirection::outbound;
    const TransparentProxyNetworkSettings expected{"127.0.0.1", {everyOutbound}};
    EXPECT_EQ(rig.host().networkSettings(), expected);

    // Started, but the engine has not switched interception on.
    EXPECT_FALSE(admits());
    feed.send(testing::interceptionOn(session.engine.pid()));
    ASSERT_TRUE(feed.settle());

    // Admitted now, and carried to the engine on a flow connection of its own.
    auto flow = flowFrom(::getpid(), /*holdOpen=*/false, "8443");
    ASSERT_TRUE(rig.provider().handleNewFlow(flow));
    testing::Handshake handshake;
    auto connection = session.peer.accept(&handshake);
    EXPECT_EQ(handshake.role, IPCRole::flow);
    EXPECT_TRUE(handshake.clientVerified);
    const auto announced = decode<ZuzovidevIpc_NewFlow>(connection.receiveFrame());
    ASSERT_TRUE(announced);
    ASSERT_TRUE(announced->has_tcp());
    EXPECT_EQ(announced->tcp().remote_address().host(), "127.0.0.1");
    EXPECT_EQ(announced->tcp().remote_address().port(), 8443u);
    EXPECT_EQ(announced->tcp().tunnel_info().pid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(announced->tcp().tunnel_info().process_name(), ownPath());
    rig.finish();
    EXPECT_FALSE(rig.cancelled());
}

TEST_F(ControlSessionTest, EmptyActionListQuiescesAndLaterMessagesChangeNothing) {
    auto feed = intercepting();
    auto flow = taken();

    feed.sendFrame({});  // a zero-length frame: an InterceptConf without actions
    ASSERT_TRUE(feed.settle());
    EXPECT_TRUE(testing::awaitClosed(*flow));
    EXPECT_FALSE(admits());
    EXPECT_TRUE(feed.keptOpen());

    // Neither the interception message nor a list that would otherwise end the session counts.
    feed.send(testing::interceptionOn(session.engine.pid()));
    feed.send({"!1", "!2"});
    ASSERT_TRUE(feed.settle());
    EXPECT_FALSE(admits());
    EXPECT_TRUE(feed.keptOpen());
    EXPECT_FALSE(rig.cancelled());

    // The quiesced session is still there to be ended.
    EXPECT_EQ(replyTo(rig.provider(), quiesceRequest(session.parameters)), successReply);
    EXPECT_TRUE(feed.awaitClosedByProvider());
    rig.finish();
    EXPECT_FALSE(rig.cancelled());
}

// What ends the control task, and with it the session; the provider then cancels itself.
struct ControlEnd {
    const char* name;
    bool interceptFirst;
    std::function<void(ControlFeed&, pid_t engine)> act;
};

void PrintTo(const ControlEnd& c, std::ostream* out) {
    *out << c.name;
}

const ControlEnd controlEnds[] = {
    {"twoActions", true,
     [](ControlFeed& feed, pid_t engine) {
         const auto on = testing::interceptionOn(engine).front();
         feed.send({on, on});
     }},
    {"anotherProcess", true, [](ControlFeed& feed, pid_t) { feed.send({"!1"}); }},
    {"leadingZero", true,
     [](ControlFeed& feed, pid_t engine) { feed.send({"!0" + std::to_string(engine)}); }},
    {"bareBang", true, [](ControlFeed& feed, pid_t) { feed.send({"!"}); }},
    {"disallowedBeforeInterception", false,
     [](ControlFeed& feed, pid_t) { feed.send({"intercept"}); }},
    {"notAnInterceptConf", true,
     [](ControlFeed& feed, pid_t) {
         feed.sendFrame(Bytes{0x0a, 0x05, 'a'});
     }},
    {"frameOverTheLimit", true,
     [](ControlFeed& feed, pid_t) {
         feed.sendStream(Bytes{0x00, 0x10, 0x00, 0x01});  // 1,048,577 bytes announced
     }},
    {"engineCloses", true, [](ControlFeed& feed, pid_t) { feed.connection().close(); }},
    {"engineClosesAfterQuiesce", true,
     [](ControlFeed& feed, pid_t) {
         feed.sendFrame({});
         ASSERT_TRUE(feed.settle());
         feed.connection().close();
     }},
};

class ControlEndTest : public ControlSessionTest,
                       public ::testing::WithParamInterface<ControlEnd> {};

TEST_P(ControlEndTest, EndsTheSessionAndCancelsTheProxy) {
    auto feed = GetParam().interceptFirst ? intercepting() : started();
    std::shared_ptr<InMemoryTCPFlow> flow;
    if (GetParam().interceptFirst)
        flow = taken();

    GetParam().act(feed, session.engine.pid());
    ASSERT_TRUE(rig.awaitCancel());
    if (flow) {
        EXPECT_TRUE(testing::awaitClosed(*flow));
    }
    if (feed.connection().isOpen()) {
        EXPECT_TRUE(feed.awaitClosedByProvider());
    }
    EXPECT_FALSE(admits());
    EXPECT_EQ(replyTo(rig.provider(), quiesceRequest(session.parameters)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Provider, ControlEndTest, ::testing::ValuesIn(controlEnds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlSessionTest, StopEndsTheSessionWithoutCancelling) {
    auto feed = intercepting();
    auto flow = taken();

    rig.stop();
    EXPECT_TRUE(testing::awaitClosed(*flow));
    EXPECT_TRUE(feed.awaitClosedByProvider());
    EXPECT_FALSE(admits());
    EXPECT_EQ(replyTo(rig.provider(), quiesceRequest(session.parameters)), std::nullopt);
    rig.finish();
    EXPECT_FALSE(rig.cancelled());
}

TEST_F(ControlSessionTest, SecondStartReplacesTheFirstSessionWithoutCancelling) {
    auto first = intercepting();
    auto flow = taken();

    // The same stored configuration again: the same session, a new generation.
    auto second = started();
    EXPECT_TRUE(testing::awaitClosed(*flow));
    EXPECT_TRUE(first.awaitClosedByProvider());
    // The new session starts without interception, whatever the first one had.
    EXPECT_FALSE(admits());
    second.send(testing::interceptionOn(session.engine.pid()));
    ASSERT_TRUE(second.settle());
    auto next = taken();
    EXPECT_FALSE(rig.cancelled());

    rig.finish();
    EXPECT_TRUE(testing::awaitClosed(*next));
    // The first control task ended on its closed connection without touching the second session.
    EXPECT_FALSE(rig.cancelled());
}

// What a control task of a replaced start would do, had it read a frame just before its start
// was replaced: the same session, another generation.
TEST_F(ControlSessionTest, StaleGenerationOrOtherSessionChangesNothing) {
    auto feed = intercepting();
    auto flow = taken();
    auto& provider = rig.provider();
    const auto stale = Uuid::random();

    provider.apply({}, session.session, stale);                       // would quiesce
    EXPECT_NO_THROW(provider.apply({"!1"}, session.session, stale));  // would end the scope
    provider.apply({}, Uuid::random(), stale);
    EXPECT_FALSE(provider.endSession(session.session, stale));
    EXPECT_FALSE(provider.endSession(Uuid::random(), std::nullopt));
    EXPECT_EQ(flow->closeReadCount(), 0u);
    EXPECT_EQ(flow->closeWithErrorCount(), 0u);
    EXPECT_TRUE(feed.keptOpen());
    EXPECT_TRUE(admits());

    EXPECT_TRUE(provider.endSession(session.session, std::nullopt));
    EXPECT_TRUE(testing::awaitClosed(*flow));
    EXPECT_TRUE(feed.awaitClosedByProvider());
    EXPECT_FALSE(admits());
    rig.finish();
    EXPECT_FALSE(rig.cancelled());
}

// How a second start fails to connect while a session runs.
struct ConnectFailure {
    const char* name;
    std::function<void(PeerSession&)> prepare;
    bool accepts;
};

void PrintTo(const ConnectFailure& c, std::ostream* out) {
    *out << c.name;
}

const ConnectFailure connectFailures[] = {
    {"wrongProof", [](PeerSession& s) { s.peer.setMode(HandshakeMode::wrongProof); }, true},
    {"closedAfterChallenge",
     [](PeerSession& s) { s.peer.setMode(HandshakeMode::closeAfterChallenge); }, true},
    {"notListening", [](PeerSession& s) { s.peer.stopListening(); }, false},
};

class ConnectFailureTest : public ControlSessionTest,
                           public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFailureTest, LeavesTheRunningSessionUntouched) {
    auto feed = intercepting();
    auto flow = taken();

    GetParam().prepare(session);
    auto start = rig.startAsync();
    std::optional<testing::PeerConnection> refused;
    if (GetParam().accepts)
        refused.emplace(session.peer.accept());
    std::exception_ptr failure;
    try {
        start.get();
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(errorObjectOf(failure), objectOf(errorObject(IPCError::disconnected)));

    // The running session's flows, control connection and interception are as they were.
    EXPECT_EQ(flow->closeReadCount(), 0u);
    EXPECT_EQ(flow->closeWithErrorCount(), 0u);
    feed.send(testing::interceptionOn(session.engine.pid()));
    ASSERT_TRUE(feed.settle());
    EXPECT_TRUE(feed.keptOpen());
    EXPECT_TRUE(admits());
    EXPECT_EQ(replyTo(rig.provider(), quiesceRequest(session.parameters)), successReply);
    EXPECT_TRUE(testing::awaitClosed(*flow));
    rig.finish();
    EXPECT_FALSE(rig.cancelled());
}

INSTANTIATE_TEST_SUITE_P(Provider, ConnectFailureTest, ::testing::ValuesIn(connectFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The settings cannot be applied once the host has gone: the session the start had already made
// is ended again and the start fails as a failed connect does.
TEST(ProviderStart, SettingsThatCannotBeAppliedEndTheNewSession) {
    PeerSession session;
    asio::thread_pool pool(2);
    auto provider = std::make_shared<TransparentProxyProvider>();
    std::optional<ProviderHost> host(std::in_place, pool.get_executor(), session.configuration(),
                                     provider);
    auto start = asio::co_spawn(pool, provider->startProxy(std::nullopt), asio::use_future);

    auto control = session.peer.acceptRaw();
    host.reset();  // while the start waits for the handshake
    control.serveHandshake(session.parameters.capability, HandshakeMode::answer);
    std::exception_ptr failure;
    try {
        start.get();
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(errorObjectOf(failure), objectOf(errorObject(IPCError::disconnected)));
    EXPECT_TRUE(control.atEnd());
    EXPECT_EQ(replyTo(*provider, quiesceRequest(session.parameters)), std::nullopt);
    pool.join();
}

// ---------------------------------------------------------------------------------------------
// Against the reference engine.

TEST(ProviderWithEngine, InterceptedFlowsReachTheEngine) {
    testing::ReferenceEngine engine;
    const auto parameters = engine.parameters();
    ProviderRig rig(testing::storedConfiguration(parameters));
    ASSERT_FALSE(rig.start());

    // The engine switches interception on by itself, once its control connection is up.
    auto tcp = testing::offerUntilTaken(rig.provider(), ::getpid(), /*holdOpen=*/false);
    ASSERT_TRUE(tcp);
    auto udp = InMemoryUDPFlow::create(endpointWithHostname("127.0.0.1", "5353"),
                                       testing::tokenOf(::getpid()));
    ASSERT_TRUE(rig.provider().handleNewFlow(udp));
    // The engine's own flows are never captured.
    EXPECT_FALSE(rig.provider().handleNewFlow(flowFrom(engine.pid())));

    std::vector<nlohmann::json> lines;
    for (int i = 0; i < 2; ++i) {
        auto line = engine.process().nextFlowLine("start");
        ASSERT_TRUE(line);
        // Times and flow ids differ from run to run.
        line->erase("time");
        line->erase("flow");
        lines.push_back(*line);
    }
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
        return a.at("transport").template get<std::string>() <
               b.at("transport").template get<std::string>();
    });
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto uid = static_cast<std::uint32_t>(::getuid());
    EXPECT_EQ(lines[0], (nlohmann::json{{"event", "start"},
                                        {"transport", "tcp"},
                                        {"pid", pid},
                                        {"executable", ownPath()},
                                        {"uid", uid},
                                        {"remote", {{"host", "127.0.0.1"}, {"port", 9}}}}));
    EXPECT_EQ(lines[1], (nlohmann::json{{"event", "start"},
                                        {"transport", "udp"},
                                        {"pid", pid},
                                        {"executable", ownPath()},
                                        {"uid", uid},
                                        {"local", {{"host", "127.0.0.1"}, {"port", 5353}}}}));
    rig.finish();
    EXPECT_FALSE(rig.cancelled());
    EXPECT_TRUE(udp->waitForClosed());
}

// An engine that ends the session makes the provider give up.
struct EngineEnd {
    const char* name;
    std::vector<std::string> arguments;
};

void PrintTo(const EngineEnd& c, std::ostream* out) {
    *out << c.name;
}

const EngineEnd engineEnds[] = {
    {"sendsAnotherProcess", {"--actions", "bad"}},
    {"closesControl", {"--close-control-after", "0"}},
    {"quiescesThenClosesControl", {"--actions", "empty", "--close-control-after", "0"}},
};

class EngineEndTest : public ::testing::TestWithParam<EngineEnd> {};

TEST_P(EngineEndTest, EndsTheSessionAndCancelsTheProxy) {
    testing::ReferenceEngine engine(GetParam().arguments);
    const auto parameters = engine.parameters();
    ProviderRig rig(testing::storedConfiguration(parameters));
    ASSERT_FALSE(rig.start());

    ASSERT_TRUE(rig.awaitCancel());
    EXPECT_FALSE(rig.provider().handleNewFlow(flowFrom(::getpid())));
    EXPECT_EQ(replyTo(rig.provider(), quiesceRequest(parameters)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Provider, EngineEndTest, ::testing::ValuesIn(engineEnds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova
