#include "tests/helper/HelperProcesses.hpp"

#include "helper/OperationLock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/ProcessInfo.hpp"
#include "platform/SystemCall.hpp"
#include "platform/codesign/Files.hpp"
#include "platform/codesign/Keys.hpp"
#include "platform/codesign/Signature.hpp"
#include "platform/netext/Records.hpp"
#include "tests/support/SigningMaterial.hpp"

namespace kestrova::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view phasePrefix = "KESTROVA_CAPTURE_PHASE=";

std::system_error failure(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits until `pid` has ended, without reaping it; false when the deadline came first.
bool awaitEnd(pid_t pid, Clock::time_point deadline) {
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process)
        return true;  // already reaped by someone else: nothing to wait for
    pollfd ended{process.get(), POLLIN, 0};
    const int ready =
        retryOnInterrupt([&] { return ::poll(&ended, 1, millisecondsUntil(deadline)); });
    if (ready < 0)
        throw failure("poll");
    return ready > 0;
}

std::vector<pid_t> childrenOfThisProcess() {
    return childrenOf(::getpid());
}

}  // namespace

fs::path helperProgram() {
    return fs::path(KESTROVA_TEST_BIN_DIR) / "com.kestrovaapp.network-capture";
}
fs::path extensionProgram() {
    return fs::path(KESTROVA_TEST_BIN_DIR) / "com.kestrovaapp.network-capture.extension";
}
fs::path desktopProgram() {
    return fs::path(KESTROVA_TEST_BIN_DIR) / "kestrova-desktop";
}
fs::path engineProgram() {
    return fs::path(KESTROVA_TEST_BIN_DIR) / "kestrova-engine";
}
fs::path probeProgram() {
    return fs::path(KESTROVA_TEST_PROBE);
}
fs::path leadProgram() {
    return fs::path(KESTROVA_TEST_LEAD_PROGRAM);
}

std::optional<fs::path> SignedCopies::make(const fs::path& source, std::string_view identifier,
                                           Signer signer, const std::string& name) {
    const fs::path copy = dir_ / (name.empty() ? "copy" + std::to_string(count_++) : name);
    fs::copy_file(source, copy);
    if (signer == Signer::build) {
        auto key = codesign::PrivateKey::readFile(signingKeyFile());
        if (!key || !codesign::signFile(copy, identifier, signingCertificate(), *key))
            throw std::runtime_error("cannot sign with the build's key");
        return copy;
    }
    std::optional<codesign::PrivateKey> anchor;
    if (signer == Signer::foreignTeam) {
        anchor = developmentAnchorKey();
        if (!anchor)
            return std::nullopt;
    }
    const fs::path certFile = dir_ / ("cert" + std::to_string(count_++));
    const std::string team =
        signer == Signer::foreignTeam ? "OTHERTEAM1" : signingCertificate().team;
    const codesign::PrivateKey key = writeTeam(certFile, team, anchor ? &*anchor : nullptr);
    const auto bytes = codesign::readFile(certFile, 4096);
    const auto cert = bytes ? codesign::TeamCertificate::decode(*bytes) : std::nullopt;
    if (!cert || !codesign::signFile(copy, identifier, *cert, key))
        throw std::runtime_error("cannot sign with a team of the test's own");
    return copy;
}

Process::Process(const fs::path& program, const std::vector<std::string>& arguments, Input input)
    : child_(ChildProcess::spawn(
          {program, arguments, std::nullopt,
           input == Input::pipe ? SpawnRequest::Stream::pipe() : SpawnRequest::Stream::null(),
           SpawnRequest::Stream::pipe(), SpawnRequest::Stream::pipe()})) {}

std::string Process::sofar() const {
    return "process " + std::to_string(pid()) + "; stdout: " + out() + "; stderr: " + err();
}

void Process::write(std::string_view bytes) {
    if (!child_.write(bytes))
        throw std::runtime_error("the child reads no input: " + sofar());
}

void Process::closeInput() {
    child_.closeInput();
}

