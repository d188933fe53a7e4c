#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/sysext/ExtensionActivation.hpp"

namespace kestrova {

// The activation of the capture extension, for the helper's prepare: one request to the
// platform's system-extension service, the answers its delegate gives, and exactly one outcome
// for the waiting caller, whichever comes first of the request's result, its failure and the
// time-out.
//
// Everything runs on the executor that prepare() is awaited on, the helper's main serial
// executor: the request's callbacks arrive there and every outcome is handed to finish() by a
// task there, so the pending completion needs no lock.
class Activation final : public SystemExtension::RequestDelegate,
                         public std::enable_shared_from_this<Activation> {
  public:
    // Submits one activation request whose delegate callbacks arrive on `queue`.
    using Request = std::function<void(boost::asio::any_io_executor queue,
                                       std::shared_ptr<SystemExtension::RequestDelegate> delegate)>;

    // Activates the capture extension (CaptureIdentity::provider): the executable shipped beside
    // the helper, signed by the helper's own team, is installed into the state root, replacing
    // any installed copy. Returns once the platform reports the request completed; throws
    // LifecycleError::startFailed when it reports anything else or fails, and
    // LifecycleError::timedOut when no outcome came within Limits::activationTimeout (or the
    // caller was cancelled while it waited).
    static boost::asio::awaitable<void> prepare();

    // The same over another request and time-out. The deliverable uses only prepare() above;
    // tests hand in requests that deliver their results at chosen moments.
    static boost::asio::awaitable<void> prepare(Request request, std::chrono::nanoseconds timeout);

    // The platform's request for the capture extension.
    static Request platformRequest();

    // Replace, always, without looking at either version.
    SystemExtension::ReplacementAction actionForReplacingExtension() override;
    // Nothing: the request stays pending while the user decides, and the time-out keeps running.
    void requestNeedsUserApproval() override;
    // Success for a completed request; LifecycleError::startFailed for any other result.
    void didFinishWithResult(SystemExtension::RequestResult result) override;
    // LifecycleError::startFailed; the platform's error is dropped.
    void didFailWithError(std::error_code error) override;

    Activation(const Activation&) = delete;
    Activation& operator=(const Activation&) = delete;

  private:
    using Continuation = boost::asio::any_completion_handler<void(std::exception_ptr)>;

    Activation(boost::asio::any_io_executor main, std::chrono::nanoseconds timeout);

    // Runs inside the caller's suspension, on the main executor.
    void begin(Continuation continuation, const Request& request);
    // Resumes the waiting caller with `outcome` (none: success) once; later calls do nothing.
    void finish(std::exception_ptr outcome);
    // A task on the main executor that hands `outcome` to finish().
    void finishLater(std::exception_ptr outcome);

    static boost::asio::awaitable<void> timeOut(std::shared_ptr<Activation> activation);

    boost::asio::any_io_executor main_;
    std::chrono::nanoseconds timeout_;
    boost::asio::steady_timer timer_;
    // Absent when made, set when the request is submitted, absent again after the first finish.
    std::optional<Continuation> continuation_;
};

}  // namespace kestrova
