#include "platform/Deadline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kestrova {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class DeadlineTest : public ::testing::Test {
  protected:
    asio::thread_pool pool{4};

    // A deadline whose action fulfils `passed`.
    std::shared_ptr<Deadline> deadline(std::promise<void>& passed) {
        return Deadline::create(pool.get_executor(), [&passed] { passed.set_value(); });
    }
};

// A deadline moved earlier than the time its timer waits for passes at the earlier time: a
// deadline shortened from an hour to nothing passes at once, not after the hour.
TEST_F(DeadlineTest, MovedEarlierPassesAtTheEarlierTime) {
    std::promise<void> passed;
    auto covered = deadline(passed);
    covered->expiresAfter(3600s);
    covered->expiresAfter(0s);
    ASSERT_EQ(passed.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(covered->expired());
}

// A deadline moved later does not pass at the time its timer first waited for. A second deadline
// set between the two times is the clock: by the time it passes, the first one's timer has fired
// at its first time and must have waited on.
TEST_F(DeadlineTest, MovedLaterDoesNotPassAtTheEarlierTime) {
    std::atomic<int> firstActions{0};
    auto first = Deadline::create(pool.get_executor(), [&] { ++firstActions; });
    first->expiresAfter(10ms);
    first->expiresAfter(3600s);
    std::promise<void> clockPassed;
    auto clock = deadline(clockPassed);
    clock->expiresAfter(100ms);
    clockPassed.get_future().get();
    EXPECT_FALSE(first->expired());
    first->clear();
    pool.join();
    EXPECT_EQ(firstActions.load(), 0);
}

// Clearing and passing race on different threads: the action runs exactly when the deadline says
// it expired, never twice, and a cleared deadline that lost the race stays quiet.
TEST_F(DeadlineTest, ClearAndExpiryRaceRunTheActionAtMostOnce) {
    constexpr int rounds = 2'000;
    int expiredCount = 0;
    std::atomic<int> actions{0};
    for (int i = 0; i < rounds; ++i) {
        auto covered = Deadline::create(pool.get_executor(), [&] { ++actions; });
        covered->expiresAfter(std::chrono::microseconds(i % 3 == 0 ? 0 : 20));
        std::latch cleared(1);
        asio::post(pool, [&] {
            covered->clear();
            cleared.count_down();
        });
        cleared.wait();
        // After the clear, the outcome is settled: it expired (and its action ran or runs now),
        // or it never will.
        if (covered->expired())
            ++expiredCount;
    }
    pool.join();
    EXPECT_EQ(actions.load(), expiredCount);
}

// Set again after a clear, a deadline passes at its new time.
TEST_F(DeadlineTest, SetAgainAfterAClearPasses) {
    std::promise<void> passed;
    auto covered = deadline(passed);
    covered->expiresAfter(3600s);
    covered->clear();
    covered->expiresAfter(0s);
    ASSERT_EQ(passed.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(covered->expired());
}

}  // namespace
}  // namespace kestrova
