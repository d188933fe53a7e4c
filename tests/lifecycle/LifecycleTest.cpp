#include "lifecycle/Lifecycle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "lifecycle/StartupPhase.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/InMemoryConfigurationStore.hpp"

namespace kestrova {

void PrintTo(const Status& status, std::ostream* os) {
    *os << status.json();
}

void PrintTo(LifecycleError error, std::ostream* os) {
    constexpr const char* names[] = {"inspectionFailed", "startFailed", "stopUnverified",
                                     "timedOut"};
    *os << names[static_cast<int>(error)];
}

namespace {

namespace asio = boost::asio;
using Store = testing::InMemoryConfigurationStore;
using Op = Store::Operation;
using Step = Store::Step;
using CS = ConnectionState;

constexpr Limits::Seconds generous{30.0};
constexpr Limits::Seconds none{0.0};

Status status(std::int64_t configured, bool connected, bool verifiedStopped) {
    return Status{CaptureIdentity::protocolVersion, configured, connected, verifiedStopped};
}

StartParameters someParameters() {
    return StartParameters{Uuid::random(), "/tmp/kt-engine.sock", 4242, std::string(64, 'a')};
}

std::vector<Configuration> ownedOnly(std::vector<Configuration> configurations) {
    std::erase_if(configurations, [](const Configuration& c) { return !c.isOwned(); });
    return configurations;
}

// How an operation ended, and what the store held at that very moment: a rollback that the
// operation did not wait for would still be running then.
struct Outcome {
    std::optional<Status> status;
    std::optional<LifecycleError> error;
    bool otherError = false;
    std::vector<Configuration> storeAtCompletion;
};

class Harness;
asio::awaitable<void> instantPause(Harness* harness);

// One io_context, one store and a pause that returns at once but counts, can fail and can run
// the test's code.
class Harness {
  public:
    asio::io_context io;
    std::shared_ptr<Store> store = std::make_shared<Store>();
    asio::cancellation_signal cancel;
    std::size_t pauses = 0;
    std::optional<std::size_t> pauseFailsAt;
    std::function<void(std::size_t)> onPause;

    Lifecycle lifecycle(Limits::Seconds timeout = generous) {
        return Lifecycle(store, timeout, [this] { return instantPause(this); });
    }

    void emitCancel() { cancel.emit(asio::cancellation_type::terminal); }

    Outcome run(asio::awaitable<Status> operation) {
        Outcome outcome;
        bool completed = false;
        asio::co_spawn(io, std::move(operation),
                       asio::bind_cancellation_slot(
                           cancel.slot(), [&](std::exception_ptr failure, Status result) {
                               completed = true;
                               outcome.storeAtCompletion = store->configurations();
                               if (!failure) {
                                   outcome.status = result;
                                   return;
                               }
                               try {
                                   std::rethrow_exception(failure);
                               } catch (LifecycleError error) {
                                   outcome.error = error;
                               } catch (...) {
                                   outcome.otherError = true;
                               }
                           }));
        io.run();
        io.restart();
        EXPECT_TRUE(completed);
        return outcome;
    }
};

asio::awaitable<void> instantPause(Harness* harness) {
    const auto number = ++harness->pauses;
    if (harness->onPause)
        harness->onPause(number);
    if (harness->pauseFailsAt == number)
        throw std::runtime_error("pause");
    co_return;
}

// Standard error as one packet per write, for the phase lines of the store.
class PhaseCapture {
  public:
    PhaseCapture() {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) {
            throw std::runtime_error("socketpair");
        }
        // A full buffer must lose a line, which the test sees, rather than block the test.
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        ::dup2(fds_[0], STDERR_FILENO);
    }
    ~PhaseCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    PhaseCapture(const PhaseCapture&) = delete;
    PhaseCapture& operator=(const PhaseCapture&) = delete;

    std::vector<StartupPhase> phases() {
        constexpr std::string_view prefix = "KESTROVA_CAPTURE_PHASE=";
        std::vector<StartupPhase> result;
        char buffer[256];
        for (;;) {
            const auto size = ::recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
            if (size <= 0)
                break;
            std::string_view line(buffer, static_cast<std::size_t>(size));
            const auto phase =
                line.starts_with(prefix) && line.ends_with('\n')
                    ? startupPhase(line.substr(prefix.size(), line.size() - prefix.size() - 1))
                    : std::nullopt;
            if (phase) {
                result.push_back(*phase);
            } else {
                ADD_FAILURE() << "unexpected line on standard error: " << line;
            }
        }
        return result;
    }

