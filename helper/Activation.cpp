#include "helper/Activation.hpp"

#include <string>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "helper/Limits.hpp"

namespace kestrova {

namespace asio = boost::asio;
using SystemExtension::ReplacementAction;
using SystemExtension::RequestResult;

Activation::Activation(asio::any_io_executor main, std::chrono::nanoseconds timeout)
    : main_(std::move(main)), timeout_(timeout), timer_(main_) {}

asio::awaitable<void> Activation::prepare() {
    return prepare(platformRequest(), Limits::activationTimeout);
}

Activation::Request Activation::platformRequest() {
    return [](asio::any_io_executor queue,
              std::shared_ptr<SystemExtension::RequestDelegate> delegate) {
        SystemExtension::submitActivationRequest(std::string(CaptureIdentity::provider),
                                                 std::move(queue), std::move(delegate));
    };
}

asio::awaitable<void> Activation::prepare(Request request, std::chrono::nanoseconds timeout) {
    const auto main = co_await asio::this_coro::executor;
    const std::shared_ptr<Activation> activation(new Activation(main, timeout));
    // The completion's signature carries an exception_ptr, which the awaiting coroutine rethrows.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [](auto handler, std::shared_ptr<Activation> self, const Request* submit) {
            self->begin(Continuation(std::move(handler)), *submit);
        },
        asio::use_awaitable, activation, &request);
}

void Activation::begin(Continuation continuation, const Request& request) {
    // A caller that gives up ends the wait as the time-out would: the request cannot be withdrawn,
    // and its later result must find the completion gone.
    auto slot = asio::get_associated_cancellation_slot(continuation);
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this()](asio::cancellation_type) {
            if (const auto self = weak.lock())
                self->timer_.cancel();
        });
    }
    continuation_.emplace(std::move(continuation));
    request(main_, shared_from_this());
    asio::co_spawn(main_, timeOut(shared_from_this()), asio::detached);
}

asio::awaitable<void> Activation::timeOut(std::shared_ptr<Activation> activation) {
    // An outcome that came before this task first ran has nothing left to time out.
    if (activation->continuation_) {
        activation->timer_.expires_after(activation->timeout_);
        boost::system::error_code ended;
        co_await activation->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    }
    // Also after a cancelled sleep: whoever cancelled it wants the wait over.
    activation->finish(std::make_exception_ptr(LifecycleError::timedOut));
}

void Activation::finish(std::exception_ptr outcome) {
    if (!continuation_)
        return;
    Continuation continuation = std::move(*continuation_);
    continuation_.reset();
    auto slot = asio::get_associated_cancellation_slot(continuation);
    if (slot.is_connected())
        slot.clear();
    // The time-out task has nothing more to wait for; its own finish finds the completion gone.
    timer_.cancel();
    // Resumed from a task of its own, never from inside the callback or task that decided.
    asio::post(main_, [continuation = std::move(continuation), outcome]() mutable {
        std::move(continuation)(outcome);
    });
}

void Activation::finishLater(std::exception_ptr outcome) {
    asio::post(main_, [self = shared_from_this(), outcome] { self->finish(outcome); });
}

ReplacementAction Activation::actionForReplacingExtension() {
    return ReplacementAction::replace;
}

void Activation::requestNeedsUserApproval() {}

void Activation::didFinishWithResult(RequestResult result) {
    finishLater(result == RequestResult::completed
                    ? nullptr
                    : std::make_exception_ptr(LifecycleError::startFailed));
}

void Activation::didFailWithError(std::error_code) {
    finishLater(std::make_exception_ptr(LifecycleError::startFailed));
}

}  // namespace kestrova
