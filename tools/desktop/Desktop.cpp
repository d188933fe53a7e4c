#include "tools/desktop/Desktop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"
#include "base/Uuid.hpp"
#include "lifecycle/StartupPhase.hpp"
#include "lifecycle/Status.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/sysext/ExtensionActivation.hpp"
#include "tools/desktop/Explain.hpp"
#include "tools/desktop/Options.hpp"
#include "tools/desktop/Process.hpp"
#include "tools/desktop/SessionWatch.hpp"
#include "tools/version/Version.hpp"

namespace kestrova::desktop {

const std::string usage =
    "usage: kestrova-desktop [--helper PATH] [--engine PATH] COMMAND [ARGUMENTS...]\n"
    "       kestrova-desktop -h | --help | --version\n"
    "\n"
    "The reference desktop app: runs the capture helper for prepare, status and stop, and the\n"
    "reference capture engine, which runs the helper's start as its own child.\n"
    "\n"
    "commands:\n"
    "  --demo [--fetch URL] [--udp HOST:PORT]\n"
    "                       the whole round: prepare, a session started through the engine,\n"
    "                       status, curl fetching URL and a UDP exchange with HOST:PORT as an\n"
    "                       unprivileged user (both captured; without them a loopback TCP echo,\n"
    "                       which capture leaves alone), stop, the same fetch going direct, and\n"
    "                       the end of the engine, each step shown as it happens\n"
    "  prepare | status | stop\n"
    "                       run the helper with that operation and show what it reported;\n"
    "                       prepare run as root installs the extension for the group\n"
    "                       kestrova-capture, whose members may then capture; anyone else's\n"
    "                       prepare succeeds once an administrator has done so; when the\n"
    "                       helper fails, say what is wrong and what to do about it\n"
    "  run-helper ARGS...   run the helper with ARGS on this program's own standard streams\n"
    "                       and exit with its status\n"
    "  run-engine ARGS...   run the engine with --helper and ARGS; pass on its standard output\n"
    "                       and error as they come, and end the session once it has ended (a\n"
    "                       stop from elsewhere, its extension ending) by ending the engine;\n"
    "                       then wait until every process left behind has ended. Besides the\n"
    "                       engine's lines it prints JSON lines of its own on standard output:\n"
    "                       {\"desktop\":\"replaces\",...} when another session runs now,\n"
    "                       {\"desktop\":\"ended\",\"why\":...} when the session has ended,\n"
    "                       {\"desktop\":\"explains\",\"why\":...} after a failed start,\n"
    "                       {\"desktop\":\"reaped\",\"pid\":N,\"code\":C} (or \"signal\":S)\n"
    "                       for each process; it exits with the engine's status\n"
    "\n"
    "options:\n"
    "  --helper PATH        the capture helper (default: com.kestrovaapp.network-capture\n"
    "                       beside this program, with the extension beside it)\n"
    "  --engine PATH        the capture engine (default: kestrova-engine beside this program)\n"
    "  -h, --help           show this text\n"
    "  --version            show this program's version and signature\n"
    "\n"
    "The app asks the helpers it runs for their diagnostics (" +
    std::string(diagnosis::switchVariable) +
    "=1) and explains a failure from them; run-helper passes the environment on unchanged.\n";

namespace {

constexpr std::string_view phasePrefix = "KESTROVA_CAPTURE_PHASE=";
constexpr std::string_view failureText = "Kestrova capture helper operation failed.";

void say(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

void heading(int step, int steps, const std::string& text) {
    say("");
    // Streamed, not concatenated: g++ 12 at -O3 misreads "x" + std::to_string(n) as an overlapping
    // copy.
    std::ostringstream line;
    line << '[' << step << '/' << steps << "] " << text;
    say(line.str());
}

void detail(const std::string& label, const std::string& text) {
    std::string padded = label;
    padded.resize(std::max<std::size_t>(padded.size(), 8), ' ');
    say("      " + padded + text);
}

std::string describe(const Status& status) {
    return "configured " + std::to_string(status.configured) + ", connected " +
           (status.connected ? "yes" : "no") + ", verified stopped " +
           (status.verifiedStopped ? "yes" : "no");
}

// The helpers the app runs (also the one the engine runs) report where they failed.
const std::vector<std::string> withDiagnostics{std::string(diagnosis::switchVariable) + "=1"};

// Whether the person who runs the app asked for the helpers' diagnostics themselves.
bool diagnosticsAskedFor() {
    return diagnosis::enabled();
}

void explain(const std::string& operation, const std::optional<HelperDiagnosis>& diagnosis) {
    for (const auto& sentence : explainFailure(operation, diagnosis))
        std::cerr << "kestrova-desktop: " << sentence << '\n';
    std::cerr << std::flush;
}

// A line on a helper's standard error: a phase, the failure line, its diagnosis (kept in
// `diagnosis`), or something else.
void showErrorLine(const std::string& line, std::optional<HelperDiagnosis>* diagnosis = nullptr) {
    if (line.starts_with(phasePrefix)) {
        detail("phase", line.substr(phasePrefix.size()));
    } else if (line == failureText) {
        detail("failed", "\"" + line + "\"");
    } else if (auto parsed = parseDiagnosisLine(line)) {
        detail("why", parsed->step + ": " + parsed->error);
        if (diagnosis)
            *diagnosis = std::move(parsed);
    } else {
        detail("stderr", line);
    }
}

void adviseOnLock() {
    if (const auto advice = lockAdvice())
        std::cerr << "kestrova-desktop: " << *advice << '\n' << std::flush;
}

// Every ending the app reaps, among them processes it adopted (as subreaper) from the session.
struct Reaped {
    std::vector<Ending> endings;

    std::optional<Ending> of(pid_t pid) const {
        for (const auto& ending : endings) {
            if (ending.pid == pid)
                return ending;
        }
        return std::nullopt;
    }
};

const std::string approvalAdvice =
    "run `kestrova-desktop prepare` as root, which installs the extension for the group " +
    std::string(SystemExtension::captureGroup) + ", and make this user a member of that group";

// Only root installs the extension; anyone else's prepare waits for an installed copy that an
// administrator approved. Said at once, since the helper may wait for minutes.
void adviseOnApproval() {
    if (::geteuid() == 0)
        return;
    const auto own = codesign::ownSigningInformation();
    if (own && SystemExtension::isApprovedInstallation(CaptureIdentity::provider, own->team))
        return;
    std::cerr << "kestrova-desktop: the capture extension is not installed for this user; the "
                 "helper waits for an administrator's approval: "
              << approvalAdvice << '\n'
              << std::flush;
}

// Runs the helper with one operation, its streams piped, and shows everything it wrote; when it
// fails, says why on standard error.
bool showHelperRun(const Programs& programs, const std::string& operation) {
    if (operation == "prepare")
        adviseOnApproval();
    adviseOnLock();
    detail("$", programs.helper.filename().string() + " " + operation);
    Child child = spawnHelper(programs.helper, {operation}, Streams::piped, withDiagnostics);
    LineReader reader(std::move(child.output()), std::move(child.error()));
    // The helper writes its line after its last phase; the two pipes may deliver them in either
    // order, so the line is shown once both have ended.
    std::vector<std::string> lines;
    std::optional<HelperDiagnosis> diagnosis;
    reader.read([&](LineReader::Source source, const std::string& line) {
        if (source == LineReader::Source::err)
            showErrorLine(line, &diagnosis);
        else
            lines.push_back(line);
        return false;
    });
    for (const auto& line : lines) {
        detail("stdout", line);
        if (const auto status = Status::decode(line)) {
            detail("status", describe(*status));
        } else if (operation == "prepare") {
            const auto reply = nlohmann::json::parse(line, nullptr, false);
            if (reply.is_object() && reply.value("prepared", false))
                detail("", "the extension is installed and can be started");
        }
    }
    const bool wroteLine = !lines.empty();
    const Ending ending = await(child);
    detail("exit", ending.describe());
    const bool succeeded = wroteLine && ending.code == 0;
    if (!succeeded)
        explain(operation, diagnosis);
    return succeeded;
}

// The engine, run with the helper's start as its child, its streams piped to the app.
class EngineSession {
  public:
    EngineSession(const Programs& programs, const std::vector<std::string>& options)
        : child_(spawn(programs.engine, engineArguments(programs, options), Streams::piped,
                       withDiagnostics)),
          reader_(std::move(child_.output()), std::move(child_.error())) {}

    const std::optional<HelperDiagnosis>& diagnosis() const { return diagnosis_; }

    pid_t pid() const { return child_.pid(); }
    std::optional<pid_t> helper() const { return helper_; }

    // Until the helper has printed its status line (true) or ended without one (false). The line
    // is shown after the helper's last start phase, which it follows.
    bool awaitStatusLine() {
        std::optional<std::string> statusLine;
        bool connected = false;
        reader_.read([&](LineReader::Source source, const std::string& line) {
            if (source == LineReader::Source::err) {
                showErrorLine(line, &diagnosis_);
                connected = connected || line == std::string(phasePrefix) + "native_connected";
            } else if (isStatusReport(line)) {
                statusLine = line;
            } else {
                const auto event = show(line);
                if (event == "exited" || event == "killed")
                    return true;
            }
            return statusLine && connected;
        });
        if (!statusLine)
            return false;
        show(*statusLine);
        return true;
    }

    // What has arrived so far.
    void showPending() {
        reader_.drain([&](LineReader::Source source, const std::string& line) {
            if (source == LineReader::Source::err)
                showErrorLine(line, &diagnosis_);
            else
                show(line);
            return false;
        });
    }

    // Everything until the engine and every process that writes to its streams (the helper)
    // have ended.
    void showToEnd() {
        reader_.read([&](LineReader::Source source, const std::string& line) {
            if (source == LineReader::Source::err)
                showErrorLine(line, &diagnosis_);
            else
                show(line);
            return false;
        });
    }

    void terminate() { child_.signal(SIGTERM); }

    std::size_t flows() const { return flows_; }

  private:
    static std::vector<std::string> engineArguments(const Programs& programs,
                                                    const std::vector<std::string>& options) {
        std::vector<std::string> arguments{"--helper", programs.helper.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return arguments;
    }

    static bool isStatusReport(const std::string& line) {
        const auto message = nlohmann::json::parse(line, nullptr, false);
        return message.is_object() && message.contains("helper") && message["helper"] == "status";
    }

    // Shows one line of the engine's standard output; gives the helper event it reports, if any.
    std::string show(const std::string& line) {
        // In the order the engine wrote it, which keeps the helper's own order of members.
        const auto message = nlohmann::ordered_json::parse(line, nullptr, false);
        if (!message.is_object()) {
            detail("engine", line);
            return {};
        }
        if (message.contains("helper") && message["helper"].is_string()) {
            const std::string event = message["helper"];
            if (event == "started" && message.contains("pid") &&
                message["pid"].is_number_integer()) {
                helper_ = message["pid"].get<pid_t>();
                detail("engine",
                       "runs the helper's start as its child, process " + std::to_string(*helper_));
            } else if (event == "status") {
                const auto status = Status::decode(message["status"].dump());
                detail("stdout", message["status"].dump());
                if (status)
                    detail("status", describe(*status));
                detail("", "the helper keeps running: it watches the engine every 200 ms");
            } else if (event == "exited" || event == "killed") {
                detail("engine", "its helper ended: " + line);
            } else {
                detail("engine", line);
            }
            return event;
        }
        if (message.contains("event") && message["event"].is_string()) {
            // The engine's flow log: a line as each flow starts and ends, and its summary.
            const std::string event = message["event"];
            if (event == "start")
                ++flows_;
            detail(event == "start" ? "flow" : event == "end" ? "ended" : "engine", line);
            return {};
        }
        if (message.contains("session") && message.contains("socket")) {
            detail("engine", "session " + message["session"].get<std::string>());
            detail("", "listens on " + message["socket"].get<std::string>());
            return {};
        }
        detail("engine", line);
        return {};
    }

    Child child_;
    LineReader reader_;
    std::optional<pid_t> helper_;
    std::optional<HelperDiagnosis> diagnosis_;
    std::size_t flows_ = 0;
};

// A TCP connection over loopback to a listener of the app's own, which echoes what it gets.
bool loopbackEcho() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        detail("echo", "no loopback listener: " + std::string(std::strerror(errno)));
        return false;
    }
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client ||
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        detail("echo", "cannot connect to " + target);
        return false;
    }
    UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const std::string message = "hello through the capture";
    std::string echoed(message.size(), '\0');
    const bool sent = server && ::send(client.get(), message.data(), message.size(),
                                       MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    std::string received(message.size(), '\0');
    const bool served = sent &&
                        ::recv(server.get(), received.data(), received.size(), MSG_WAITALL) ==
                            static_cast<ssize_t>(received.size()) &&
                        ::send(server.get(), received.data(), received.size(), MSG_NOSIGNAL) ==
                            static_cast<ssize_t>(received.size());
    const bool back = served && ::recv(client.get(), echoed.data(), echoed.size(), MSG_WAITALL) ==
                                    static_cast<ssize_t>(echoed.size());
    if (!back || echoed != message) {
        detail("echo", "the echo over " + target + " did not come back");
        return false;
    }
    detail("echo", "sent \"" + message + "\" to " + target + " and got it back");
    return true;
}

// A client of the demo, run as the unprivileged user nobody (capture is for every user's flows),
// its output shown line by line; true when it succeeded and wrote something.
bool showClient(const std::string& label, const std::vector<std::string>& command) {
    std::vector<std::string> arguments{"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                       "--inh-caps=-all", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    std::string shown = command.front();
    for (std::size_t i = 1; i < command.size(); ++i)
        shown += " " + command[i];
    detail("$", shown + "   (as nobody)");
    Child child = spawn("/usr/bin/setpriv", arguments, Streams::piped);
    LineReader reader(std::move(child.output()), std::move(child.error()));
    bool wrote = false;
    reader.read([&](LineReader::Source source, const std::string& line) {
        detail(source == LineReader::Source::out ? label : "stderr", line);
        wrote = wrote || source == LineReader::Source::out;
        return false;
    });
    const Ending ending = await(child);
    if (ending.code != 0)
        detail("exit", ending.describe());
    return wrote && ending.code == 0;
}

bool fetch(const std::string& url) {
    return showClient("page", {"curl", "--silent", "--show-error", "--max-time", "10", url});
}

// One datagram to the echo and its answer. The target is the shell's argument, never its text.
bool askEcho(const std::string& target) {
    return showClient(
        "answer", {"sh", "-c", "echo 'hello over UDP' | socat -T 2 - \"UDP:$1\"", "sh", target});
}

// Waits for every child the app still has, its own and adopted ones.
void reapAll(Reaped& reaped) {
    while (const auto ending = awaitAny())
        reaped.endings.push_back(*ending);
}

bool prepareExtensionVisible(const Programs& programs) {
    const auto extension = programs.helper.parent_path() / std::string(CaptureIdentity::provider);
    std::error_code error;
    if (std::filesystem::is_regular_file(extension, error))
        return true;
    detail("note", "no extension beside the helper (" + extension.string() + ")");
    return false;
}

}  // namespace

int demo(const Programs& programs, const DemoTargets& targets) {
    const bool reachOut = targets.url || targets.udp;
    constexpr int steps = 6;
    bool ok = true;
    Reaped reaped;
    say("kestrova-desktop: the capture system from the desktop app's side");
    if (const char* state = std::getenv("XDG_STATE_HOME"))
        say("state root under " + std::string(state));

    heading(1, steps, "prepare: the helper activates the capture extension");
    prepareExtensionVisible(programs);
    if (!showHelperRun(programs, "prepare")) {
        say("prepare failed: nothing can be started without the extension");
        return 1;
    }

    heading(2, steps, "start: the engine runs the helper's start as its child");
    // A destination beyond loopback is only relayed by an engine told that any may be.
    const std::vector<std::string> engineOptions =
        reachOut ? std::vector<std::string>{"--allow-any-destination"} : std::vector<std::string>{};
    EngineSession session(programs, engineOptions);
    detail("$", programs.engine.filename().string() + " --helper " +
                    programs.helper.filename().string() +
                    (reachOut ? " --allow-any-destination" : ""));
    if (!session.awaitStatusLine()) {
        say("start failed: the session did not connect");
        session.showToEnd();
        reapAll(reaped);
        explain("start", session.diagnosis());
        return 1;
    }

    heading(3, steps, "status, while the session runs");
    ok = showHelperRun(programs, "status") && ok;
    session.showPending();

    if (reachOut) {
        heading(4, steps, "flows of this machine while interception is on: captured");
        if (targets.url)
            ok = fetch(*targets.url) && ok;
        if (targets.udp)
            ok = askEcho(*targets.udp) && ok;
        session.showPending();
        const std::size_t expected = (targets.url ? 1 : 0) + (targets.udp ? 1 : 0);
        detail("note", std::to_string(session.flows()) + " flow(s) reported by the engine, each " +
                           "with its process; the engine's own connections to the");
        detail("", "destinations were not captured: they went direct");
        ok = session.flows() == expected && ok;
    } else {
        heading(4, steps, "a loopback TCP echo while interception is on");
        ok = loopbackEcho() && ok;
        session.showPending();
        detail("note", "a connection to this machine's own address is not captured: the engine");
        detail("", "reports no flow for it. `make demo` fetches a page from another network.");
    }

    heading(5, steps, "stop: the helper quiesces, stops and removes the configuration");
    ok = showHelperRun(programs, "stop") && ok;
    session.showPending();
    if (targets.url) {
        const std::size_t before = session.flows();
        detail("note", "with the session stopped, the same fetch goes direct:");
        ok = fetch(*targets.url) && ok;
        session.showPending();
        ok = session.flows() == before && ok;
    }

    heading(6, steps, "the engine ends; its start helper stops what is left of its session");
    detail("$", "kill -TERM " + std::to_string(session.pid()));
    session.terminate();
    session.showToEnd();
    reapAll(reaped);
    const auto engine = reaped.of(session.pid());
    detail("engine", engine ? engine->describe() : "not seen to end");
    if (const auto helperPid = session.helper()) {
        const auto helper = reaped.of(*helperPid);
        detail("helper", helper ? helper->describe() + " (its final stop found nothing left)"
                                : "not seen to end");
        ok = helper && helper->code == 0 && ok;
    }
    for (const auto& ending : reaped.endings) {
        if (ending.pid != session.pid() && ending.pid != session.helper())
            detail("ended", "process " + std::to_string(ending.pid) + " of the session (the " +
                                "extension): " + ending.describe());
    }
    say("");
    say(ok ? "demo complete: every step succeeded" : "demo complete: a step failed");
    return ok ? 0 : 1;
}

int showOperation(const Programs& programs, const std::string& operation) {
    return showHelperRun(programs, operation) ? 0 : 1;
}

int runHelperShared(const Programs& programs, const std::vector<std::string>& arguments) {
    Child child = spawnHelper(programs.helper, arguments, Streams::shared);
    const Ending ending = await(child);
    Reaped reaped;
    reapAll(reaped);
    return ending.code.value_or(1);
}

namespace {

void sayEvent(const nlohmann::ordered_json& event) {
    say(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void sayReaped(const Ending& ending) {
    nlohmann::ordered_json line{{"desktop", "reaped"}, {"pid", ending.pid}};
    if (ending.code)
        line["code"] = *ending.code;
    if (ending.signal)
        line["signal"] = *ending.signal;
    sayEvent(line);
}

// The engine, the helper's start it runs and the session they start, as run-engine follows them:
// the engine's lines are passed on as they come, and the session, once connected, is watched in
// the state root, so that its end (a stop from elsewhere, its extension ending) ends the engine
// too, whose helper then stops what is left.
class SharedEngineRun {
  public:
    SharedEngineRun(const Programs& programs, const std::vector<std::string>& arguments)
        : child_(spawn(programs.engine, engineArguments(programs, arguments), Streams::piped,
                       withDiagnostics)),
          reader_(std::move(child_.output()), std::move(child_.error())) {}

    // Until the engine and everything that writes to its streams have ended.
    void follow() {
        reader_.readAlongside(
            [this] {
                return std::vector<int>{child_.reaped() ? -1 : child_.pidfd(),
                                        watch_ ? watch_->recordsFd() : -1,
                                        watch_ ? watch_->extensionFd() : -1};
            },
            [this](LineReader::Source source, const std::string& line) {
                source == LineReader::Source::out ? fromOut(line) : fromErr(line);
                return false;
            },
            [this](std::size_t position) {
                if (position == 0)
                    engineEnded();
                else
                    checkSession();
                return false;
            });
        if (!engine_) {
            engine_ = await(child_);
            sayReaped(*engine_);
        }
    }

    // The engine's exit status. An engine that this app told to end, once its session had
    // ended, may die of that very signal when someone else's SIGTERM (say, from whoever stopped
    // the session) came first and its handler is gone already: that is the end asked for.
    int exitStatus() const {
        if (engine_ && engine_->code)
            return *engine_->code;
        return engine_ && ended_ && engine_->signal == SIGTERM ? 0 : 1;
    }
    bool helperFailed() const { return helperFailed_; }
    const std::optional<HelperDiagnosis>& diagnosis() const { return diagnosis_; }

  private:
    static std::vector<std::string> engineArguments(const Programs& programs,
                                                    const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"--helper", programs.helper.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    void fromOut(const std::string& line) {
        say(line);
        const auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object())
            return;
        if (message.contains("enginePID") && message.contains("session") &&
            message["session"].is_string()) {
            session_ = Uuid::parse(message["session"].get<std::string>());
        }
        const std::string event =
            message.contains("helper") && message["helper"].is_string() ? message["helper"] : "";
        if (event == "status" && session_ && !watch_ && !engine_) {
            try {
                watch_.emplace(*session_);
                checkSession();
            } catch (const std::exception& error) {
                sayEvent({{"desktop", "unwatched"}, {"why", error.what()}});
            }
        } else if (event == "exited" || event == "killed") {
            helperFailed_ = event == "killed" || message.value("code", 1) != 0;
        }
    }

    // The helper's diagnosis line came because the app asked for it, not the person who runs the
    // app: it is the app's to explain, and the engine's standard error stays as it would be.
    void fromErr(const std::string& line) {
        if (auto parsed = parseDiagnosisLine(line)) {
            diagnosis_ = std::move(parsed);
            if (!diagnosticsAskedFor())
                return;
        }
        std::cerr << line << '\n' << std::flush;
    }

    void engineEnded() {
        engine_ = await(child_);
        // Its helper stops what is left of the session; that is no end to report.
        watch_.reset();
        sayReaped(*engine_);
    }

    void checkSession() {
        if (!watch_ || ended_)
            return;
        const auto why = watch_->check();
        if (!why)
            return;
        ended_ = true;
        sayEvent({{"desktop", "ended"}, {"session", session_->lowercase()}, {"why", *why}});
        // Through the pidfd: the engine is this app's child, but a signal by process id could
        // reach a process that took over the id after it ended.
        child_.signal(SIGTERM);
        watch_.reset();
    }

    Child child_;
    LineReader reader_;
    std::optional<Uuid> session_;
    std::optional<SessionWatch> watch_;
    std::optional<Ending> engine_;
    std::optional<HelperDiagnosis> diagnosis_;
    bool helperFailed_ = false;
    bool ended_ = false;
};

}  // namespace

int runEngineShared(const Programs& programs, const std::vector<std::string>& arguments) {
    // A start stops every session first: said before it does.
    for (const auto& running : runningSessions()) {
        sayEvent({{"desktop", "replaces"},
                  {"session", running.session.lowercase()},
                  {"extension", running.extension},
                  {"why",
                   "another session runs on this state root; this session's start stops "
                   "it first"}});
    }
    if (const auto advice = lockAdvice())
        sayEvent({{"desktop", "waits"}, {"why", *advice}});
    SharedEngineRun run(programs, arguments);
    run.follow();
    // Whatever the session left behind comes to the app once its parent has gone.
    while (const auto ending = awaitAny())
        sayReaped(*ending);
    if (run.helperFailed()) {
        for (const auto& sentence : explainFailure("start", run.diagnosis()))
            sayEvent({{"desktop", "explains"}, {"why", sentence}});
    }
    return run.exitStatus();
}

namespace {

int usageError(const std::string& message) {
    std::cerr << "kestrova-desktop: " << message << "\n\n" << usage;
    return 2;
}

std::string versionText() {
    std::string text = tools::versionText("kestrova-desktop") +
                       "the reference desktop app of the capture system (protocol version " +
                       std::to_string(CaptureIdentity::protocolVersion) + ")\n";
    UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    const auto valid = self ? codesign::validSigningInformation(self.get()) : std::nullopt;
    if (valid)
        text += "signed as " + valid->identifier + " by team " + valid->team + "\n";
    else
        text += "not validly signed: the capture helper will refuse it\n";
    return text;
}

// A program the command runs must be there and runnable before anything starts: otherwise a
// session would get half way (a prepare, an engine without its helper) before it failed.
std::optional<std::string> unrunnable(const std::filesystem::path& program, bool given,
                                      const char* option, const char* what) {
    struct stat st {};
    int error = 0;
    if (::stat(program.c_str(), &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EISDIR;
    else if (::access(program.c_str(), X_OK) != 0)
        error = errno;
    if (error == 0)
        return std::nullopt;
    const std::string reason = std::strerror(error);
    if (given)
        return std::string(option) + " " + program.string() + ": " + reason;
    return std::string("the ") + what + " " + program.string() +
           " (beside this program): " + reason + "; name it with " + option;
}

}  // namespace

int run(std::span<const std::string_view> arguments) {
    Programs programs{besideSelf(std::string(CaptureIdentity::helper)),
                      besideSelf("kestrova-engine")};
    CommandLine line;
    try {
        line = parseCommandLine(arguments);
    } catch (const UsageError& error) {
        return usageError(error.message);
    }
    if (line.help) {
        std::cout << usage;
        return 0;
    }
    if (line.version) {
        std::cout << versionText();
        return 0;
    }
    const bool helperGiven = line.helper.has_value();
    const bool engineGiven = line.engine.has_value();
    if (line.helper)
        programs.helper = *line.helper;
    if (line.engine)
        programs.engine = *line.engine;
    const std::string& command = line.command;
    const std::vector<std::string>& rest = line.rest;
    const DemoTargets& targets = line.targets;
    const bool operation = command == "prepare" || command == "status" || command == "stop";
    const bool needsEngine = command == "--demo" || command == "run-engine";
    if (const auto problem = unrunnable(programs.helper, helperGiven, "--helper", "helper"))
        return usageError(*problem);
    if (needsEngine) {
        if (const auto problem = unrunnable(programs.engine, engineGiven, "--engine", "engine"))
            return usageError(*problem);
    }

    // Processes the session leaves behind come to the app when their parent goes: the start
    // helper once the engine has ended, and the extension that the helper launched. The app
    // sees them end, and reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    try {
        if (command == "--demo")
            return demo(programs, targets);
        if (operation)
            return showOperation(programs, command);
        if (command == "run-helper")
            return runHelperShared(programs, rest);
        return runEngineShared(programs, rest);
    } catch (const std::exception& error) {
        std::cerr << "kestrova-desktop: " << error.what() << '\n';
        return 1;
    }
}

}  // namespace kestrova::desktop
