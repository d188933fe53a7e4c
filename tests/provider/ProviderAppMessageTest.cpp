// Quiesce requests through the provider's app-message entry, against a running session.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "provider/ProviderMessage.hpp"
#include "tests/provider/ProviderTestSupport.hpp"

namespace kestrova {
namespace {

using testing::ControlFeed;
using testing::flowFrom;
using testing::PeerSession;
using testing::ProviderRig;

const Bytes successReply(ProviderMessage::successReply.begin(),
                         ProviderMessage::successReply.end());

std::string request(const std::string& version, const std::string& operation,
                    const std::string& session, const std::string& capability,
                    const std::string& extra = {}) {
    return R"({"protocolVersion":)" + version + R"(,"operation":")" + operation +
           R"(","session":")" + session + R"(","capability":")" + capability + "\"" + extra + "}";
}

std::string quiesce(const StartParameters& parameters) {
    return request("1", "quiesce", parameters.session.lowercase(), parameters.capability);
}

class AppMessageTest : public ::testing::Test {
  protected:
    // Starts the session, switches interception on and registers one flow.
    void SetUp() override {
        auto start = rig.startAsync();
        feed.emplace(session.peer.accept());
        start.get();
        feed->send(testing::interceptionOn(session.engine.pid()));
        ASSERT_TRUE(feed->settle());
        flow = flowFrom(::getpid());
        ASSERT_TRUE(rig.provider().handleNewFlow(flow));
    }

    // The reply, or none; fails the test when the completion was not called exactly once.
    std::optional<Bytes> reply(const std::string& text) {
        int calls = 0;
        std::optional<Bytes> answer;
        rig.provider().handleAppMessage(bytesOf(text), [&](std::optional<Bytes> bytes) {
            ++calls;
            answer = std::move(bytes);
        });
        EXPECT_EQ(calls, 1);
        return answer;
    }

    PeerSession session;
    ProviderRig rig{session.configuration()};
    std::optional<ControlFeed> feed;
    std::shared_ptr<InMemoryTCPFlow> flow;
};

struct Request {
    const char* name;
    std::function<std::string(const StartParameters&)> text;
};

void PrintTo(const Request& c, std::ostream* out) {
    *out << c.name;
}

const Request refusedRequests[] = {
    {"extraMember",
     [](const StartParameters& p) {
         return request("1", "quiesce", p.session.lowercase(), p.capability, R"(,"force":true)");
     }},
    {"missingMember",
     [](const StartParameters& p) {
         return R"({"protocolVersion":1,"operation":"quiesce","session":")" +
                p.session.lowercase() + "\"}";
     }},
    {"upperCaseSession",
     [](const StartParameters& p) {
         return request("1", "quiesce", p.session.uppercase(), p.capability);
     }},
    {"anotherSession",
     [](const StartParameters& p) {
         return request("1", "quiesce", Uuid::random().lowercase(), p.capability);
     }},
    {"wrongCapability",
     [](const StartParameters& p) {
         return request("1", "quiesce", p.session.lowercase(), std::string(64, 'a'));
     }},
    {"protocolVersion2",
     [](const StartParameters& p) {
         return request("2", "quiesce", p.session.lowercase(), p.capability);
     }},
    {"protocolVersionAsText",
     [](const StartParameters& p) {
         return request("\"1\"", "quiesce", p.session.lowercase(), p.capability);
     }},
    {"anotherOperation",
     [](const StartParameters& p) {
         return request("1", "stop", p.session.lowercase(), p.capability);
     }},
    {"array", [](const StartParameters& p) { return "[" + quiesce(p) + "]"; }},
    {"notJson", [](const StartParameters& p) { return quiesce(p).substr(1); }},
    {"oneByteTooLong",
     [](const StartParameters& p) {
         // Valid in every other way: white space inside the object makes it 2049 bytes.
         auto text = quiesce(p);
         text.insert(1, 2049 - text.size(), ' ');
         return text;
     }},
};

class RefusedRequestTest : public AppMessageTest, public ::testing::WithParamInterface<Request> {};