std::optional<std::string> Process::lineBefore(
    ChildProcess::Source source, const std::function<bool(const std::string&)>& accept,
    Clock::time_point deadline) {
    while (const auto line = child_.readLine(source, deadline - Clock::now())) {
        if (accept(*line))
            return line;
    }
    return std::nullopt;
}

std::string Process::awaitLine(ChildProcess::Source source,
                               const std::function<bool(const std::string&)>& accept) {
    const char* stream = source == ChildProcess::Source::out ? "stdout" : "stderr";
    try {
        if (auto line = lineBefore(source, accept, Clock::now() + processDeadline))
            return std::move(*line);
    } catch (const std::system_error& error) {
        throw std::runtime_error(std::string("no progress on ") + stream +
                                 " within the deadline (" + error.what() + ") of " + sofar());
    }
    throw std::runtime_error(std::string("the awaited line never came on ") + stream + " of " +
                             sofar());
}

std::string Process::awaitOutLine(const std::function<bool(const std::string&)>& accept) {
    return awaitLine(ChildProcess::Source::out, accept);
}

std::optional<std::string> Process::awaitOutLineWithin(
    const std::function<bool(const std::string&)>& accept, std::chrono::milliseconds wait) {
    try {
        if (auto line = lineBefore(ChildProcess::Source::out, accept, Clock::now() + wait))
            return line;
    } catch (const std::system_error& error) {
        if (error.code() != std::errc::timed_out)
            throw;
        return std::nullopt;
    }
    throw std::runtime_error("the awaited line never came on stdout of " + sofar());
}

std::string Process::awaitErrLine(const std::function<bool(const std::string&)>& accept) {
    return awaitLine(ChildProcess::Source::err, accept);
}

int Process::finish() {
    try {
        child_.readToEnd(processDeadline);
        return child_.wait(processDeadline).status();
    } catch (const std::system_error& error) {
        throw std::runtime_error(std::string("no end (") + error.what() + ") of " + sofar());
    }
}

void Process::signal(int number) {
    child_.signal(number);
}

bool endsWithin(pid_t pid, std::chrono::milliseconds wait) {
    return awaitEnd(pid, Clock::now() + wait);
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc{} || end != name.data() + name.size())
            continue;
        if (ProcessInfo::parentPid(pid) == parent)
            children.push_back(pid);
    }
    return children;
}

std::vector<pid_t> runningExtensions() {
    std::vector<pid_t> running;
    const auto files = netext::PreferencesFiles::open();
    for (const auto& configuration : files.listConfigurations()) {
        const auto record = files.readConnection(configuration.identifier);
        if (record && netext::isRunning(*record))
            running.push_back(record->pid);
    }
    return running;
}

Run runToEnd(const fs::path& program, const std::vector<std::string>& arguments) {
    Process process(program, arguments);
    const int status = process.finish();
    return {status, process.out(), process.err()};
}

namespace {

nlohmann::json lineObject(const std::string& line) {
    return nlohmann::json::parse(line, nullptr, false);
}

bool reports(const std::string& line, const char* key, const char* value) {
    const auto report = lineObject(line);
    return report.is_object() && report.contains(key) && report[key] == value;
}

std::vector<std::string> desktopArguments(const std::vector<std::string>& options,
                                          const std::vector<std::string>& engineArguments) {
    std::vector<std::string> arguments = options;
    arguments.emplace_back("run-engine");
    arguments.insert(arguments.end(), engineArguments.begin(), engineArguments.end());
    return arguments;
}

}  // namespace

DesktopSession::DesktopSession(const std::vector<std::string>& options,
                               const std::vector<std::string>& engineArguments)
    : desktop_(desktopProgram(), desktopArguments(options, engineArguments)) {}

void DesktopSession::awaitConnected() {
    const auto start = lineObject(desktop_.awaitOutLine(
        [](const std::string& line) { return lineObject(line).contains("enginePID"); }));
    engine_ = start["enginePID"].get<pid_t>();
    session_ = start.value("session", "");
    helper_ = lineObject(desktop_.awaitOutLine(
        [](const std::string& line) { return reports(line, "helper", "started"); }))["pid"]
                  .get<pid_t>();
    const auto status = desktop_.awaitOutLine([](const std::string& line) {
        if (reports(line, "helper", "exited") || reports(line, "helper", "killed"))
            throw std::runtime_error("the helper ended before its status line: " + line);
        return reports(line, "helper", "status");
    });
    // In the order the helper wrote its members, which the engine keeps.
    statusLine_ = nlohmann::ordered_json::parse(status)["status"].dump();
    desktop_.awaitErrLine(
        [](const std::string& line) { return line == "KESTROVA_CAPTURE_PHASE=native_connected"; });
}

