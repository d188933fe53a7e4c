#include "helper/CaptureHelper.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "helper/Activation.hpp"
#include "helper/Identity.hpp"
#include "helper/OperationLock.hpp"
#include "helper/ParentProcess.hpp"
#include "lifecycle/Bytes.hpp"
#include "lifecycle/CaptureIdentity.hpp"
#include "lifecycle/Errors.hpp"
#include "lifecycle/HelperOperation.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "lifecycle/Lifecycle.hpp"
#include "lifecycle/Limits.hpp"
#include "lifecycle/MacConfigurationStore.hpp"
#include "lifecycle/StartupPhase.hpp"

namespace kestrova {

namespace {

namespace asio = boost::asio;
using asio::awaitable;

// One write of the whole text where the descriptor allows it. The lines are far below the size a
// pipe takes at once; a write cut short by a signal goes on with the rest, a descriptor left
// non-blocking by the parent is waited for, and any other failure means nobody reads.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
        } else if (errno != EINTR) {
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
        const ssize_t n = ::read(STDIN_FILENO, input.data() + filled, input.size() - filled);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{STDIN_FILENO, POLLIN, 0};
            ::poll(&ready, 1, -1);
        } else if (errno != EINTR) {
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
// parent's own parent changed. Throws CancellationError when a sleep is cut short.
awaitable<void> watchParent(Identity::Caller caller) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (parentPresent(caller)) {
        timer.expires_after(Limits::parentWatchInterval);
        const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error)
            throw CancellationError{};
    }
}

// The stop after a failed setsid: its outcome changes nothing, since the run fails either way.
awaitable<void> stopIgnoringOutcome(const Lifecycle& lifecycle) {
    try {
        co_await lifecycle.stop(std::nullopt);
    } catch (...) {
    }
}

awaitable<void> start(const Identity::Caller& caller, OperationLock& lock,
                      const Lifecycle& lifecycle) {
    const Bytes input = readStartInput();
    const StartParameters parameters =
        HelperRequest::start(input, caller.parentPID, static_cast<std::uint32_t>(::getuid()));
    emit(StartupPhase::helperInput);
    Identity::validateSocket(parameters);
    const Status status = co_await lifecycle.start(parameters);
    emit(StartupPhase::nativeConnected);

    // Out of the engine's session and process group: a signal meant for them (a terminal's
    // interrupt, a hang-up) must not end the helper before it has stopped the session.
    if (::setsid() < 0) {
        co_await stopIgnoringOutcome(lifecycle);
        throw LifecycleError::startFailed;
    }
    CaptureHelper::output(status);
    // Other runs may proceed while the session runs; a stop among them leaves this helper's final
    // stop nothing to do.
    lock.release();

    co_await watchParent(caller);
    co_await lock.acquire(Limits::operationLockTimeout);
    co_await lifecycle.stop(parameters.session);
}

awaitable<void> operate(HelperOperation operation, const Identity::Caller& caller,
                        OperationLock& lock, const Lifecycle& lifecycle) {
    switch (operation) {
        case HelperOperation::prepare:
            co_await Activation::prepare();
            writeAll(STDOUT_FILENO, prepareReply());
            break;
        case HelperOperation::status:
            CaptureHelper::output(co_await lifecycle.status());
            break;
        case HelperOperation::stop:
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

    const Identity::Caller caller = Identity::authenticateParent(*operation);
    emit(StartupPhase::helperAuthorized);

    OperationLock lock;
    co_await lock.acquire(Limits::operationLockTimeout);
    emit(StartupPhase::helperLocked);

    const auto store = std::make_shared<MacConfigurationStore>(main);
    const Lifecycle lifecycle(store, Limits::stateWaitTimeout);
    try {
        co_await operate(*operation, caller, lock, lifecycle);
    } catch (...) {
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
    // The parent reads the helper's streams through pipes. One that has gone away must end a
    // write with EPIPE, not the helper: a start helper whose engine died still has its session to
    // stop, and writes phase lines while it does.
    std::signal(SIGPIPE, SIG_IGN);

    bool failed = true;
    try {
        std::vector<std::string> arguments;
        for (int i = 1; i < argc; ++i)
            arguments.emplace_back(argv[i]);

        asio::io_context io(1);
        asio::co_spawn(io, run(io, std::move(arguments)), [&failed, &io](std::exception_ptr error) {
            failed = static_cast<bool>(error);
            // A task still pending (a time-out that no longer matters) must not
            // keep the process.
            io.stop();
        });
        io.run();
    } catch (...) {
        failed = true;
    }
    if (failed) {
        writeAll(STDERR_FILENO, failureLine);
        return 1;
    }
    return 0;
}

}  // namespace kestrova
