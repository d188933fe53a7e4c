#include "helper/CaptureHelper.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/Bytes.hpp"
#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "helper/Activation.hpp"
#include "helper/Identity.hpp"
#include "helper/Limits.hpp"
#include "helper/OperationLock.hpp"
#include "helper/ParentProcess.hpp"
#include "lifecycle/HelperOperation.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "lifecycle/Lifecycle.hpp"
#include "lifecycle/Limits.hpp"
#include "lifecycle/MacConfigurationStore.hpp"
#include "lifecycle/StandardStreams.hpp"
#include "lifecycle/StartupPhase.hpp"
#include "platform/SystemCall.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/netext/Diagnosis.hpp"

namespace kestrova {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// The step the run is at, for the opt-in diagnostics: the one that failed when the run fails.
// The helper runs on one thread.
std::string_view currentStep = "read the command line";

void at(std::string_view step) {
    currentStep = step;
}

constexpr std::string_view diagnosisPrefix = "KESTROVA_CAPTURE_DIAGNOSIS=";

// The error a run ended with, by name. Never the text of a JSON error: it quotes the input, and
// the start input holds the session's capability.
std::string errorText(const std::exception_ptr& error) {
    if (!error)
        return "unknown error";
    if (const auto code = errorCodeOf(error)) {
        if (isCancellation(*code))
            return "cancelled";
        const ErrorObject object = errorObjectOf(*code);
        return diagnosis::errorName(ConnectionError{std::string(object.domain), object.code});
    }
    try {
        std::rethrow_exception(error);
    } catch (const nlohmann::json::exception& e) {
        return "JSON error " + std::to_string(e.id);
    } catch (...) {
        // Only named here, never handled: the run has ended with it already.
        return "unknown error";
    }
}

// {"step":...,"error":...,"cause":{...}}: the helper's step, the error the run ended with, and
// the first failure noted beneath it, which is often the reason.
std::string diagnosisLine(const std::exception_ptr& error) {
    nlohmann::ordered_json line;
    line["step"] = currentStep;
    line["error"] = errorText(error);
    if (const auto cause = diagnosis::current())
        line["cause"] = diagnosis::toJson(*cause);
    return std::string(diagnosisPrefix) +
           line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// One write of the whole text where the descriptor allows it. The lines are far below the size a
// pipe takes at once; a write cut short by a signal goes on with the rest, a descriptor left
// non-blocking by the parent is waited for, and any other failure means nobody reads.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = retryOnInterrupt([&] { return ::write(fd, text.data(), text.size()); });
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
        } else {
            return;
        }
    }
}

// Up to one byte more than a start input may hold, so that an overlong input is seen as such.
// Blocks the main executor: nothing else has started yet, and the parent closes its end.
Bytes readStartInput() {
    Bytes input(Limits::startInputMax + 1);
    std::size_t filled = 0;
    while (filled < input.size()) {
        const ssize_t n = retryOnInterrupt(
            [&] { return ::read(STDIN_FILENO, input.data() + filled, input.size() - filled); });
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{STDIN_FILENO, POLLIN, 0};
            ::poll(&ready, 1, -1);
        } else {
            // An input that cannot be read is no input the session may start from.
            throw RequestError::invalid;
        }
    }
    input.resize(filled);
    return input;
}

std::string prepareReply() {
    nlohmann::json reply = nlohmann::json::object();
    reply["protocolVersion"] = CaptureIdentity::protocolVersion;
    reply["prepared"] = true;
    return reply.dump() + "\n";
}

bool parentPresent(const Identity::Caller& caller) {
    if (::getppid() != caller.parentPID)
        return false;
    return !caller.grandparentPID ||
           kestrova_parent_pid(caller.parentPID) == *caller.grandparentPID;
}

// Returns once the parent is gone: it ended and the helper was handed to another process, or the
// parent's own parent changed. Throws the cancellation (Errors.hpp) when a sleep is cut short.
awaitable<void> watchParent(Identity::Caller caller) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (parentPresent(caller)) {
        timer.expires_after(Limits::parentWatchInterval);
        const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error)
            throwCancellation();
    }
}

// Out of the engine's session and process group. A caller that made the helper lead a session or
// a process group of its own has done so already, and setsid() then refuses with EPERM; the
// helper then leads its own group, which is all the step is for.
bool leaveEnginesGroup() {
    if (::setsid() >= 0)
        return true;
    return errno == EPERM && ::getpgrp() == ::getpid();
}

// The final stop never gives up waiting for the lock: another run may hold it for as long as it
// likes, and a session left running without its caller would capture with nobody to stop it.
// When flock fails for another reason than a holder (then no run can take the lock), the stop
// goes ahead without it; it touches only this session's configurations.
awaitable<void> acquireForFinalStop(OperationLock& lock) {
    const auto earlier = diagnosis::current();
    try {
        co_await lock.acquire(Limits::Seconds(std::numeric_limits<double>::infinity()));
    } catch (LifecycleError) {
        diagnosis::restore(earlier);
    }
}