  private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

using P = StartupPhase;
const std::vector<StartupPhase> twoLoads{P::preferencesLoading, P::preferencesLoaded,
                                         P::preferencesLoading, P::preferencesLoaded};

std::vector<StartupPhase> concat(std::vector<StartupPhase> a, const std::vector<StartupPhase>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- status ---

struct LifecycleStatusCase {
    const char* name;
    std::vector<CS> owned;
    bool withForeign;
    Status expected;
};

void PrintTo(const LifecycleStatusCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<LifecycleStatusCase> lifecycleStatusCases() {
    return {
        {"nothing", {}, false, status(0, false, true)},
        {"one connected", {CS::connected}, false, status(1, true, false)},
        {"connected among others", {CS::connecting, CS::connected}, false, status(2, true, false)},
        {"none connected",
         {CS::disconnected, CS::disconnecting, CS::unknown},
         false,
         status(3, false, false)},
        {"foreign ones only", {}, true, status(0, false, true)},
        {"foreign beside an owned one", {CS::connecting}, true, status(1, false, false)},
    };
}

class LifecycleStatus : public ::testing::TestWithParam<LifecycleStatusCase> {};

TEST_P(LifecycleStatus, CountsOwnedConfigurationsOnly) {
    const auto& c = GetParam();
    Harness h;
    for (const auto state : c.owned)
        h.store->add(Uuid::random(), state);
    if (c.withForeign) {
        // Either text alone does not make a configuration the system's own.
        h.store->add(Configuration{Uuid::random(), "someone-else",
                                   std::string(CaptureIdentity::provider), Uuid::random(),
                                   CS::connected});
        h.store->add(Configuration{Uuid::random(), std::string(CaptureIdentity::owner),
                                   "com.example.other", Uuid::random(), CS::connected});
    }
    PhaseCapture capture;
    const auto outcome = h.run(h.lifecycle().status());
    EXPECT_EQ(outcome.status, c.expected);
    EXPECT_EQ(capture.phases(),
              (std::vector<StartupPhase>{P::preferencesLoading, P::preferencesLoaded}));
}

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleStatus, ::testing::ValuesIn(lifecycleStatusCases()),
                         testing::caseNameOf<LifecycleStatusCase>);

// Whatever the listing throws, callers learn only that the system could not be inspected; a
// start whose clearing cannot inspect creates nothing.
struct ListingError {
    const char* name;
    std::exception_ptr error;
};

void PrintTo(const ListingError& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ListingError> listingErrors() {
    return {
        {"platform error", std::make_exception_ptr(testing::PlatformError{})},
        {"store's own inspectionFailed", std::make_exception_ptr(LifecycleError::inspectionFailed)},
        {"another lifecycle error", std::make_exception_ptr(LifecycleError::timedOut)},
        {"standard exception", std::make_exception_ptr(std::runtime_error("x"))},
    };
}

struct ListingOperation {
    const char* name;
    std::function<asio::awaitable<Status>(const Lifecycle&)> run;
};

void PrintTo(const ListingOperation& c, std::ostream* out) {
    *out << c.name;
}

const ListingOperation listingOperations[] = {
    {"status", [](const Lifecycle& l) { return l.status(); }},
    {"stop", [](const Lifecycle& l) { return l.stop(std::nullopt); }},
    {"start", [](const Lifecycle& l) { return l.start(someParameters()); }},
};

class LifecycleListing
    : public ::testing::TestWithParam<std::tuple<ListingError, ListingOperation>> {};

TEST_P(LifecycleListing, AnyFailureBecomesInspectionFailed) {
    const auto& [error, operation] = GetParam();
    Harness h;
    h.store->add(Uuid::random());
    h.store->fail({.step = Step::load, .error = error.error});
    const auto lifecycle = h.lifecycle();
    const auto outcome = h.run(operation.run(lifecycle));
    EXPECT_EQ(outcome.error, LifecycleError::inspectionFailed);
    EXPECT_EQ(h.store->count(Op::load), 1u);
    EXPECT_EQ(h.store->count(Op::create), 0u);
    EXPECT_EQ(h.store->configurations().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleListing,
                         ::testing::Combine(::testing::ValuesIn(listingErrors()),
                                            ::testing::ValuesIn(listingOperations)),
                         [](const auto& info) {
                             return testing::caseName(std::get<1>(info.param).name) + "_" +
                                    testing::caseName(std::get<0>(info.param).name);
                         });

// --- stop ---

TEST(LifecycleStop, WithoutConfigurationsListsTwice) {
    Harness h;
    PhaseCapture capture;
    const auto outcome = h.run(h.lifecycle().stop(std::nullopt));
    EXPECT_EQ(outcome.status, status(0, false, true));
    EXPECT_EQ(h.store->calls(), (std::vector<Store::Call>{{Op::load, {}}, {Op::load, {}}}));
    EXPECT_EQ(capture.phases(), twoLoads);
}

// quiesce, stop, state and remove emit nothing between the two listings.
class LifecycleStopOneSession : public ::testing::TestWithParam<CS> {};

TEST_P(LifecycleStopOneSession, OneSessionLeavesTheOtherRunning) {
    const CS otherState = GetParam();
    Harness h;
    const auto a = h.store->add(Uuid::random());
    const auto b = h.store->add(Uuid::random(), otherState);
    PhaseCapture capture;
    const auto outcome = h.run(h.lifecycle().stop(a.session));
    EXPECT_EQ(outcome.status, status(1, otherState == CS::connected, false));
    EXPECT_EQ(h.store->operationsOn(a.id),
              (std::vector<Op>{Op::quiesce, Op::stop, Op::state, Op::state, Op::remove}));
    EXPECT_TRUE(h.store->operationsOn(b.id).empty());
    ASSERT_EQ(h.store->configurations().size(), 1u);
    EXPECT_EQ(h.store->configurations().front().id, b.id);
    EXPECT_EQ(capture.phases(), twoLoads);
}

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleStopOneSession,
                         ::testing::Values(CS::connected, CS::connecting), [](const auto& info) {
                             return std::string(info.param == CS::connected ? "OtherConnected"
                                                                            : "OtherConnecting");
                         });

TEST(LifecycleStop, AllHandlesEachTargetInListedOrderAndSparesForeignOnes) {
    Harness h;
    const auto a = h.store->add(Uuid::random());
    const Configuration foreign{Uuid::random(), "someone-else",
                                std::string(CaptureIdentity::provider), Uuid::random(),
                                CS::connected};
    h.store->add(foreign);
    const auto b = h.store->add(Uuid::random(), CS::connecting);
    h.store->stopScript = {CS::disconnected};

    const auto outcome = h.run(h.lifecycle().stop(std::nullopt));

    EXPECT_EQ(outcome.status, status(0, false, true));
    EXPECT_EQ(h.store->calls(), (std::vector<Store::Call>{
                                    {Op::load, {}},
                                    {Op::quiesce, a.id},
                                    {Op::stop, a.id},
                                    {Op::state, a.id},
                                    {Op::remove, a.id},
                                    {Op::quiesce, b.id},
                                    {Op::stop, b.id},
                                    {Op::state, b.id},
                                    {Op::remove, b.id},
                                    {Op::load, {}},
                                }));
    EXPECT_EQ(h.store->configurations(), std::vector<Configuration>{foreign});
}

// Two targets, the first one misbehaving: the second is handled all the same, the first is
// always offered its removal, and only a stop that cannot be confirmed or a configuration that
// stays fails the operation.
struct LifecycleStopFailuresOfOneTargetCase {
    const char* name;
    std::function<void(Harness&, const Configuration&)> arrange;
    std::optional<LifecycleError> error;
    bool firstRemains;
};

void PrintTo(const LifecycleStopFailuresOfOneTargetCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<LifecycleStopFailuresOfOneTargetCase> lifecycleStopFailuresOfOneTargetCases() {
    return {
        {"quiesce not confirmed",
         [](Harness& h, const Configuration& a) {
             h.store->fail({.step = Step::quiesce, .configuration = a.id});
         },
         std::nullopt, false},
        {"stop refused after the request went out",
         [](Harness& h, const Configuration& a) {
             h.store->fail({.step = Step::stop, .configuration = a.id});
         },
         LifecycleError::stopUnverified, false},
        {"never disconnects",
         [](Harness& h, const Configuration& a) {
             h.store->stopScriptFor(a.id, {CS::disconnecting});
         },
         LifecycleError::stopUnverified, false},
        {"state unreadable",
         [](Harness& h, const Configuration& a) {
             h.store->fail({.step = Step::state, .configuration = a.id});
         },
         LifecycleError::stopUnverified, false},
        {"removal refused once",
         [](Harness& h, const Configuration& a) {
             h.store->fail({.step = Step::remove, .configuration = a.id, .times = 1});
         },
         LifecycleError::stopUnverified, true},
        {"second listing fails",
         [](Harness& h, const Configuration&) { h.store->fail({.step = Step::load, .skip = 1}); },
         LifecycleError::inspectionFailed, false},
    };
}

class LifecycleStopFailuresOfOneTarget
    : public ::testing::TestWithParam<LifecycleStopFailuresOfOneTargetCase> {};

TEST_P(LifecycleStopFailuresOfOneTarget, FailuresOfOneTarget) {
    const auto& c = GetParam();
    Harness h;
    // A time-out of 0 gives one poll per target.
    h.store->stopScript = {CS::disconnected};
    const auto a = h.store->add(Uuid::random());
    const auto b = h.store->add(Uuid::random());
    c.arrange(h, a);

    const auto outcome = h.run(h.lifecycle(none).stop(std::nullopt));

    EXPECT_EQ(outcome.error, c.error);
    if (!c.error) {
        EXPECT_EQ(outcome.status, status(0, false, true));
    }
    const auto onA = h.store->operationsOn(a.id);
    ASSERT_GE(onA.size(), 3u);
    EXPECT_EQ(onA[0], Op::quiesce);
    EXPECT_EQ(onA[1], Op::stop);
    EXPECT_EQ(onA.back(), Op::remove);
    EXPECT_EQ(h.store->operationsOn(b.id),
              (std::vector<Op>{Op::quiesce, Op::stop, Op::state, Op::remove}));
    const auto left = h.store->configurations();
    ASSERT_EQ(left.size(), c.firstRemains ? 1u : 0u);
    if (c.firstRemains) {
        EXPECT_EQ(left.front().id, a.id);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleStopFailuresOfOneTarget,
                         ::testing::ValuesIn(lifecycleStopFailuresOfOneTargetCases()),
                         testing::caseNameOf<LifecycleStopFailuresOfOneTargetCase>);

// --- waiting for a state, seen through a stop ---

struct LifecycleWaitPollsAtLeastOnceAndPausesOnlyBetweenPollsCase {
    const char* name;
    Limits::Seconds timeout;
    Store::Script states;
    std::optional<std::size_t> pauseFailsAt;
    std::size_t polls;
    std::size_t pauses;
    bool verified;
};

void PrintTo(const LifecycleWaitPollsAtLeastOnceAndPausesOnlyBetweenPollsCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<LifecycleWaitPollsAtLeastOnceAndPausesOnlyBetweenPollsCase>
lifecycleWaitPollsAtLeastOnceAndPausesOnlyBetweenPollsCases() {
    return {
        {"time-out 0, no match", none, {CS::disconnecting}, {}, 1, 0, false},
        {"time-out 0, first poll matches", none, {CS::disconnected}, {}, 1, 0, true},
        {"match on the third poll",
         generous,
         {CS::disconnecting, CS::unknown, CS::disconnected},
         {},
         3,
         2,
         true},
        {"pause fails", generous, {CS::disconnecting}, 2, 2, 2, false},
    };
}

class LifecycleWaitPollsAtLeastOnceAndPausesOnlyBetweenPolls
    : public ::testing::TestWithParam<LifecycleWaitPollsAtLeastOnceAndPausesOnlyBetweenPollsCase> {
};

TEST_P(LifecycleWaitPollsAtLeastOnceAndPausesOnlyBetweenPolls,
       PollsAtLeastOnceAndPausesOnlyBetweenPolls) {
    const auto& c = GetParam();
    Harness h;
    h.pauseFailsAt = c.pauseFailsAt;
    h.store->stopScript = c.states;
    const auto a = h.store->add(Uuid::random());

    const auto outcome = h.run(h.lifecycle(c.timeout).stop(std::nullopt));

    EXPECT_EQ(h.store->count(Op::state), c.polls);
    EXPECT_EQ(h.pauses, c.pauses);
    if (c.verified) {
        EXPECT_EQ(outcome.status, status(0, false, true));
    } else {
        EXPECT_EQ(outcome.error, LifecycleError::stopUnverified);
    }
    // Unconfirmed or not, the configuration was removed.
    EXPECT_EQ(h.store->operationsOn(a.id).back(), Op::remove);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LifecycleWaitPollsAtLeastOnceAndPausesOnlyBetweenPolls,
    ::testing::ValuesIn(lifecycleWaitPollsAtLeastOnceAndPausesOnlyBetweenPollsCases()),
    testing::caseNameOf<LifecycleWaitPollsAtLeastOnceAndPausesOnlyBetweenPollsCase>);

TEST(LifecycleWait, GivesUpNoEarlierThanItsTimeOutWithTheDefaultPause) {
    asio::io_context io;
    auto store = std::make_shared<Store>();
    store->stopScript = {CS::disconnecting};
    store->add(Uuid::random());
    const Lifecycle lifecycle(store, Limits::Seconds{0.25});

    std::optional<LifecycleError> error;
    const auto begin = std::chrono::steady_clock::now();
    asio::co_spawn(io, lifecycle.stop(std::nullopt), [&](std::exception_ptr failure, Status) {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (LifecycleError e) {
            error = e;
        }
    });
    io.run();
    const Limits::Seconds elapsed = std::chrono::steady_clock::now() - begin;

    EXPECT_EQ(error, LifecycleError::stopUnverified);
    EXPECT_GE(elapsed.count(), 0.25);
    EXPECT_GE(store->count(Op::state), 2u);
}

class LifecycleDefaultPause : public ::testing::TestWithParam<bool> {};

TEST_P(LifecycleDefaultPause, DefaultPauseEndsOnCancellation) {
    const bool cancelled = GetParam();
    asio::io_context io;
    asio::cancellation_signal signal;
    enum { running, finished, cancelledError, otherError } result = running;
    const auto pause = Lifecycle::defaultPause();
    asio::co_spawn(io, pause(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       try {
                           if (e)
                               std::rethrow_exception(e);
                           result = finished;
                       } catch (const std::system_error& error) {
                           result = isCancellation(error.code()) ? cancelledError : otherError;
                       } catch (...) {
                           result = otherError;
                       }
                   }));
    // Runs once the pause waits on its timer.
    if (cancelled) {
        asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    }
    io.run();
    EXPECT_EQ(result, cancelled ? cancelledError : finished);
}

INSTANTIATE_TEST_SUITE_P(Cases, LifecycleDefaultPause, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Cancelled" : "NotCancelled");
});

// The in-memory store, telling a start that has failed for good from a slow one the way the real
// store does: by what the connection records.
class RecordedStartFailures final : public ConfigurationStore {
  public:
    explicit RecordedStartFailures(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}

    bool recorded = false;
    std::size_t asked = 0;

    asio::awaitable<std::vector<Configuration>> load() override { return inner_->load(); }
    asio::awaitable<Configuration> create(StartParameters parameters) override {
        return inner_->create(std::move(parameters));
    }
    asio::awaitable<void> start(Configuration c) override { return inner_->start(std::move(c)); }
    asio::awaitable<void> quiesce(Configuration c) override {
        return inner_->quiesce(std::move(c));
    }
    asio::awaitable<void> stop(Configuration c) override { return inner_->stop(std::move(c)); }
    asio::awaitable<ConnectionState> state(Configuration c) override {
        return inner_->state(std::move(c));
    }
    asio::awaitable<void> remove(Configuration c) override { return inner_->remove(std::move(c)); }
    asio::awaitable<bool> startFailed(Configuration) override {
        ++asked;
        co_return recorded;
    }

  private:
    std::shared_ptr<Store> inner_;
};

// A connection that is disconnected after its start and records a failed start will never
// connect: the wait ends at once. Without that record (a launch not yet under way) and while it
// is connecting, the wait goes on.
struct LifecycleWaitForConnectedEndsAtOnceWhenTheStartHasFailedCase {
    const char* name;
    bool recorded;
    Store::Script states;
    std::size_t polls;
    std::size_t pauses;
    std::size_t asked;
    std::optional<Status> status;
};

void PrintTo(const LifecycleWaitForConnectedEndsAtOnceWhenTheStartHasFailedCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<LifecycleWaitForConnectedEndsAtOnceWhenTheStartHasFailedCase>
lifecycleWaitForConnectedEndsAtOnceWhenTheStartHasFailedCases() {
    return {
        {"a recorded failure", true, {CS::disconnected}, 1, 0, 1, std::nullopt},
        {"disconnected without a recorded failure",
         false,
         {CS::disconnected, CS::disconnected, CS::connected},
         3,
         2,
         2,
         status(1, true, false)},
        {"connecting, however failed the last start was",
         true,
         {CS::connecting, CS::connecting, CS::connected},
         3,
         2,
         0,
         status(1, true, false)},
    };
}

class LifecycleWaitForConnectedEndsAtOnceWhenTheStartHasFailed
    : public ::testing::TestWithParam<
          LifecycleWaitForConnectedEndsAtOnceWhenTheStartHasFailedCase> {};

TEST_P(LifecycleWaitForConnectedEndsAtOnceWhenTheStartHasFailed,
       ForConnectedEndsAtOnceWhenTheStartHasFailed) {
    const auto& c = GetParam();
    Harness h;
    h.store->startScript = c.states;
    const auto store = std::make_shared<RecordedStartFailures>(h.store);
    store->recorded = c.recorded;
    const Lifecycle lifecycle(store, generous, [&h] { return instantPause(&h); });

    const auto outcome = h.run(lifecycle.start(someParameters()));

    EXPECT_EQ(outcome.status, c.status);
    if (!c.status) {
        EXPECT_EQ(outcome.error, LifecycleError::startFailed) << "the rollback left nothing";
    }
    // The polls and pauses of the start's own wait, before any rollback stops it.
    const auto& calls = h.store->calls();
    const auto rollback = std::find_if(calls.begin(), calls.end(), [](const Store::Call& call) {
        return call.operation == Op::stop;
    });
    EXPECT_EQ(std::count_if(calls.begin(), rollback,
                            [](const Store::Call& call) { return call.operation == Op::state; }),
              static_cast<std::ptrdiff_t>(c.polls));
    if (c.status) {
        EXPECT_EQ(h.pauses, c.pauses);
    } else {
        EXPECT_EQ(h.pauses, 1u) << "only the rollback's wait for its stop paused";
    }
    EXPECT_EQ(store->asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LifecycleWaitForConnectedEndsAtOnceWhenTheStartHasFailed,
    ::testing::ValuesIn(lifecycleWaitForConnectedEndsAtOnceWhenTheStartHasFailedCases()),
    testing::caseNameOf<LifecycleWaitForConnectedEndsAtOnceWhenTheStartHasFailedCase>);

// --- start ---

TEST(LifecycleStart, ClearsCreatesStartsAndConfirms) {
    Harness h;
    const auto parameters = someParameters();
    PhaseCapture capture;

    const auto outcome = h.run(h.lifecycle().start(parameters));

    EXPECT_EQ(outcome.status, status(1, true, false));
    ASSERT_EQ(h.store->configurations().size(), 1u);
    const auto created = h.store->configurations().front();
    EXPECT_EQ(created.session, parameters.session);
    EXPECT_EQ(created.state, CS::connected);
    EXPECT_EQ(h.store->calls(), (std::vector<Store::Call>{
                                    {Op::load, {}},
                                    {Op::load, {}},
                                    {Op::create, created.id},
                                    {Op::start, created.id},
                                    {Op::state, created.id},
                                    {Op::state, created.id},
                                    {Op::load, {}},
                                }));
    EXPECT_EQ(capture.phases(),
              concat(twoLoads, {P::preferencesSaving, P::preferencesSaved, P::preferencesReloaded,
                                P::nativeConnecting, P::preferencesLoading, P::preferencesLoaded}));
}

TEST(LifecycleStart, RemovesEveryEarlierConfigurationBeforeCreating) {
    Harness h;
    const auto a = h.store->add(Uuid::random());
    const auto b = h.store->add(Uuid::random(), CS::disconnected);
    const auto parameters = someParameters();

    const auto outcome = h.run(h.lifecycle().start(parameters));

    EXPECT_EQ(outcome.status, status(1, true, false));
    const auto& calls = h.store->calls();
    const auto position = [&](Op operation, Uuid id) {
        return std::find_if(calls.begin(), calls.end(),
                            [&](const Store::Call& c) {
                                return c.operation == operation &&
                                       (operation == Op::create || c.configuration == id);
                            }) -
               calls.begin();
    };
    const auto create = position(Op::create, {});
    ASSERT_LT(create, static_cast<std::ptrdiff_t>(calls.size()));
    EXPECT_LT(position(Op::remove, a.id), create);
    EXPECT_LT(position(Op::remove, b.id), create);
    ASSERT_EQ(h.store->configurations().size(), 1u);
    EXPECT_EQ(h.store->configurations().front().session, parameters.session);
}

// Any failure after the clearing stops everything again; once nothing is left the caller
// learns startFailed, whatever the cause was.
struct LifecycleStartFailureAfterTheClearingRollsBackToNothingCase {
    const char* name;
    std::function<void(Harness&)> arrange;
    Limits::Seconds timeout = generous;
    bool creates = true;
};

void PrintTo(const LifecycleStartFailureAfterTheClearingRollsBackToNothingCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<LifecycleStartFailureAfterTheClearingRollsBackToNothingCase>
lifecycleStartFailureAfterTheClearingRollsBackToNothingCases() {
    return {
        {"saving fails", [](Harness& h) { h.store->fail({.step = Step::save}); }},
        {"reloading fails after saving", [](Harness& h) { h.store->fail({.step = Step::reload}); }},
        {"created for another session",
         [](Harness& h) {
             h.store->alterCreated = [](Configuration c) {
                 c.session = Uuid::random();
                 return c;
             };
         }},
        {"created not owned",
         [](Harness& h) {
             h.store->alterCreated = [](Configuration c) {
                 c.owner = "someone-else";
                 return c;
             };
         }},
        {"start refused", [](Harness& h) { h.store->fail({.step = Step::start}); }},
        {"never connects",
         [](Harness& h) {
             h.store->startScript = {CS::connecting};
             h.store->stopScript = {CS::disconnected};
         },
         none},
        {"state unreadable once",
         [](Harness& h) { h.store->fail({.step = Step::state, .times = 1}); }},
        {"pause fails while connecting",
         [](Harness& h) {
             h.store->startScript = {CS::connecting, CS::connecting, CS::connected};
             h.pauseFailsAt = 1;
         }},
        {"final listing fails",
         [](Harness& h) { h.store->fail({.step = Step::load, .skip = 2, .times = 1}); }},
        {"another configuration appears during the start",
         [](Harness& h) {
             h.store->onCall = [&h](const Store::Call& call) {
                 if (call.operation == Op::start)
                     h.store->add(Uuid::random());
             };
         }},
        {"replaced by another of the session once connected",
         [](Harness& h) {
             h.store->onCall = [&h, fired = false](const Store::Call& call) mutable {
                 if (fired || call.operation != Op::state)
                     return;
                 fired = h.store->configurations().front().state == CS::connected;
                 if (!fired)
                     return;
                 // Same session, another configuration.
                 const auto session = h.store->configurations().front().session;
                 h.store->erase(call.configuration);
                 h.store->add(session);
             };
         }},
        {"session changed once connected",
         [](Harness& h) {
             h.store->onCall = [&h](const Store::Call& call) {
                 if (call.operation == Op::state)
                     h.store->setSession(call.configuration, {});
             };
         }},
        {"disconnected again before the final listing",
         [](Harness& h) {
             h.store->onCall = [&h, fired = false](const Store::Call& call) mutable {
                 if (fired || call.operation != Op::state)
                     return;
                 fired = h.store->configurations().front().state == CS::connected;
                 if (fired)
                     h.store->setState(call.configuration, CS::disconnected);
             };
         }},
        {"cancelled during the clearing",
         [](Harness& h) {
             h.store->onCall = [&h](const Store::Call& call) {
                 if (call.operation == Op::load)
                     h.emitCancel();
             };
         },
         generous, false},
    };
}

class LifecycleStartFailureAfterTheClearingRollsBackToNothing
    : public ::testing::TestWithParam<LifecycleStartFailureAfterTheClearingRollsBackToNothingCase> {
};

TEST_P(LifecycleStartFailureAfterTheClearingRollsBackToNothing,
       FailureAfterTheClearingRollsBackToNothing) {
    const auto& c = GetParam();
    Harness h;
    c.arrange(h);

    const auto outcome = h.run(h.lifecycle(c.timeout).start(someParameters()));

    EXPECT_EQ(outcome.error, LifecycleError::startFailed);
    EXPECT_TRUE(ownedOnly(outcome.storeAtCompletion).empty());
    // The rollback listed twice after the clearing's two listings.
    EXPECT_GE(h.store->count(Op::load), 4u);
    EXPECT_EQ(h.store->calls().back(), (Store::Call{Op::load, {}}));
    EXPECT_EQ(h.store->count(Op::create), c.creates ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LifecycleStartFailureAfterTheClearingRollsBackToNothing,
    ::testing::ValuesIn(lifecycleStartFailureAfterTheClearingRollsBackToNothingCases()),
    testing::caseNameOf<LifecycleStartFailureAfterTheClearingRollsBackToNothingCase>);

TEST(LifecycleStart, RollbackAddsThePhasesOfItsStop) {
    Harness h;
    h.store->fail({.step = Step::start});
    PhaseCapture capture;

    const auto outcome = h.run(h.lifecycle().start(someParameters()));

    EXPECT_EQ(outcome.error, LifecycleError::startFailed);
    EXPECT_EQ(capture.phases(),
              concat(concat(twoLoads, {P::preferencesSaving, P::preferencesSaved,
                                       P::preferencesReloaded, P::nativeConnecting}),
                     twoLoads));
}

struct LifecycleStartRollbackThatCannotConfirmGivesStopUnverifiedCase {
    const char* name;
    std::function<void(Harness&)> arrange;
};

void PrintTo(const LifecycleStartRollbackThatCannotConfirmGivesStopUnverifiedCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<LifecycleStartRollbackThatCannotConfirmGivesStopUnverifiedCase>
lifecycleStartRollbackThatCannotConfirmGivesStopUnverifiedCases() {
    return {
        {"new configuration cannot be removed",
         [](Harness& h) {
             h.store->fail({.step = Step::start});
             h.store->fail({.step = Step::remove});
         }},
        {"new configuration never disconnects",
         [](Harness& h) {
             h.store->fail({.step = Step::start});
             h.store->stopScript = {CS::disconnecting};
         }},
        {"rollback cannot list",
         [](Harness& h) {
             h.store->fail({.step = Step::start});
             h.store->fail({.step = Step::load, .skip = 2});
         }},
        {"the configuration that appeared cannot be removed",
         [](Harness& h) {
             h.store->onCall = [&h](const Store::Call& call) {
                 if (call.operation != Op::start)
                     return;
                 const auto other = h.store->add(Uuid::random());
                 h.store->fail({.step = Step::remove, .configuration = other.id});
             };
         }},
    };
}

class LifecycleStartRollbackThatCannotConfirmGivesStopUnverified
    : public ::testing::TestWithParam<
          LifecycleStartRollbackThatCannotConfirmGivesStopUnverifiedCase> {};

TEST_P(LifecycleStartRollbackThatCannotConfirmGivesStopUnverified,
       RollbackThatCannotConfirmGivesStopUnverified) {
    const auto& c = GetParam();
    Harness h;
    // A time-out of 0 gives one poll per wait.
    h.store->startScript = {CS::connected};
    h.store->stopScript = {CS::disconnected};
    c.arrange(h);

    const auto outcome = h.run(h.lifecycle(none).start(someParameters()));

    EXPECT_EQ(outcome.error, LifecycleError::stopUnverified);
    EXPECT_GE(h.store->count(Op::load), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LifecycleStartRollbackThatCannotConfirmGivesStopUnverified,
    ::testing::ValuesIn(lifecycleStartRollbackThatCannotConfirmGivesStopUnverifiedCases()),
    testing::caseNameOf<LifecycleStartRollbackThatCannotConfirmGivesStopUnverifiedCase>);

struct LifecycleStartFailedClearingPassesThroughWithoutCreatingOrRollingBackCase {
    const char* name;
    std::function<void(Harness&)> arrange;
    LifecycleError error;
    std::size_t loads;
};

void PrintTo(const LifecycleStartFailedClearingPassesThroughWithoutCreatingOrRollingBackCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<LifecycleStartFailedClearingPassesThroughWithoutCreatingOrRollingBackCase>
lifecycleStartFailedClearingPassesThroughWithoutCreatingOrRollingBackCases() {
    return {
        {"earlier configuration cannot be removed",
         [](Harness& h) { h.store->fail({.step = Step::remove}); }, LifecycleError::stopUnverified,
         2},
        {"earlier configuration never disconnects",
         [](Harness& h) { h.store->stopScript = {CS::disconnecting}; },
         LifecycleError::stopUnverified, 2},
        {"second listing fails", [](Harness& h) { h.store->fail({.step = Step::load, .skip = 1}); },
         LifecycleError::inspectionFailed, 2},
    };
}

class LifecycleStartFailedClearingPassesThroughWithoutCreatingOrRollingBack
    : public ::testing::TestWithParam<
          LifecycleStartFailedClearingPassesThroughWithoutCreatingOrRollingBackCase> {};

TEST_P(LifecycleStartFailedClearingPassesThroughWithoutCreatingOrRollingBack,
       FailedClearingPassesThroughWithoutCreatingOrRollingBack) {
    const auto& c = GetParam();
    Harness h;
    h.store->add(Uuid::random());
    c.arrange(h);

    const auto outcome = h.run(h.lifecycle(none).start(someParameters()));

    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(h.store->count(Op::create), 0u);
    EXPECT_EQ(h.store->count(Op::load), c.loads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LifecycleStartFailedClearingPassesThroughWithoutCreatingOrRollingBack,
    ::testing::ValuesIn(
        lifecycleStartFailedClearingPassesThroughWithoutCreatingOrRollingBackCases()),
    testing::caseNameOf<LifecycleStartFailedClearingPassesThroughWithoutCreatingOrRollingBackCase>);

// The caller's cancellation ends the wait for the connection, but not the rollback it
// causes: cancelled again while the rollback waits for the disconnection, the rollback still
// confirms it. Afterwards the caller's own cancellation setting is as it was.
TEST(LifecycleStart, CancelledStartStillRollsBackCompletely) {
    Harness h;
    h.store->startScript = {CS::connecting};
    h.store->stopScript = {CS::disconnecting, CS::disconnecting, CS::disconnected};
    h.onPause = [&h](std::size_t) { h.emitCancel(); };
    const auto lifecycle = h.lifecycle();

    bool throwIfCancelledAfter = false;
    const auto caller = [](const Lifecycle* lifecycle, bool* setting) -> asio::awaitable<Status> {
        std::optional<LifecycleError> error;
        try {
            co_await lifecycle->start(someParameters());
        } catch (LifecycleError e) {
            error = e;
        }
        *setting = co_await asio::this_coro::throw_if_cancelled();
        if (error)
            throw *error;
        co_return Status{};
    };
    const auto outcome = h.run(caller(&lifecycle, &throwIfCancelledAfter));

    EXPECT_EQ(outcome.error, LifecycleError::startFailed);
    EXPECT_TRUE(outcome.storeAtCompletion.empty());
    const auto& calls = h.store->calls();
    const auto created = std::find_if(calls.begin(), calls.end(), [](const Store::Call& c) {
                             return c.operation == Op::create;
                         })->configuration;
    // One poll while connecting, then quiesce, stop and three polls in the rollback.
    EXPECT_EQ(h.store->operationsOn(created),
              (std::vector<Op>{Op::create, Op::start, Op::state, Op::quiesce, Op::stop, Op::state,
                               Op::state, Op::state, Op::remove}));
    EXPECT_TRUE(throwIfCancelledAfter);
}

TEST(LifecycleStart, CancelledDuringTheDefaultPauseRollsBack) {
    asio::io_context io;
    auto store = std::make_shared<Store>();
    store->startScript = {CS::connecting};
    store->stopScript = {CS::disconnected};
    asio::cancellation_signal signal;
    // Emitted once the first poll is over, while the pause waits on its timer.
    store->onCall = [&](const Store::Call& call) {
        if (call.operation == Op::state && store->count(Op::state) == 1) {
            asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
        }
    };
    const Lifecycle lifecycle(store, generous);

    std::optional<LifecycleError> error;
    std::vector<Configuration> atCompletion;
    asio::co_spawn(io, lifecycle.start(someParameters()),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Status) {
                       atCompletion = store->configurations();
                       try {
                           if (e)
                               std::rethrow_exception(e);
                       } catch (LifecycleError value) {
                           error = value;
                       }
                   }));
    io.run();

    EXPECT_EQ(error, LifecycleError::startFailed);
    EXPECT_TRUE(atCompletion.empty());
    EXPECT_EQ(store->count(Op::remove), 1u);
}

}  // namespace
}  // namespace kestrova
