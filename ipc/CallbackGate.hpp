#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/result.hpp>

#include "base/Errors.hpp"
#include "ipc/Limits.hpp"
#include "platform/Deadline.hpp"

namespace kestrova {

template <typename T>
using GateValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The one-shot completion of one waiting operation: its caller is resumed
// exactly once, by whichever comes first of the operation's own completion
// (finish) and the optional time-out. Everything later is ignored.
//
// The caller is resumed on its own executor and never under the gate's lock,
// so a resumed caller may at once start another operation or finish this gate
// again (which then returns false).
template <typename T>
class CallbackGate : public std::enable_shared_from_this<CallbackGate<T>> {
  public:
    // A value, or the code of the IPCError the operation ended in.
    using Result = boost::system::result<GateValue<T>>;
    using Signature = void(Result);

    // Suspends the caller until the gate is finished. `begin(gate)` starts the
    // operation once the completion is stored and the timer armed; whatever it
    // starts must keep the gate and call finish() when it ends, from any
    // thread but not from within `begin` itself (the caller would be resumed
    // inside its own initiation). When the time-out wins, `onTimeout` runs
    // before the caller is resumed with IPCError::timedOut, so the caller
    // already sees its effect.
    template <typename Begin, typename Token>
    static auto wait(boost::asio::any_io_executor executor, std::optional<Limits::Seconds> timeout,
                     std::function<void()> onTimeout, Begin begin, Token&& token) {
        return boost::asio::async_initiate<Token, Signature>(
            [](auto handler, boost::asio::any_io_executor ex, std::optional<Limits::Seconds> after,
               std::function<void()> action, Begin start) {
                auto gate = std::shared_ptr<CallbackGate>(new CallbackGate(ex, std::move(action)));
                gate->arm(boost::asio::any_completion_handler<Signature>(std::move(handler)),
                          after);
                start(gate);
            },
            token, std::move(executor), timeout, std::move(onTimeout), std::move(begin));
    }

    // True only for the call that completed the operation.
    bool finish(Result result) {
        auto completion = take();
        if (!completion)
            return false;
        completion.resume(std::move(result));
        return true;
    }
    bool finish(IPCError error) { return finish(Result(make_error_code(error))); }

    CallbackGate(const CallbackGate&) = delete;
    CallbackGate& operator=(const CallbackGate&) = delete;

  private:
    // The suspended caller: its completion, and work held on its executor until it is resumed
    // there (inline when this thread already runs that executor).
    struct Continuation {
        boost::asio::any_completion_handler<Signature> handler;
        boost::asio::any_completion_executor work;

        explicit operator bool() const { return static_cast<bool>(handler); }

        void resume(Result result) {
            boost::asio::dispatch(std::exchange(work, {}),
                                  [call = std::move(handler), value = std::move(result)]() mutable {
                                      std::move(call)(std::move(value));
                                  });
        }
    };

    CallbackGate(boost::asio::any_io_executor executor, std::function<void()> onTimeout)
        : executor_(std::move(executor)), onTimeout_(std::move(onTimeout)) {}

    void arm(boost::asio::any_completion_handler<Signature> handler,
             std::optional<Limits::Seconds> timeout) {
        std::lock_guard guard(lock_);
        continuation_.work =
            boost::asio::prefer(boost::asio::get_associated_executor(handler, executor_),
                                boost::asio::execution::outstanding_work.tracked);
        // Swapped in: this Asio's any_completion_handler has no move assignment of its own.
        continuation_.handler.swap(handler);
        if (!timeout)
            return;
        // Weak: a gate whose operation has ended must not be kept alive by its deadline.
        deadline_ = Deadline::create(executor_, [weak = this->weak_from_this()] {
            if (auto gate = weak.lock())
                gate->expire();
        });
        deadline_->expiresAfter(*timeout);
    }

    Continuation take() {
        std::lock_guard guard(lock_);
        Continuation completion;
        completion.handler.swap(continuation_.handler);
        completion.work = std::exchange(continuation_.work, {});
        if (deadline_) {
            deadline_->clear();
            deadline_.reset();
        }
        return completion;
    }

    void expire() {
        auto completion = take();
        if (!completion)
            return;  // the operation finished first
        if (onTimeout_)
            onTimeout_();
        completion.resume(Result(make_error_code(IPCError::timedOut)));
    }

    boost::asio::any_io_executor executor_;
    const std::function<void()> onTimeout_;
    std::mutex lock_;
    Continuation continuation_;
    std::shared_ptr<Deadline> deadline_;
};

// The value of a gate's result, or its error thrown: the IPCError whose code it holds (a code of
// any other kind as a std::system_error).
template <typename T>
T gateValue(typename CallbackGate<T>::Result&& result) {
    if (!result.has_value()) {
        const std::error_code code = result.error();
        if (code.category() == ipcErrorCategory())
            throw static_cast<IPCError>(code.value());
        throw std::system_error(code);
    }
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

}  // namespace kestrova
