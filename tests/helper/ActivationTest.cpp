// The one outcome of an activation: requests that deliver their results at once, late, or never.
// The platform's own request runs through the helper program in the end-to-end tests; here a
// request of the test's own decides when each callback arrives, which no real request can.
#include "helper/Activation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Errors.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova {
namespace {

namespace asio = boost::asio;
using SystemExtension::ActivationError;
using SystemExtension::ReplacementAction;
using SystemExtension::RequestDelegate;
using SystemExtension::RequestResult;
using namespace std::chrono_literals;

// Longer than any test may run: an outcome that had to wait for it would hang the test.
constexpr std::chrono::nanoseconds never = std::chrono::hours(24);

enum class Outcome { pending, success, startFailed, timedOut, other };

const char* name(Outcome outcome) {
    switch (outcome) {
        case Outcome::pending:
            return "pending";
        case Outcome::success:
            return "success";
        case Outcome::startFailed:
            return "startFailed";
        case Outcome::timedOut:
            return "timedOut";
        case Outcome::other:
            return "other";
    }
    return "?";
}

Outcome outcomeOf(const std::exception_ptr& error) {
    if (!error)
        return Outcome::success;
    try {
        std::rethrow_exception(error);
    } catch (LifecycleError e) {
        if (e == LifecycleError::startFailed)
            return Outcome::startFailed;
        if (e == LifecycleError::timedOut)
            return Outcome::timedOut;
    } catch (...) {
    }
    return Outcome::other;
}

// A request's delegate as the platform leaves it: kept until the request has delivered.
struct Submitted {
    std::shared_ptr<RequestDelegate> delegate;
    asio::any_io_executor queue;
};

// Runs one prepare() to its end on its own io_context; `request` sees the delegate.
struct Prepared {
    asio::io_context io;
    Outcome outcome = Outcome::pending;
    int resumed = 0;
    std::vector<std::string> events;

    void start(Activation::Request request, std::chrono::nanoseconds timeout,
               asio::cancellation_slot slot = {}) {
        asio::co_spawn(io, Activation::prepare(std::move(request), timeout),
                       asio::bind_cancellation_slot(slot, [this](std::exception_ptr error) {
                           ++resumed;
                           outcome = outcomeOf(error);
                           events.push_back(std::string("resumed ") + name(outcome));
                       }));
    }
};

// What a request does with its delegate, in order, all on the callback queue.
enum class Step { askReplace, needsApproval, completed, afterReboot, failed };

void deliver(Prepared& run, RequestDelegate& delegate, Step step) {
    switch (step) {
        case Step::askReplace:
            run.events.push_back(
                delegate.actionForReplacingExtension() == ReplacementAction::replace ? "replace"
                                                                                     : "cancel");
            break;
        case Step::needsApproval:
            delegate.requestNeedsUserApproval();
            break;
        case Step::completed:
            delegate.didFinishWithResult(RequestResult::completed);
            break;
        case Step::afterReboot:
            delegate.didFinishWithResult(RequestResult::willCompleteAfterReboot);
            break;
        case Step::failed:
            delegate.didFailWithError(ActivationError::codeSignatureInvalid);
            break;
    }
}

struct AtOnceCase {
    std::string what;
    std::vector<Step> steps;
    Outcome outcome;
    std::vector<std::string> events;
};

// Each request delivers its callbacks as soon as the queue runs, as the platform's does; the
// time-out is too long to matter, so an outcome that waited for it would hang the test.
void PrintTo(const AtOnceCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<AtOnceCase> activationTheRequestsOwnOutcomeDecidesAtOnceCases() {
    return {
        {"completed", {Step::completed}, Outcome::success, {"resumed success"}},
        {"replacing an installed copy",
         {Step::askReplace, Step::completed},
         Outcome::success,
         {"replace", "resumed success"}},
        {"after the user's approval",
         {Step::needsApproval, Step::completed},
         Outcome::success,
         {"resumed success"}},
        {"failed", {Step::failed}, Outcome::startFailed, {"resumed startFailed"}},
        {"completing after a restart",
         {Step::afterReboot},
         Outcome::startFailed,
         {"resumed startFailed"}},
        {"a second result is ignored",
         {Step::failed, Step::completed},
         Outcome::startFailed,
         {"resumed startFailed"}},
    };
}

class ActivationTheRequestsOwnOutcomeDecidesAtOnce : public ::testing::TestWithParam<AtOnceCase> {};

TEST_P(ActivationTheRequestsOwnOutcomeDecidesAtOnce, TheRequestsOwnOutcomeDecidesAtOnce) {
    const auto& c = GetParam();
    Prepared run;
    run.start(
        [&](asio::any_io_executor queue, std::shared_ptr<RequestDelegate> delegate) {
            asio::post(queue, [&run, &c, delegate] {
                for (Step step : c.steps)
                    deliver(run, *delegate, step);
            });
        },
        never);
    run.io.run();  // returns only once nothing is left: no time-out task lingers
    EXPECT_EQ(run.resumed, 1);
    EXPECT_EQ(run.outcome, c.outcome) << name(run.outcome);
    EXPECT_EQ(run.events, c.events);
}

INSTANTIATE_TEST_SUITE_P(Cases, ActivationTheRequestsOwnOutcomeDecidesAtOnce,
                         ::testing::ValuesIn(activationTheRequestsOwnOutcomeDecidesAtOnceCases()),
                         testing::caseNameOf<AtOnceCase>);

TEST(Activation, ARequestThatNeverAnswersTimesOutAndItsLateResultChangesNothing) {
    for (Step late : {Step::completed, Step::failed}) {
        Prepared run;
        std::optional<Submitted> submitted;
        run.start(
            [&](asio::any_io_executor queue, std::shared_ptr<RequestDelegate> delegate) {
                submitted = Submitted{std::move(delegate), std::move(queue)};
            },
            20ms);
        run.io.run();
        ASSERT_TRUE(submitted);
        EXPECT_EQ(run.outcome, Outcome::timedOut) << name(run.outcome);

        // The platform still holds the delegate and answers now, after the time-out.
        asio::post(submitted->queue, [&run, &submitted, late] {
            deliver(run, *submitted->delegate, Step::askReplace);
            deliver(run, *submitted->delegate, late);
        });
        run.io.restart();
        run.io.run();
        EXPECT_EQ(run.resumed, 1);
        EXPECT_EQ(run.outcome, Outcome::timedOut) << name(run.outcome);
        EXPECT_EQ(run.events, (std::vector<std::string>{"resumed timedOut", "replace"}));
    }
}

TEST(Activation, ACallerThatGivesUpEndsTheWaitAsTheTimeOutWould) {
    Prepared run;
    asio::cancellation_signal cancel;
    std::optional<Submitted> submitted;
    run.start(
        [&](asio::any_io_executor queue, std::shared_ptr<RequestDelegate> delegate) {
            submitted = Submitted{std::move(delegate), queue};
            // Once the request is pending, its caller gives up.
            asio::post(queue, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
        },
        never, cancel.slot());
    run.io.run();
    EXPECT_EQ(run.resumed, 1);
    EXPECT_EQ(run.outcome, Outcome::timedOut) << name(run.outcome);

    asio::post(submitted->queue, [&] { deliver(run, *submitted->delegate, Step::completed); });
    run.io.restart();
    run.io.run();
    EXPECT_EQ(run.resumed, 1);
}

}  // namespace
}  // namespace kestrova
