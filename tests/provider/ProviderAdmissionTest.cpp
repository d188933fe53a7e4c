// Which offered flows the provider takes. The audit tokens here are made up and resolved by a
// stand-in for the process table, so that flows of process 0 and 1 can be offered and every
// lookup counted.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/Limits.hpp"
#include "platform/ProcessInfo.hpp"
#include "tests/provider/ProviderTestSupport.hpp"

namespace kestrova {
namespace {

using Token = ProcessInfo::AuditToken;
using testing::ControlFeed;
using testing::PeerSession;
using testing::ProviderRig;

// Resolves a token to the process id in it, unless that id is marked unresolvable; counts the
// lookups that reach it.
class FakeProcessTable {
  public:
    static constexpr std::uint32_t unresolvable = 0xFFFF'FFFF;

    ProcessCache::Resolver resolver() {
        return [this](const std::uint8_t* token, std::size_t length, std::int32_t* pid,
                      char* buffer, std::size_t capacity) {
            if (length != Token::size)
                return -1;
            const auto words = Token::fromBytes(std::span<const std::uint8_t, 32>(token, 32));
            {
                std::lock_guard guard(lock_);
                ++lookups_[words.words[Token::processIdVersion]];
            }
            const auto id = words.words[Token::processId];
            if (id == unresolvable)
                return -1;
            *pid = static_cast<std::int32_t>(id);
            std::strncpy(buffer, "/usr/bin/offered", capacity - 1);
            return 0;
        };
    }

    // A token no earlier flow had, naming `pid`.
    Bytes freshToken(std::uint32_t pid) {
        Token token;
        token.words[Token::processId] = pid;
        std::lock_guard guard(lock_);
        token.words[Token::processIdVersion] = ++issued_;
        const auto bytes = token.bytes();
        return Bytes(bytes.begin(), bytes.end());
    }

    int lookupsOf(const Bytes& token) {
        const auto words = Token::fromBytes(std::span<const std::uint8_t, 32>(token.data(), 32));
        std::lock_guard guard(lock_);
        return lookups_[words.words[Token::processIdVersion]];
    }

  private:
    std::mutex lock_;
    std::uint32_t issued_ = 0;
    std::map<std::uint32_t, int> lookups_;  // by the token's version word
};

std::shared_ptr<InMemoryTCPFlow> flowWith(std::optional<Bytes> token) {
    auto flow = InMemoryTCPFlow::create(endpointWithHostname("127.0.0.1", "9"), std::move(token));
    flow->holdNextOpen();
    return flow;
}

// Process ids above every possible pid_max (2^22): none of them can be the engine's.
constexpr std::uint32_t noRealProcess = 5'000'000;

class ProviderAdmissionTest : public ::testing::Test {
  protected:
    ControlFeed started() {
        auto start = rig.startAsync();
        ControlFeed feed(session.peer.accept());
        start.get();
        return feed;
    }

    ControlFeed intercepting() {
        auto feed = started();
        feed.send(testing::interceptionOn(session.engine.pid()));
        EXPECT_TRUE(feed.settle());
        return feed;
    }

    // Offers a flow with a fresh token of `pid`: whether it was taken, and whether its process
    // was looked up.
    struct Offer {
        bool taken;
        bool lookedUp;
        std::shared_ptr<InMemoryTCPFlow> flow;
    };
    Offer offer(std::uint32_t pid) {
        const auto token = table.freshToken(pid);
        auto flow = flowWith(token);
        const bool taken = rig.provider().handleNewFlow(flow);
        return {taken, table.lookupsOf(token) == 1, flow};
    }