int DesktopSession::awaitHelperEnd() {
    const auto ended = lineObject(desktop_.awaitOutLine([](const std::string& line) {
        return reports(line, "helper", "exited") || reports(line, "helper", "killed");
    }));
    return ended.contains("code") ? ended["code"].get<int>() : -1;
}

fs::path HeldOperationLock::path() {
    return OperationLock::deliverableBase(::getuid()) /
           ("kestrova-capture-control-" + std::to_string(::getuid())) / "operation.lock";
}

HeldOperationLock::HeldOperationLock() {
    // Made the way the helper makes it, so that a first run on a clean machine finds it as its own.
    const fs::path folder = path().parent_path();
    ::mkdir(folder.c_str(), 0700);
    fd_ = UniqueFd(::open(path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_)
        throw failure("open " + path().string());
    // Other test runs of this machine take the same lock for moments at a time.
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            throw failure("flock " + path().string());
    }
}

HeldOperationLock::~HeldOperationLock() {
    release();
}

void HeldOperationLock::release() {
    if (fd_)
        ::flock(fd_.get(), LOCK_UN);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value)
    : name_(std::move(name)) {
    if (const char* earlier = std::getenv(name_.c_str()))
        previous_ = earlier;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

int awaitChild(pid_t pid) {
    ChildProcess child = ChildProcess::adopt(pid);
    if (!child.awaitEnd(processDeadline)) {
        // Left to Orphans, which reports it.
        child.abandon();
        throw std::runtime_error("process " + std::to_string(pid) + " did not end");
    }
    return child.wait().status();
}

Orphans::Orphans() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw failure("PR_SET_CHILD_SUBREAPER");
}

Orphans::~Orphans() {
    const auto deadline = Clock::now() + processDeadline;
    std::vector<pid_t> stuck;
    // Ending processes can hand over further orphans (the extension, once its launcher has
    // gone), so the children are listed again until none is left.
    for (auto children = childrenOfThisProcess(); !children.empty();
         children = childrenOfThisProcess()) {
        for (const pid_t pid : children) {
            try {
                // Its close kills and reaps it.
                ChildProcess child = ChildProcess::adopt(pid);
                if (!child.awaitEnd(deadline - Clock::now()))
                    stuck.push_back(pid);
            } catch (const std::system_error&) {
                // It went in the meantime.
            }
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    for (const pid_t child : stuck)
        ADD_FAILURE() << "process " << child << " was left behind and had to be killed";
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> phasesOf(const std::string& err) {
    std::vector<std::string> phases;
    for (const auto& line : linesOf(err)) {
        if (line.starts_with(phasePrefix))
            phases.push_back(line.substr(phasePrefix.size()));
    }
    return phases;
}

bool running(pid_t pid) {
    const auto state = ProcessInfo::state(pid);
    return state && !ProcessInfo::hasEnded(*state);
}

std::string fileCapabilities(const fs::path& path) {
    const cap_t caps = cap_get_file(path.c_str());
    if (caps == nullptr)
        return "";
    char* text = cap_to_text(caps, nullptr);
    std::string result = text != nullptr ? text : "?";
    cap_free(text);
    cap_free(caps);
    return result;
}

std::vector<std::string> asNobody(const std::vector<std::string>& command,
                                  std::optional<gid_t> group) {
    std::vector<std::string> arguments{"--reuid=" + std::to_string(nobodyUser),
                                       "--regid=" + std::to_string(nobodyGroup)};
    arguments.push_back(group ? "--groups=" + std::to_string(*group) : "--clear-groups");
    arguments.push_back("--");
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

}  // namespace kestrova::testing
