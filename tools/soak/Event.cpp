#include "tools/soak/Event.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrova::soak {

namespace asio = boost::asio;

namespace {

// One wait on a timer of the caller's frame that set() or add() may cut short.
asio::awaitable<void> waitRegistered(std::set<asio::steady_timer*>& waiters,
                                     Clock::time_point deadline,
                                     std::set<asio::steady_timer*>* more = nullptr) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiters.insert(&timer);
    if (more)
        more->insert(&timer);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    waiters.erase(&timer);
    if (more)
        more->erase(&timer);
}

void wake(const std::set<asio::steady_timer*>& waiters) {
    for (auto* timer : waiters)
        timer->cancel();
}

}  // namespace

void Event::set() {
    set_ = true;
    wake(waiters_);
}

asio::awaitable<bool> Event::wait(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!set_ && Clock::now() < deadline)
        co_await waitRegistered(waiters_, deadline);
    co_return set_;
}

asio::awaitable<bool> Event::waitAny(Event& first, Event& second, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!first.set_ && !second.set_ && Clock::now() < deadline)
        co_await waitRegistered(first.waiters_, deadline, &second.waiters_);
    co_return first.set_ || second.set_;
}

void Counter::add(std::size_t n) {
    value_ += n;
    wake(waiters_);
}

asio::awaitable<bool> Counter::reach(std::size_t target, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (value_ < target && Clock::now() < deadline)
        co_await waitRegistered(waiters_, deadline);
    co_return value_ >= target;
}

asio::awaitable<void> sleepFor(Clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace kestrova::soak