// The stop after a failed setsid: its outcome changes nothing, since the run fails either way.
awaitable<void> stopIgnoringOutcome(const Lifecycle& lifecycle) {
    try {
        co_await lifecycle.stop(std::nullopt);
    } catch (LifecycleError) {
        // A stop reports only what it could not verify, which changes nothing here.
    }
}

awaitable<void> start(const Identity::Caller& caller, OperationLock& lock,
                      const Lifecycle& lifecycle) {
    at("read the start input");
    const Bytes input = readStartInput();
    at("check the start input");
    const StartParameters parameters =
        HelperRequest::start(input, caller.parentPID, static_cast<std::uint32_t>(::getuid()));
    emit(StartupPhase::helperInput);
    at("check the engine's socket");
    Identity::validateSocket(parameters);
    at("start the session");
    const Status status = co_await lifecycle.start(parameters);
    emit(StartupPhase::nativeConnected);

    // Out of the engine's session and process group: a signal meant for them (a terminal's
    // interrupt, a hang-up) must not end the helper before it has stopped the session.
    at("leave the engine's session");
    if (!leaveEnginesGroup()) {
        diagnosis::note({"leave the engine's session", "LifecycleError.startFailed", errno});
        co_await stopIgnoringOutcome(lifecycle);
        throw LifecycleError::startFailed;
    }
    CaptureHelper::output(status);
    // Other runs may proceed while the session runs; a stop among them leaves this helper's final
    // stop nothing to do.
    lock.release();

    at("watch the engine");
    co_await watchParent(caller);
    at("take the operation lock for the final stop");
    co_await acquireForFinalStop(lock);
    at("stop the session after its engine");
    co_await lifecycle.stop(parameters.session);
}

awaitable<void> operate(HelperOperation operation, const Identity::Caller& caller,
                        OperationLock& lock, const Lifecycle& lifecycle) {
    switch (operation) {
        case HelperOperation::prepare:
            at("activate the extension");
            co_await Activation::prepare();
            writeAll(STDOUT_FILENO, prepareReply());
            break;
        case HelperOperation::status:
            at("report the status");
            CaptureHelper::output(co_await lifecycle.status());
            break;
        case HelperOperation::stop:
            at("stop every session");
            CaptureHelper::output(co_await lifecycle.stop(std::nullopt));
            break;
        case HelperOperation::start:
            co_await start(caller, lock, lifecycle);
            break;
    }
}

awaitable<void> run(asio::io_context& main, std::vector<std::string> arguments) {
    if (arguments.size() != 1)
        throw RequestError::invalid;
    const auto operation = helperOperation(arguments.front());
    if (!operation)
        throw RequestError::invalid;

    at("authenticate the parent");
    const Identity::Caller caller = Identity::authenticateParent(*operation);
    emit(StartupPhase::helperAuthorized);

    at("take the operation lock");
    OperationLock lock;
    co_await lock.acquire(Limits::operationLockTimeout);
    emit(StartupPhase::helperLocked);

    const auto store = std::make_shared<MacConfigurationStore>(main);
    const Lifecycle lifecycle(store, Limits::stateWaitTimeout);
    try {
        co_await operate(*operation, caller, lock, lifecycle);
    } catch (...) {
        // Whatever ends the operation, the lock is given back first; the failure goes on as it is.
        lock.release();
        throw;
    }
    lock.release();
}

}  // namespace

void CaptureHelper::output(const Status& status) {
    writeAll(STDOUT_FILENO, status.json() + "\n");
}

int CaptureHelper::main(int argc, char** argv) {
    // First of all: while the helper is dumpable, any process of its user may open its
    // /proc/PID/fd (the start input on standard input, capability included, and the lock),
    // read its environment and trace it. Its own /proc entries stay open to itself.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Nothing the helper starts inherits a request to load other code into it.
    codesign::dropLoaderVariables();
    // Before anything is opened: a stream the caller closed must not become the lock file.
    openClosedStandardStreams();
    // The parent reads the helper's streams through pipes. One that has gone away must end a
    // write with EPIPE, not the helper: a start helper whose engine died still has its session to
    // stop, and writes phase lines while it does.
    std::signal(SIGPIPE, SIG_IGN);

    bool failed = true;
    std::exception_ptr failure;
    try {
        std::vector<std::string> arguments;
        for (int i = 1; i < argc; ++i)
            arguments.emplace_back(argv[i]);

        asio::io_context io(1);
        asio::co_spawn(io, run(io, std::move(arguments)),
                       [&failed, &failure, &io](std::exception_ptr error) {
                           failed = static_cast<bool>(error);
                           failure = error;
                           // A task still pending (a time-out that no longer matters) must not
                           // keep the process.
                           io.stop();
                       });
        io.run();
    } catch (...) {
        // The process's boundary: every failure ends in the one failure line and status 1.
        failed = true;
        failure = std::current_exception();
    }
    if (failed) {
        // Only when asked for, and before the failure line, which stays the last thing written.
        if (diagnosis::enabled())
            writeAll(STDERR_FILENO, diagnosisLine(failure));
        writeAll(STDERR_FILENO, failureLine);
        return 1;
    }
    return 0;
}

}  // namespace kestrova
