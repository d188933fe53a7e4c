#include "tools/soak/Session.hpp"

#include <signal.h>

#include <exception>

#include <nlohmann/json.hpp>

#include "platform/ProcessInfo.hpp"
#include "platform/netext/PreferencesError.hpp"
#include "tools/soak/Constants.hpp"

namespace kestrova::soak {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view connectedPhase = "KESTROVA_CAPTURE_PHASE=native_connected";
constexpr auto recordPoll = 100ms;

}  // namespace

awaitable<DesktopRun> runDesktop(asio::io_context& io, std::filesystem::path desktop,
                                 std::vector<std::string> arguments, Environment environment,
                                 Clock::duration timeout) {
    auto out = std::make_shared<std::vector<std::string>>();
    auto child = Child::start(io, desktop, arguments, environment,
                              [out](Child::Source source, const std::string& text) {
                                  if (source == Child::Source::out)
                                      out->push_back(text);
                                  return true;
                              });
    DesktopRun run;
    run.finished = co_await child->awaitExit(timeout);
    if (!run.finished) {
        child->signal(SIGKILL);
        co_await child->awaitExit(std::chrono::hours(1));
    }
    co_await child->awaitStreamsEnd(5s);
    run.code = child->ending() ? child->ending()->status() : -1;
    run.out = *out;
    run.tail = child->tail();
    run.describe = child->describe();
    co_return run;
}

std::optional<bool> shownConnected(const DesktopRun& run) {
    for (const auto& line : run.out) {
        // The desktop app shows the helper's line after a label: "stdout  {...}".
        const auto brace = line.find('{');
        if (line.find("stdout") == std::string::npos || brace == std::string::npos)
            continue;
        const auto status = nlohmann::json::parse(line.substr(brace), nullptr, false);
        if (status.is_object() && status.contains("connected") && status["connected"].is_boolean())
            return status["connected"].get<bool>();
    }
    return std::nullopt;
}

EngineSession::EngineSession(asio::io_context& io, const std::filesystem::path& desktop,
                             const std::vector<std::string>& arguments,
                             const Environment& environment) {
    std::vector<std::string> command{"run-engine"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The handler runs on the io_context while this object lives: the session owns the child and
    // outlives its streams (the soak awaits their end before it drops a session).
    child_ = Child::start(
        io, desktop, command, environment,
        [this](Child::Source source, const std::string& text) { return line(source, text); });
}

bool EngineSession::line(Child::Source source, const std::string& text) {
    if (source == Child::Source::err) {
        if (text == connectedPhase)
            connected_.set();
        return true;
    }
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object())
        return true;
    if (message.contains("event")) {
        // The flow log, a line as each flow starts and ends: thousands, and they tell nothing of
        // a failure.
        if (message["event"] == "start")
            ++flowLines_;
        return false;
    } else if (message.value("helper", "") == "started" && message.contains("pid") &&
               message["pid"].is_number_integer()) {
        helper_ = message["pid"].get<pid_t>();
        // The engine runs the helper: its parent, while it is the helper's parent still.
        engine_ = ProcessInfo::parentPid(*helper_);
    } else if (message.value("desktop", "") == "reaped") {
        reaped_.push_back(text);
    }
    return true;
}

awaitable<bool> EngineSession::awaitConnected(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!connected_.isSet() && !child_->exited() && Clock::now() < deadline)
        co_await connected_.wait(std::min<Clock::duration>(deadline - Clock::now(), 1s));
    co_return connected_.isSet();
}

awaitable<std::optional<Extension>> EngineSession::findExtension(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
        try {
            const auto files = netext::PreferencesFiles::open();
            for (const auto& configuration : files.listConfigurations()) {
                const auto record = files.readConnection(configuration.identifier);
                if (netext::liveStatus(record) == VPNStatus::connected) {
                    extension_ = record;
                    co_return Extension{files.socketPath(record->pid), record->pid};
                }
            }
        } catch (const PreferencesError&) {
            // Written at this moment by the helper or the extension: read again.
        }
        co_await sleepFor(recordPoll);
    } while (Clock::now() < deadline);
    co_return std::nullopt;
}

std::optional<pid_t> EngineSession::engine() const {
    return engine_;
}

bool EngineSession::extensionRunning() const {
    return extension_ && netext::isRunning(*extension_);
}

std::optional<pid_t> EngineSession::extensionPid() const {
    if (!extension_)
        return std::nullopt;
    return extension_->pid;
}

}  // namespace kestrova::soak