    FakeProcessTable table;
    PeerSession session;
    ProviderRig rig{session.configuration(),
                    std::make_shared<TransparentProxyProvider>(table.resolver())};
};

TEST_F(ProviderAdmissionTest, NeverTakesProcessZeroOrOneOrTheEngine) {
    auto feed = intercepting();
    for (const std::uint32_t pid : {0u, 1u, static_cast<std::uint32_t>(session.engine.pid())}) {
        const auto result = offer(pid);
        EXPECT_FALSE(result.taken) << "process " << pid;
        EXPECT_TRUE(result.lookedUp) << "process " << pid;
    }
    EXPECT_TRUE(offer(2).taken);
}

TEST_F(ProviderAdmissionTest, FlowsWithoutAKnownProcessAreRefused) {
    auto feed = intercepting();
    EXPECT_FALSE(rig.provider().handleNewFlow(flowWith(std::nullopt)));
    EXPECT_FALSE(rig.provider().handleNewFlow(flowWith(Bytes(31, 1))));

    const auto token = table.freshToken(FakeProcessTable::unresolvable);
    EXPECT_FALSE(rig.provider().handleNewFlow(flowWith(token)));
    // Not remembered: the next flow of that token asks the process table again.
    EXPECT_FALSE(rig.provider().handleNewFlow(flowWith(token)));
    EXPECT_EQ(table.lookupsOf(token), 2);
}

TEST_F(ProviderAdmissionTest, EveryStateLooksTheProcessUpButOnlyInterceptionAdmits) {
    // Idle: no session yet.
    auto idle = offer(noRealProcess);
    EXPECT_FALSE(idle.taken);
    EXPECT_TRUE(idle.lookedUp);

    // Started: interception not switched on yet.
    auto feed = started();
    const auto token = table.freshToken(noRealProcess);
    EXPECT_FALSE(rig.provider().handleNewFlow(flowWith(token)));
    EXPECT_EQ(table.lookupsOf(token), 1);

    // The process found for the refused flow is remembered, and admitted once interception is on.
    feed.send(testing::interceptionOn(session.engine.pid()));
    ASSERT_TRUE(feed.settle());
    EXPECT_TRUE(rig.provider().handleNewFlow(flowWith(token)));
    EXPECT_TRUE(rig.provider().handleNewFlow(flowWith(token)));
    EXPECT_EQ(table.lookupsOf(token), 1);

    // Quiesced by the engine.
    feed.sendFrame({});
    ASSERT_TRUE(feed.settle());
    auto quiesced = offer(noRealProcess);
    EXPECT_FALSE(quiesced.taken);
    EXPECT_TRUE(quiesced.lookedUp);

    // Ended.
    rig.stop();
    auto ended = offer(noRealProcess);
    EXPECT_FALSE(ended.taken);
    EXPECT_TRUE(ended.lookedUp);
}

TEST_F(ProviderAdmissionTest, TakesAtMost512FlowsAndMoreOnceOneHasClosed) {
    auto feed = intercepting();
    std::vector<std::shared_ptr<InMemoryTCPFlow>> flows;
    for (std::size_t i = 0; i < Limits::flowsPerSession; ++i) {
        auto result = offer(noRealProcess + static_cast<std::uint32_t>(i));
        ASSERT_TRUE(result.taken) << "flow " << i;
        flows.push_back(result.flow);
    }
    auto full = offer(noRealProcess - 1);
    EXPECT_FALSE(full.taken);
    EXPECT_TRUE(full.lookedUp);

    // One flow fails to open: its session ends and leaves the registry. The session asks for the
    // open from its own task on the pool, which may not have run yet when the flow was taken.
    ASSERT_TRUE(flows[17]->waitForOpen());
    ASSERT_TRUE(flows[17]->releaseOpen(std::make_error_code(std::errc::connection_refused)));
    ASSERT_TRUE(testing::awaitClosed(*flows[17]));
    // The place is free once the session's close has run to its end, on the pool.
    const auto replacement = testing::offerUntilTaken(rig.provider(), ::getpid());
    ASSERT_TRUE(replacement);
    EXPECT_FALSE(offer(noRealProcess - 2).taken);

    // Every registered flow is closed with the session.
    rig.stop();
    for (std::size_t i = 0; i < flows.size(); ++i)
        EXPECT_TRUE(testing::awaitClosed(*flows[i])) << "flow " << i;
    EXPECT_TRUE(testing::awaitClosed(*replacement));
}

// The pool's executor, with one addition: a copy of it taken on a thread that armed `hook` runs
// the hook there, once. The provider takes a copy of its executor for the session of a flow it
// has just reserved a place for, before it stores the session: the hook runs right between.
thread_local std::function<void()> hook;

template <typename Inner>
class HookedExecutor {
  public:
    explicit HookedExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}
    HookedExecutor(const HookedExecutor& other) noexcept : inner_(other.inner_) {
        if (auto armed = std::exchange(hook, nullptr))
            armed();
    }
    HookedExecutor(HookedExecutor&&) noexcept = default;
    HookedExecutor& operator=(const HookedExecutor&) noexcept = default;
    HookedExecutor& operator=(HookedExecutor&&) noexcept = default;

    template <typename Property>
    auto query(const Property& property) const noexcept
        -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
        return boost::asio::query(inner_, property);
    }
    template <typename Property>
    auto require(const Property& property) const -> HookedExecutor<
        std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
        return HookedExecutor<std::decay_t<decltype(boost::asio::require(inner_, property))>>(
            boost::asio::require(inner_, property));
    }
    template <typename Property>
    auto prefer(const Property& property) const -> HookedExecutor<
        std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
        return HookedExecutor<std::decay_t<decltype(boost::asio::prefer(inner_, property))>>(
            boost::asio::prefer(inner_, property));
    }
    template <typename Function>
    void execute(Function&& function) const {
        inner_.execute(std::forward<Function>(function));
    }
    friend bool operator==(const HookedExecutor& a, const HookedExecutor& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const HookedExecutor& a, const HookedExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    Inner inner_;
};

// The session ends between the flow's reservation and the store of its session: the flow goes back
// to the system untouched, since the system carries it from then on.
TEST(ProviderAdmissionRace, AFlowLeftBecauseItsSessionEndedIsUntouched) {
    FakeProcessTable table;
    PeerSession session;
    boost::asio::thread_pool pool{4};
    const auto provider = std::make_shared<TransparentProxyProvider>(table.resolver());
    ProviderHost host(boost::asio::any_io_executor(HookedExecutor(pool.get_executor())),
                      session.configuration(), provider);
    auto start = boost::asio::co_spawn(pool, host.start(), boost::asio::use_future);
    ControlFeed feed(session.peer.accept());
    start.get();
    feed.send(testing::interceptionOn(session.engine.pid()));
    ASSERT_TRUE(feed.settle());

    int ended = 0;
    hook = [&] {
        ++ended;
        EXPECT_TRUE(provider->endSession(std::nullopt, std::nullopt));
    };
    auto flow = flowWith(table.freshToken(noRealProcess));
    EXPECT_FALSE(provider->handleNewFlow(flow));
    hook = nullptr;
    ASSERT_EQ(ended, 1) << "the session did not end between the reservation and the store";
    EXPECT_TRUE(flow->calls().empty());
    EXPECT_EQ(flow->readCount(), 0u);
    EXPECT_EQ(flow->writeCount(), 0u);
    EXPECT_TRUE(feed.awaitClosedByProvider());

    boost::asio::co_spawn(pool, host.stop(ProviderStopReason::userInitiated),
                          boost::asio::use_future)
        .get();
    pool.join();
}

}  // namespace
}  // namespace kestrova
