#include "ipc/CallbackGate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kestrova {
namespace {

namespace asio = boost::asio;
using Gate = CallbackGate<int>;
using namespace std::chrono_literals;

// The code a failed result holds, as the std code it was made from.
std::error_code codeOf(const Gate::Result& result) {
    return result.error();
}

struct Outcome {
    Gate::Result result;
    bool onTimeoutRanBeforeResume;
};

class CallbackGateTest : public ::testing::Test {
  protected:
    asio::thread_pool pool{4};
};

// The operation's own completion and the time-out race on different threads;
// the caller is resumed exactly once, and the time-out action runs exactly
// when the time-out won, before the caller sees the result.
TEST_F(CallbackGateTest, CompletionAndTimeOutRaceResumesOnce) {
    constexpr int rounds = 2'000;
    std::atomic<int> resumed{0};
    std::atomic<int> timeoutActions{0};
    std::atomic<int> finishWins{0};
    int timedOut = 0;
    for (int i = 0; i < rounds; ++i) {
        std::promise<Outcome> outcome;
        std::latch finished(1);
        std::atomic<bool> actionRan{false};
        Gate::wait(
            pool.get_executor(), Limits::Seconds(i % 3 == 0 ? 0.0 : 20e-6),
            [&] {
                actionRan = true;
                ++timeoutActions;
            },
            [&](std::shared_ptr<Gate> gate) {
                asio::post(pool, [gate, &finishWins, &finished] {
                    if (gate->finish(7))
                        ++finishWins;
                    finished.count_down();
                });
            },
            [&](Gate::Result result) {
                ++resumed;
                outcome.set_value({std::move(result), actionRan.load()});
            });
        const Outcome got = outcome.get_future().get();
        finished.wait();
        if (!got.result.has_value()) {
            ++timedOut;
            EXPECT_EQ(codeOf(got.result), make_error_code(IPCError::timedOut));
            EXPECT_TRUE(got.onTimeoutRanBeforeResume);
        } else {
            EXPECT_EQ(got.result.value(), 7);
        }
    }
    pool.join();
    EXPECT_EQ(resumed.load(), rounds);
    EXPECT_EQ(timeoutActions.load(), timedOut);
    EXPECT_EQ(finishWins.load(), rounds - timedOut);
}

TEST_F(CallbackGateTest, LateCompletionAfterTimeOutIsIgnored) {
    std::promise<std::shared_ptr<Gate>> kept;
    std::promise<Gate::Result> resumed;
    int actions = 0;
    Gate::wait(
        pool.get_executor(), Limits::Seconds(0.01), [&] { ++actions; },
        [&](std::shared_ptr<Gate> gate) { kept.set_value(gate); },
        [&](Gate::Result result) { resumed.set_value(std::move(result)); });
    const auto result = resumed.get_future().get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(codeOf(result), make_error_code(IPCError::timedOut));
    auto gate = kept.get_future().get();
    EXPECT_FALSE(gate->finish(1));
    EXPECT_FALSE(gate->finish(IPCError::disconnected));
    pool.join();
    EXPECT_EQ(actions, 1);
}

// The caller runs outside the gate's lock: finishing the same gate from the
// resumed caller returns false instead of deadlocking.
TEST_F(CallbackGateTest, ResumedCallerMayTouchTheGateAgain) {
    std::shared_ptr<Gate> gate;
    std::promise<bool> again;
    Gate::wait(
        pool.get_executor(), std::nullopt, [] {}, [&](std::shared_ptr<Gate> g) { gate = g; },
        [&](Gate::Result) { again.set_value(gate->finish(2)); });
    asio::post(pool, [&] { EXPECT_TRUE(gate->finish(1)); });
    EXPECT_FALSE(again.get_future().get());
}

// A finished gate's timer neither keeps it alive nor fires its action.
TEST_F(CallbackGateTest, FinishedGateIsReleasedBeforeItsTimeOut) {
    std::weak_ptr<Gate> watched;
    std::promise<Gate::Result> resumed;
    bool action = false;
    {
        std::shared_ptr<Gate> gate;
        Gate::wait(
            pool.get_executor(), Limits::Seconds(3600), [&] { action = true; },
            [&](std::shared_ptr<Gate> g) { gate = g; },
            [&](Gate::Result result) { resumed.set_value(std::move(result)); });
        watched = gate;
        EXPECT_TRUE(gate->finish(3));
    }
    EXPECT_EQ(resumed.get_future().get().value(), 3);
    EXPECT_TRUE(watched.expired());
    pool.join();
    EXPECT_FALSE(action);
}

}  // namespace
}  // namespace kestrova
