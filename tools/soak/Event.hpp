#pragma once

#include <chrono>
#include <set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

// Waiting on the soak's one io_context thread, never by polling a flag in a loop.
namespace kestrova::soak {

using Clock = std::chrono::steady_clock;

// Set once; every waiter resumes then, or at its own deadline.
class Event {
  public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    bool isSet() const { return set_; }
    // True once set, false when `timeout` passed first.
    boost::asio::awaitable<bool> wait(Clock::duration timeout);

    // True once either is set, false when `timeout` passed first.
    static boost::asio::awaitable<bool> waitAny(Event& first, Event& second,
                                                Clock::duration timeout);

  private:
    bool set_ = false;
    std::set<boost::asio::steady_timer*> waiters_;
};

// Counts up; waiters resume whenever it changes.
class Counter {
  public:
    void add(std::size_t n = 1);
    std::size_t value() const { return value_; }
    // True once the value reached `target`, false at the deadline.
    boost::asio::awaitable<bool> reach(std::size_t target, Clock::duration timeout);

  private:
    std::size_t value_ = 0;
    std::set<boost::asio::steady_timer*> waiters_;
};

boost::asio::awaitable<void> sleepFor(Clock::duration duration);

}  // namespace kestrova::soak
