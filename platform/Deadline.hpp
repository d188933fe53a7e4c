#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace kestrova {

// How every operation with a time-out is awaited: the operation itself is awaited plainly, and
// a deadline beside it runs an action when it passes first, an action that makes the operation
// end at once (closing the socket it waits on, or completing its one-shot gate). An operation is
// never raced against a timer: such a race waits for the first success, and turns an I/O error
// into the timer's result.
//
// One timer for the deadline's whole life, however often it is moved: a timer already waiting
// for an earlier time fires there and then waits on for the later one, so that moving the deadline
// on at each step of an exchange costs neither a cancel nor a completion. Moved earlier, the timer
// is set again. Any thread may move, clear or query the deadline at any time; the action runs at
// most once, on the deadline's executor and outside its lock, and only for a deadline that was
// still set when it passed.
class Deadline : public std::enable_shared_from_this<Deadline> {
  public:
    using Clock = std::chrono::steady_clock;

    // Not set yet: nothing runs until the first expiresAfter.
    static std::shared_ptr<Deadline> create(boost::asio::any_io_executor executor,
                                            std::function<void()> onExpiry) {
        return std::shared_ptr<Deadline>(new Deadline(std::move(executor), std::move(onExpiry)));
    }

    // The deadline is now + `after`. NaN and negative values pass at once; very long ones are cut
    // to a value the clock can hold. After it has passed, or once the deadline is cleared, a new
    // one may be set.
    void expiresAfter(std::chrono::duration<double> after) {
        const auto at = Clock::now() + delay(after);
        std::lock_guard guard(lock_);
        deadline_ = at;
        set_ = true;
        if (waits_ > 0 && armedFor_ <= at)
            return;  // the waiting timer fires first and waits on
        // Moving the timer cancels a wait for a later time, which then finds a newer wait pending.
        timer_.expires_at(at);
        waitLocked();
    }

    // No deadline any more: the operation it covered has ended. Idempotent.
    void clear() {
        std::lock_guard guard(lock_);
        set_ = false;
        timer_.cancel();
    }

    // The deadline passed while set, and its action ran (or is running).
    bool expired() const {
        std::lock_guard guard(lock_);
        return expired_;
    }

    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

  private:
    Deadline(boost::asio::any_io_executor executor, std::function<void()> onExpiry)
        : timer_(std::move(executor)), onExpiry_(std::move(onExpiry)) {}

    static Clock::duration delay(std::chrono::duration<double> after) {
        const double seconds = after.count() > 0 ? std::min(after.count(), 1e9) : 0.0;
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    void waitLocked() {
        armedFor_ = deadline_;
        ++waits_;
        // The wait keeps the deadline alive; a cleared one lets go at once through the cancel.
        timer_.async_wait(
            [self = shared_from_this()](const boost::system::error_code&) { self->fired(); });
    }

    // Whatever ended the wait (its time, a cancel, a move), only the clock decides.
    void fired() {
        {
            std::lock_guard guard(lock_);
            if (--waits_ > 0 || !set_)
                return;
            if (Clock::now() < deadline_) {
                timer_.expires_at(deadline_);
                waitLocked();
                return;
            }
            set_ = false;
            expired_ = true;
        }
        if (onExpiry_)
            onExpiry_();
    }

    mutable std::mutex lock_;
    boost::asio::steady_timer timer_;
    const std::function<void()> onExpiry_;
    Clock::time_point deadline_{};
    Clock::time_point armedFor_{};
    int waits_ = 0;
    bool set_ = false;
    bool expired_ = false;
};

}  // namespace kestrova
