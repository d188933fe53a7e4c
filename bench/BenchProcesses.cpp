#include "bench/BenchProcesses.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/Pipe.hpp"
#include "platform/SystemCall.hpp"
#include "platform/netext/PreferencesError.hpp"
#include "platform/netext/Records.hpp"

namespace kestrova::bench {

namespace fs = std::filesystem;

fs::path toolPath(const char* name) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/sbin/"}) {
        if (::access((std::string(folder) + name).c_str(), X_OK) == 0)
            return std::string(folder) + name;
    }
    throw std::runtime_error(std::string("no ") + name + " (scripts/setup.sh installs it)");
}

Child::Child(const SpawnRequest& request) : pid_(spawnProcess(request)) {}

Child::~Child() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
}

void runToEnd(const fs::path& program, const std::vector<std::string>& arguments) {
    SpawnRequest request;
    request.program = program;
    request.arguments = arguments;
    request.output = request.error = SpawnRequest::Stream::null();
    int status = 0;
    ::waitpid(spawnProcess(request), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program.filename().string() + " " + arguments.front() + " failed");
}

EngineSession::EngineSession(const fs::path& bin, std::vector<std::string> engineArguments) {
    runToEnd(bin / "kestrova-desktop", {"run-helper", "prepare"});
    Pipe lines = makePipe();
    SpawnRequest session;
    session.program = bin / "kestrova-desktop";
    session.arguments = {"run-engine"};
    session.arguments.insert(session.arguments.end(), engineArguments.begin(),
                             engineArguments.end());
    session.output = SpawnRequest::Stream::from(lines.write.get());
    session.error = SpawnRequest::Stream::null();
    desktop_ = spawnProcess(session);
    lines.write.close();
    lines_ = std::move(lines.read);
    reader_ = std::thread([this] { readLines(); });
    try {
        // The engine's start line names it (the session ends with it); the helper's status line
        // says the session runs.
        engine_ = awaitLineWith("enginePID")["enginePID"].get<pid_t>();
        awaitLineWith("status");
        findExtension();
    } catch (...) {
        end();
        throw;
    }
}

EngineSession::~EngineSession() {
    end();
}

void EngineSession::end() {
    if (desktop_ < 0)
        return;
    if (engine_ > 0)
        ::kill(engine_, SIGTERM);
    else
        ::kill(desktop_, SIGTERM);
    int status;
    ::waitpid(std::exchange(desktop_, -1), &status, 0);
    if (reader_.joinable())
        reader_.join();
}

void EngineSession::readLines() {
    std::string line;
    char buffer[4096];
    for (;;) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::read(lines_.get(), buffer, sizeof buffer); });
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                if (line.size() < 65536)
                    line.push_back(buffer[i]);
                continue;
            }
            auto message = nlohmann::json::parse(line, nullptr, false);
            line.clear();
            if (!message.is_object())
                continue;
            std::lock_guard guard(mutex_);
            if (message.contains("event")) {
                if (message["event"] == "start")
                    ++flowLines_;
            } else if (!started_)
                pending_.push_back(std::move(message));
            changed_.notify_all();
        }
    }
    std::lock_guard guard(mutex_);
    ended_ = true;
    changed_.notify_all();
}

nlohmann::json EngineSession::awaitLineWith(const char* member) {
    std::unique_lock guard(mutex_);
    for (;;) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->contains(member)) {
                auto message = std::move(*it);
                pending_.erase(pending_.begin(), it + 1);
                if (std::string_view(member) == "status")
                    started_ = true;
                return message;
            }
        }
        if (ended_)
            throw std::runtime_error(std::string("the session ended before its ") + member);
        changed_.wait(guard);
    }
}

void EngineSession::findExtension() {
    // The status line comes after the extension recorded itself connected.
    const auto files = netext::PreferencesFiles::open();
    for (const auto& configuration : files.listConfigurations()) {
        const auto record = files.readConnection(configuration.identifier);
        if (netext::liveStatus(record) == VPNStatus::connected) {
            extensionPid_ = record->pid;
            extensionSocket_ = files.socketPath(record->pid);
            return;
        }
    }
    throw std::runtime_error("no connected extension");
}

bool EngineSession::awaitFlowLines(std::size_t count) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return flowLines_ >= count || ended_; });
    return flowLines_ >= count;
}

std::size_t EngineSession::flowLines() {
    std::lock_guard guard(mutex_);
    return flowLines_;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace kestrova::bench