TEST_P(RefusedRequestTest, GetsNoDataAndLeavesTheSessionRunning) {
    const auto text = GetParam().text(session.parameters);
    EXPECT_EQ(reply(text), std::nullopt);

    EXPECT_EQ(flow->closeReadCount(), 0u);
    EXPECT_EQ(flow->closeWithErrorCount(), 0u);
    EXPECT_TRUE(feed->keptOpen());
    EXPECT_TRUE(rig.provider().handleNewFlow(flowFrom(::getpid())));
    // The session still answers the request that is right.
    EXPECT_EQ(reply(quiesce(session.parameters)), successReply);
}

INSTANTIATE_TEST_SUITE_P(Provider, RefusedRequestTest, ::testing::ValuesIn(refusedRequests),
                         [](const auto& info) { return std::string(info.param.name); });

const Request permittedRequests[] = {
    {"asTheHelperWritesIt", quiesce},
    {"membersInAnotherOrder",
     [](const StartParameters& p) {
         return R"({"capability":")" + p.capability + R"(","session":")" + p.session.lowercase() +
                R"(","operation":"quiesce","protocolVersion":1})";
     }},
    {"exactlyAtTheLimit",
     [](const StartParameters& p) {
         auto text = quiesce(p);
         text.insert(1, 2048 - text.size(), ' ');
         return text;
     }},
};

class PermittedRequestTest : public AppMessageTest,
                             public ::testing::WithParamInterface<Request> {};

TEST_P(PermittedRequestTest, EndsTheSessionBeforeItsExactReply) {
    const auto answer = reply(GetParam().text(session.parameters));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 37u);
    EXPECT_EQ(*answer, successReply);
    // Ended before the reply: the flow was cut off and nothing is admitted any more.
    EXPECT_EQ(flow->closeWithErrorCount(), 1u);
    EXPECT_FALSE(rig.provider().handleNewFlow(flowFrom(::getpid())));
    EXPECT_TRUE(feed->awaitClosedByProvider());

    // Nothing is left to quiesce.
    EXPECT_EQ(reply(quiesce(session.parameters)), std::nullopt);
    rig.finish();
    EXPECT_FALSE(rig.cancelled());
}

INSTANTIATE_TEST_SUITE_P(Provider, PermittedRequestTest, ::testing::ValuesIn(permittedRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppMessageTest, QuiesceWithoutCompletionStillEndsTheSession) {
    rig.provider().handleAppMessage(bytesOf(quiesce(session.parameters)), nullptr);
    EXPECT_EQ(flow->closeWithErrorCount(), 1u);
    EXPECT_FALSE(rig.provider().handleNewFlow(flowFrom(::getpid())));
    EXPECT_TRUE(feed->awaitClosedByProvider());
    // A refused request without completion is dropped as quietly.
    rig.provider().handleAppMessage(bytesOf(quiesce(session.parameters)), nullptr);
    rig.finish();
    EXPECT_FALSE(rig.cancelled());
}

TEST_F(AppMessageTest, QuiescedByTheEngineTheSessionCanStillBeEnded) {
    feed->sendFrame({});
    ASSERT_TRUE(feed->settle());
    EXPECT_TRUE(testing::awaitClosed(*flow));
    EXPECT_EQ(reply(quiesce(session.parameters)), successReply);
    EXPECT_TRUE(feed->awaitClosedByProvider());
}

TEST(AppMessageWithoutSession, EveryRequestGetsNoData) {
    PeerSession session;
    ProviderRig rig(session.configuration());
    const auto text = quiesce(session.parameters);
    std::optional<std::optional<Bytes>> answer;
    rig.provider().handleAppMessage(bytesOf(text),
                                    [&](std::optional<Bytes> bytes) { answer = std::move(bytes); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);

    // Nor after a stop that ended a session.
    auto start = rig.startAsync();
    auto control = session.peer.accept();
    start.get();
    rig.stop();
    answer.reset();
    rig.provider().handleAppMessage(bytesOf(text),
                                    [&](std::optional<Bytes> bytes) { answer = std::move(bytes); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::nullopt);
}

}  // namespace
}  // namespace kestrova
