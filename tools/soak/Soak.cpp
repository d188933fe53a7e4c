#include "tools/soak/Soak.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tools/soak/AppFlows.hpp"
#include "tools/soak/Constants.hpp"
#include "tools/soak/EchoServers.hpp"
#include "tools/soak/Event.hpp"
#include "tools/soak/HandoffPool.hpp"
#include "tools/soak/ProcessFigures.hpp"
#include "tools/soak/Processes.hpp"
#include "tools/soak/Report.hpp"
#include "tools/soak/Session.hpp"

namespace kestrova::soak {

namespace asio = boost::asio;
using asio::awaitable;
using json = nlohmann::ordered_json;

namespace {

constexpr int phases = 7;
constexpr std::size_t handoffThreads = 4;
constexpr std::size_t inFlightFlows = 100;  // the control and die phases
constexpr std::size_t extraPayload = 1'024;
constexpr auto extensionPoll = 100ms;
constexpr auto closeControlAfter = "1500";
constexpr auto controlEndDeadline = 1500ms + faultEndDeadline + 5s;
constexpr auto dieEndDeadline = faultEndDeadline + 5s;
constexpr auto flowsDrainDeadline = std::chrono::minutes(10);  // each flow bounds itself
constexpr std::size_t reportLines = 5;

const std::array<Fault, 6> tcpFaults{Fault::cut,        Fault::pause,    Fault::readError,
                                     Fault::writeError, Fault::bigChunk, Fault::halfClose};
const std::array<Fault, 3> udpFaults{Fault::cut, Fault::pause, Fault::oversize};

// The machine's count of UDP datagrams that arrived at a port without a socket (/proc/net/snmp):
// over a soak, echoes that came back to an engine socket already closed.
std::uint64_t udpNoPorts() {
    std::ifstream snmp("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(snmp, line);) {
        if (!line.starts_with("Udp:"))
            continue;
        std::istringstream fields(line.substr(4));
        std::vector<std::string> row;
        for (std::string field; fields >> field;)
            row.push_back(field);
        if (names.empty()) {
            names = row;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < row.size(); ++i) {
            if (names[i] == "NoPorts")
                return std::stoull(row[i]);
        }
    }
    return 0;
}

std::string seconds(Clock::duration duration) {
    std::ostringstream out;
    out.precision(3);
    out << std::fixed << std::chrono::duration<double>(duration).count() << " s";
    return out.str();
}

struct Batch {
    Counter done;
    std::map<FlowEnd, std::size_t> ends;
};

class Soak;
awaitable<void> flowTask(FlowContext* context, FlowPlan plan, Batch* batch);
awaitable<void> steadySlot(Soak* soak, Transport transport, Clock::time_point end,
                           Counter* slotsDone);

class Soak {
  public:
    Soak(asio::io_context& io, Options options)
        : io_(io),
          options_(std::move(options)),
          desktop_(options_.bin / "kestrova-desktop"),
          echo_(io),
          pool_(handoffThreads),
          context_{echo_, pool_, {}, figures_, appListener_} {}

    awaitable<int> run();
    // A SIGINT or SIGTERM: the session ends, nothing stays behind, the figures so far are shown.
    awaitable<void> interrupted(int signal);
    FlowContext* context() { return &context_; }
    FlowPlan steadyPlan(Transport transport);
    Figures& figures() { return figures_; }

  private:
    Environment environment(std::string name) const {
        // Sanitizer options end at a space.
        std::replace(name.begin(), name.end(), ' ', '-');
        return options_.sanitizerLogs ? sanitizerLogs(*options_.sanitizerLogs, name)
                                      : Environment{};
    }
    FlowPlan plan(Transport transport, Fault fault, const std::string& phase);
    void launch(FlowPlan plan, Batch& batch) {
        asio::co_spawn(io_, flowTask(&context_, std::move(plan), &batch), asio::detached);
    }

    // Launches the flows a phase keeps in flight, held open and expected to end, TCP and UDP in
    // the options' proportion; gives their number.
    std::size_t launchInFlight(const std::string& phase, Hold& hold, Batch& batch) {
        const std::size_t total = options_.tcp + options_.udp;
        const std::size_t flows = std::min(inFlightFlows, total);
        const std::size_t tcp = flows * options_.tcp / total;
        for (std::size_t i = 0; i < flows; ++i) {
            auto flow = plan(i < tcp ? Transport::tcp : Transport::udp, Fault::none, phase);
            flow.hold = &hold;
            flow.endExpected = true;
            launch(std::move(flow), batch);
        }
        return flows;
    }

    json figuresNow() const;
    awaitable<std::optional<ProcessFigures>> fdsBackAt(const ProcessFigures& baseline);

    // `kestrova-desktop COMMAND`, its sanitizer reports (if kept) under `name`.
    awaitable<DesktopRun> desktop(std::string command, std::string name) {
        std::vector<std::string> arguments{command};
        co_return co_await runDesktop(io_, desktop_, arguments, environment(name), toolDeadline);
    }
    awaitable<bool> prepare();
    awaitable<bool> startSession(const std::string& name, std::vector<std::string> arguments);
    awaitable<bool> endSession(const std::string& name);
    awaitable<void> forceEnd();
    awaitable<bool> limit();
    awaitable<bool> steady();
    awaitable<bool> control();
    awaitable<bool> die();
    awaitable<bool> finish();
    void reapLeftovers();
    void sanitizerReports();
    int conclude(Clock::time_point start);  // the report; gives the exit status

    asio::io_context& io_;
    Options options_;
    std::filesystem::path desktop_;
    Figures figures_;
    EchoServers echo_;
    HandoffPool pool_;
    AppListener appListener_;
    FlowContext context_;
    std::uint64_t nextFlow_ = 1;
    std::map<Transport, std::uint64_t> newFlows_;
    std::map<Transport, std::size_t> nextFault_;

    std::vector<std::unique_ptr<EngineSession>> sessions_;  // alive until the soak ends
    EngineSession* session_ = nullptr;                      // the one running, if any
    Extension extension_;
    std::optional<ProcessFigures> baseline_;
    Clock::time_point started_ = Clock::now();
    std::uint64_t noPortsBefore_ = udpNoPorts();
};

awaitable<void> flowTask(FlowContext* context, FlowPlan plan, Batch* batch) {
    const FlowEnd end = co_await runFlow(context, std::move(plan));
    ++batch->ends[end];
    batch->done.add();
}

awaitable<void> steadySlot(Soak* soak, Transport transport, Clock::time_point end,
                           Counter* slotsDone) {
    while (Clock::now() < end) {
        const FlowEnd result = co_await runFlow(soak->context(), soak->steadyPlan(transport));
        // A refused flow comes back at once; the next one waits a moment rather than spin.
        if (result == FlowEnd::refused || result == FlowEnd::lost)
            co_await sleepFor(probeInterval);
    }
    slotsDone->add();
}

FlowPlan Soak::plan(Transport transport, Fault fault, const std::string& phase) {
    FlowPlan plan;
    plan.id = nextFlow_++;
    plan.transport = transport;
    plan.fault = fault;
    plan.phase = phase;
    // A fault strikes once the engine relayed engineFaultAfter bytes: the flow moves more.
    const std::size_t beyondFault = 4 * engineFaultAfter;
    if (transport == Transport::tcp) {
        plan.payload = options_.payload;
        if (fault == Fault::cut || fault == Fault::readError || fault == Fault::writeError ||
            fault == Fault::pause)
            plan.payload = std::max(plan.payload, beyondFault);
        if (fault == Fault::bigChunk)
            plan.payload = bigChunk;
        if (fault == Fault::halfClose)
            plan.payload = std::min(plan.payload, halfCloseMax);
    } else {
        plan.payload = std::max<std::size_t>(options_.payload / 8, 1);
        if (fault == Fault::cut || fault == Fault::pause)
            plan.payload = std::max(plan.payload, beyondFault);
    }
    return plan;
}

FlowPlan Soak::steadyPlan(Transport transport) {
    const std::uint64_t n = newFlows_[transport]++;
    Fault fault = Fault::none;
    if (options_.faults && n % faultEvery == faultEvery - 1) {
        const std::size_t k = nextFault_[transport]++;
        fault = transport == Transport::tcp ? tcpFaults[k % tcpFaults.size()]
                                            : udpFaults[k % udpFaults.size()];
    }
    return plan(transport, fault, "steady");
}

json Soak::figuresNow() const {
    json out;
    out["extension"] = figuresJson(extension_.pid ? figuresOf(extension_.pid) : std::nullopt);
    const auto engine = session_ ? session_->engine() : std::nullopt;
    out["engine"] = figuresJson(engine ? figuresOf(*engine) : std::nullopt);
    return out;
}

std::string describe(const json& figures) {
    std::string out;
    for (const auto& [name, value] : figures.items()) {
        out += "  " + name + " ";
        if (value.is_object()) {
            out += std::to_string(value["fds"].get<std::size_t>()) + " fds, " +
                   std::to_string(value["rssKiB"].get<std::uint64_t>()) + " KiB, " +
                   std::to_string(value["threads"].get<std::uint64_t>()) + " threads";
        } else {
            out += value.dump();
        }
    }
    return out;
}

awaitable<std::optional<ProcessFigures>> Soak::fdsBackAt(const ProcessFigures& baseline) {
    const auto deadline = Clock::now() + fdsDeadline;
    auto now = figuresOf(extension_.pid);
    while (now && now->fds > baseline.fds && Clock::now() < deadline) {
        co_await sleepFor(extensionPoll);
        now = figuresOf(extension_.pid);
    }
    co_return now;
}

awaitable<bool> Soak::prepare() {
    say("[1/" + std::to_string(phases) + "] prepare");
    const auto start = Clock::now();
    const auto run = co_await desktop("prepare", "prepare");
    if (!run.finished || run.code != 0) {
        figures_.fail("prepare: kestrova-desktop prepare " + run.describe + "\n" + run.tail);
        co_return false;
    }
    say("  prepared in " + seconds(Clock::now() - start) + "; echo ports normal " +
        std::to_string(echo_.port(Destination::normal)) + ", cut " +
        std::to_string(echo_.port(Destination::cut)) + ", pause " +
        std::to_string(echo_.port(Destination::pause)));
    co_return true;
}

awaitable<bool> Soak::startSession(const std::string& name, std::vector<std::string> arguments) {
    // After a signal nothing new starts: its clean-up is ending what runs.
    if (figures_.interrupted)
        co_return false;
    std::string command = "kestrova-desktop run-engine";
    for (const auto& argument : arguments)
        command += " " + argument;
    say("  " + name + ": " + command);
    const auto start = Clock::now();
    sessions_.push_back(
        std::make_unique<EngineSession>(io_, desktop_, arguments, environment(name)));
    session_ = sessions_.back().get();
    extension_ = {};
    baseline_.reset();
    if (!co_await session_->awaitConnected(connectedDeadline)) {
        figures_.fail(name + ": the session did not connect within " + seconds(connectedDeadline) +
                      " (run-engine " + session_->runEngine().describe() + ")\n" +
                      session_->runEngine().tail());
        co_return false;
    }
    const auto found = co_await session_->findExtension(10s);
    if (!found) {
        figures_.fail(name + ": no connected configuration names a running extension");
        co_return false;
    }
    extension_ = *found;
    // Taken right after the extension connected, when it may still hold a descriptor of its own
    // start (its state record's): only more than this is a leak.
    baseline_ = figuresOf(extension_.pid);
    if (!baseline_) {
        figures_.fail(name + ": the extension " + std::to_string(extension_.pid) + " is gone");
        co_return false;
    }
    say("  connected in " + seconds(Clock::now() - start) + "; extension " +
        std::to_string(extension_.pid) + " at " + extension_.socket.string() + ", engine " +
        std::to_string(session_->engine().value_or(0)));
    context_.extension = extension_;
    co_return true;
}

// endSession and forceEnd may run at once (a signal's clean-up while a phase ends its session):
// each works on the session it found and leaves a later one alone.
awaitable<bool> Soak::endSession(const std::string& name) {
    EngineSession* const session = session_;
    if (!session)
        co_return true;
    const auto run = co_await desktop("stop", name + "-stop");
    bool ok = true;
    if (!run.finished || run.code != 0) {
        figures_.fail(name + ": kestrova-desktop stop " + run.describe + "\n" + run.tail);
        ok = false;
    }
    // The start helper outlives a stop (it only watches its parent), and the engine runs until
    // it is told to end: its SIGTERM ends the helper, after whom run-engine reaps and exits.
    if (const auto engine = session->engine())
        ::kill(*engine, SIGTERM);
    if (!co_await session->runEngine().awaitExit(sessionEndDeadline)) {
        figures_.fail(name + ": run-engine still runs " + seconds(sessionEndDeadline) +
                      " after the stop and the engine's SIGTERM\n" + session->runEngine().tail());
        co_await forceEnd();
        co_return false;
    }
    co_await session->runEngine().awaitStreamsEnd(5s);
    say("  " + name + " ended: run-engine " + session->runEngine().describe() + ", " +
        std::to_string(session->reaped().size()) + " processes reaped");
    if (session_ == session)
        session_ = nullptr;
    co_return ok;
}

// The path of a failure: nothing of the session may stay behind.
awaitable<void> Soak::forceEnd() {
    EngineSession* const session = session_;
    if (!session)
        co_return;
    auto& child = session->runEngine();
    if (!child.exited()) {
        co_await desktop("stop", "cleanup-stop");
        if (const auto engine = session->engine())
            ::kill(*engine, SIGTERM);
        if (!co_await child.awaitExit(sessionEndDeadline)) {
            if (session->extensionRunning())
                ::kill(*session->extensionPid(), SIGKILL);
            if (const auto helper = session->helper())
                ::kill(*helper, SIGKILL);
            if (const auto engine = session->engine())
                ::kill(*engine, SIGKILL);
            child.signal(SIGKILL);
            co_await child.awaitExit(std::chrono::hours(1));
        }
    }
    co_await child.awaitStreamsEnd(5s);
    if (session_ == session)
        session_ = nullptr;
}

awaitable<bool> Soak::limit() {
    say("[3/" + std::to_string(phases) + "] limit: " + std::to_string(options_.tcp) + " TCP + " +
        std::to_string(options_.udp) + " UDP flows held open, then " +
        std::to_string(options_.extra) + " more");
    const auto start = Clock::now();
    const std::size_t held = options_.tcp + options_.udp;
    const auto admittedBefore = figures_.admitted;
    const auto refusedBefore = figures_.refused;
    Hold hold;
    Batch batch;
    for (std::size_t i = 0; i < held; ++i) {
        auto flow = plan(i < options_.tcp ? Transport::tcp : Transport::udp, Fault::none, "limit");
        flow.hold = &hold;
        launch(std::move(flow), batch);
    }
    if (!co_await hold.settled.reach(held, holdDeadline)) {
        figures_.fail("limit: only " + std::to_string(hold.settled.value()) + " of " +
                      std::to_string(held) + " flows open and echoed within " +
                      seconds(holdDeadline));
    }
    const std::size_t heldAdmitted = figures_.admitted - admittedBefore;
    const std::size_t heldRefused = figures_.refused - refusedBefore;
    const std::size_t live = heldAdmitted - std::min(heldAdmitted, hold.finished.value());
    const json peak = figuresNow();
    say("  held: " + std::to_string(heldAdmitted) + " admitted, " + std::to_string(heldRefused) +
        " refused, " + std::to_string(live) + " live after " + seconds(Clock::now() - start) + ";" +
        describe(peak));
    if (heldAdmitted != held)
        figures_.fail("limit: " + std::to_string(heldRefused) + " of " + std::to_string(held) +
                      " flows refused below the limit of " + std::to_string(flowsMax));

    // Beyond the limit every flow goes back to the sender; below it, as many as there is room.
    const std::size_t room = flowsMax - std::min(flowsMax, live);
    Batch extras;
    for (std::size_t i = 0; i < options_.extra; ++i) {
        auto flow = plan(Transport::tcp, Fault::none, "limit-extra");
        flow.payload = extraPayload;
        launch(std::move(flow), extras);
    }
    co_await extras.done.reach(options_.extra, flowsDrainDeadline);
    const std::size_t extraRefused = extras.ends[FlowEnd::refused];
    const std::size_t extraAdmitted = options_.extra - extraRefused - extras.ends[FlowEnd::lost];
    const std::size_t expectedAdmitted = std::min(options_.extra, room);
    say("  extra: " + std::to_string(extraAdmitted) + " admitted, " + std::to_string(extraRefused) +
        " refused (room for " + std::to_string(room) + ")");
    if (extraAdmitted != expectedAdmitted) {
        figures_.fail("limit: " + std::to_string(extraAdmitted) + " of " +
                      std::to_string(options_.extra) + " extra flows admitted with " +
                      std::to_string(live) + " flows live; expected " +
                      std::to_string(expectedAdmitted));
    }

    hold.release.set();
    co_await batch.done.reach(held, flowsDrainDeadline);
    say("  held flows finished: " + std::to_string(batch.ends[FlowEnd::completed]) +
        " completed, " + std::to_string(batch.ends[FlowEnd::failed]) + " failed, in " +
        seconds(Clock::now() - start));
    figures_.phases["limit"] = {{"held", held},
                                {"admitted", heldAdmitted},
                                {"refused", heldRefused},
                                {"extraAdmitted", extraAdmitted},
                                {"extraRefused", extraRefused},
                                {"completed", batch.ends[FlowEnd::completed]},
                                {"peak", peak}};
    co_return true;
}

awaitable<bool> Soak::steady() {
    say("[4/" + std::to_string(phases) + "] steady: " + std::to_string(options_.tcp) + " TCP + " +
        std::to_string(options_.udp) + " UDP flows for " + std::to_string(options_.seconds) + " s" +
        (options_.faults ? ", one new flow in 8 faulted" : ", no faults"));
    const json before = figuresNow();
    const auto offeredBefore = figures_.offered;
    const auto completedBefore = figures_.completed;
    const auto refusedBefore = figures_.refused;
    const auto checkedBefore = figures_.bytesChecked;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options_.seconds);
    Counter slotsDone;
    const std::size_t slots = options_.tcp + options_.udp;
    for (std::size_t i = 0; i < slots; ++i) {
        asio::co_spawn(
            io_,
            steadySlot(this, i < options_.tcp ? Transport::tcp : Transport::udp, end, &slotsDone),
            asio::detached);
    }
    co_await slotsDone.reach(slots, std::chrono::seconds(options_.seconds) + flowsDrainDeadline);
    const auto elapsed = Clock::now() - start;
    const auto refused = figures_.refused - refusedBefore;
    const auto checked = figures_.bytesChecked - checkedBefore;
    say("  " + std::to_string(figures_.offered - offeredBefore) + " flows offered, " +
        std::to_string(figures_.completed - completedBefore) + " completed, " +
        std::to_string(refused) + " refused; " +
        std::to_string(static_cast<double>(checked) / 1e6 /
                       std::chrono::duration<double>(elapsed).count()) +
        " MB/s echoed and checked");
    // Below the limit a refusal means flows that ended still count against it.
    if (refused > 0 && slots < flowsMax)
        figures_.fail("steady: " + std::to_string(refused) + " flows refused with at most " +
                      std::to_string(slots) + " live");
    say("  the engine reported " + std::to_string(session_->flowLines()) +
        " flows in this session, " + std::to_string(figures_.admitted) + " admitted so far");
    auto after = co_await fdsBackAt(*baseline_);
    const json afterFigures = figuresNow();
    say("  before:" + describe(before) + "\n  after: " + describe(afterFigures));
    if (!after) {
        figures_.fail("steady: the extension ended");
    } else if (after->fds > baseline_->fds) {
        figures_.fail("steady: leak: the extension holds " + std::to_string(after->fds) +
                      " descriptors " + seconds(fdsDeadline) + " after the flows ended, " +
                      std::to_string(baseline_->fds) + " at the start of the session");
    }
    figures_.phases["steady"] = {{"offered", figures_.offered - offeredBefore},
                                 {"completed", figures_.completed - completedBefore},
                                 {"refused", refused},
                                 {"bytesChecked", checked},
                                 {"seconds", std::chrono::duration<double>(elapsed).count()},
                                 {"baseline", baseline_->json()},
                                 {"before", before},
                                 {"after", afterFigures}};
    co_return true;
}

awaitable<bool> Soak::control() {
    say("[5/" + std::to_string(phases) + "] control: the engine closes the control connection");
    if (!co_await endSession("first session"))
        co_return false;
    const std::vector<std::string> arguments{"--close-control-after", closeControlAfter,
                                             "--max-connections",
                                             std::to_string(engineConnections)};
    if (!co_await startSession("control session", arguments))
        co_return false;
    const auto baseline = *baseline_;
    const json before = figuresNow();
    const auto admittedBefore = figures_.admitted;
    Hold hold;
    Batch batch;
    const std::size_t flows = launchInFlight("control", hold, batch);
    const auto start = Clock::now();
    if (!co_await hold.finished.reach(flows, controlEndDeadline)) {
        hold.abandon = true;
        hold.release.set();
    }
    co_await batch.done.reach(flows, flowsDrainDeadline);
    const std::size_t admitted = figures_.admitted - admittedBefore;
    say("  " + std::to_string(admitted) + " of " + std::to_string(flows) +
        " flows in flight; all ended " + seconds(Clock::now() - start) +
        " after they started: " + std::to_string(batch.ends[FlowEnd::ended]) + " ended, " +
        std::to_string(batch.ends[FlowEnd::failed]) + " failed");
    if (admitted == 0)
        figures_.fail("control: no flow was in flight when the control connection closed");
    const auto after = co_await fdsBackAt(baseline);
    const json afterFigures = figuresNow();
    say("  before:" + describe(before) + "\n  after: " + describe(afterFigures));
    if (after && after->fds > baseline.fds) {
        figures_.fail("control: leak: the extension holds " + std::to_string(after->fds) +
                      " descriptors after its flows ended, " + std::to_string(baseline.fds) +
                      " at the start of the session");
    }
    figures_.phases["control"] = {{"flows", flows},
                                  {"admitted", admitted},
                                  {"ended", batch.ends[FlowEnd::ended]},
                                  {"extensionRunning", session_->extensionRunning()},
                                  {"baseline", baseline.json()},
                                  {"before", before},
                                  {"after", afterFigures}};
    co_return true;
}

awaitable<bool> Soak::die() {
    say("[6/" + std::to_string(phases) + "] die: SIGKILL of the engine with flows in flight");
    if (!co_await endSession("control session"))
        co_return false;
    const std::vector<std::string> arguments{"--max-connections",
                                             std::to_string(engineConnections)};
    if (!co_await startSession("die session", arguments))
        co_return false;
    const json before = figuresNow();
    const auto admittedBefore = figures_.admitted;
    Hold hold;
    Batch batch;
    const std::size_t flows = launchInFlight("die", hold, batch);
    if (!co_await hold.settled.reach(flows, holdDeadline))
        figures_.fail("die: not every flow open and echoed within " + seconds(holdDeadline));
    const std::size_t admitted = figures_.admitted - admittedBefore;
    const json inFlight = figuresNow();
    const auto engine = session_->engine();
    if (!engine) {
        figures_.fail("die: the engine's process is unknown");
        co_return false;
    }
    say("  " + std::to_string(admitted) + " flows in flight;" + describe(inFlight) +
        "; kill -KILL " + std::to_string(*engine));
    ::kill(*engine, SIGKILL);
    const auto killed = Clock::now();
    if (!co_await hold.finished.reach(flows, dieEndDeadline)) {
        hold.abandon = true;
        hold.release.set();
    }
    co_await batch.done.reach(flows, flowsDrainDeadline);
    const auto flowsEnded = Clock::now() - killed;
    while (session_->extensionRunning() && Clock::now() - killed < extensionEndDeadline)
        co_await sleepFor(extensionPoll);
    const bool extensionEnded = !session_->extensionRunning();
    const auto extensionAfter = Clock::now() - killed;
    if (!extensionEnded)
        figures_.fail("die: the extension still runs " + seconds(extensionEndDeadline) +
                      " after the engine was killed");
    const bool exited = co_await session_->runEngine().awaitExit(sessionEndDeadline);
    if (!exited) {
        figures_.fail("die: run-engine still runs " + seconds(sessionEndDeadline) +
                      " after the engine was killed\n" + session_->runEngine().tail());
        co_await forceEnd();
        co_return false;
    }
    co_await session_->runEngine().awaitStreamsEnd(5s);
    say("  flows ended within " + seconds(flowsEnded) + " (" +
        std::to_string(batch.ends[FlowEnd::ended]) + " ended, " +
        std::to_string(batch.ends[FlowEnd::failed]) + " failed); extension " +
        (extensionEnded ? "ended within " + seconds(extensionAfter) : "still runs") +
        "; run-engine " + session_->runEngine().describe());
    for (const auto& line : session_->reaped())
        say("    " + line);
    figures_.phases["die"] = {
        {"flows", flows},
        {"admitted", admitted},
        {"ended", batch.ends[FlowEnd::ended]},
        {"extensionEnded", extensionEnded},
        {"extensionEndSeconds", std::chrono::duration<double>(extensionAfter).count()},
        {"reaped", session_->reaped()},
        {"before", before},
        {"inFlight", inFlight}};
    session_ = nullptr;
    co_return true;
}

awaitable<bool> Soak::finish() {
    say("[7/" + std::to_string(phases) + "] final stop and status");
    const auto stop = co_await desktop("stop", "final-stop");
    if (!stop.finished || stop.code != 0)
        figures_.fail("final: kestrova-desktop stop " + stop.describe + "\n" + stop.tail);
    const auto status = co_await desktop("status", "final-status");
    const auto connected = shownConnected(status);
    if (!status.finished || status.code != 0 || !connected || *connected) {
        figures_.fail("final: kestrova-desktop status " + status.describe +
                      (connected ? (*connected ? ", connected" : "") : ", no status line") + "\n" +
                      status.tail);
    }
    say("  stop " + stop.describe + "; status " + status.describe + ", connected " +
        (connected ? (*connected ? "yes" : "no") : "unknown"));
    co_return true;
}

// Children of the soak beyond those it awaits: processes a session left when run-engine was gone.
void Soak::reapLeftovers() {
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
    }
    std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    std::vector<pid_t> left;
    for (pid_t pid; children >> pid;)
        left.push_back(pid);
    for (const pid_t pid : left) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        figures_.fail("process " + std::to_string(pid) + " (" + name + ") was left behind");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void Soak::sanitizerReports() {
    if (!options_.sanitizerLogs)
        return;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(*options_.sanitizerLogs, error), end;
         !error && entry != end; entry.increment(error)) {
        std::ifstream file(entry->path());
        std::string first;
        std::size_t n = 0;
        for (std::string line; n < reportLines && std::getline(file, line); ++n)
            first += "\n    " + line;
        figures_.fail("sanitizer report " + entry->path().string() + ":" + first);
    }
}

awaitable<int> Soak::run() {
    const auto start = started_;
    if (options_.sanitizerLogs)
        std::filesystem::create_directories(*options_.sanitizerLogs);
    say("kestrova-soak: the programs of " + options_.bin.string());
    bool failedItself = false;
    try {
        bool ok = co_await prepare();
        if (ok) {
            say("[2/" + std::to_string(phases) + "] session");
            const std::vector<std::string> arguments{
                "--cut-flows-to",    std::to_string(echo_.port(Destination::cut)),
                "--pause-flows-to",  std::to_string(echo_.port(Destination::pause)),
                "--fault-after",     std::to_string(engineFaultAfter),
                "--max-connections", std::to_string(engineConnections)};
            ok = co_await startSession("first session", arguments);
        }
        if (ok) {
            figures_.phases["session"] = {{"before", figuresNow()},
                                          {"baseline", baseline_->json()}};
            say("  before:" + describe(figures_.phases["session"]["before"]));
        }
        ok = ok && co_await limit();
        ok = ok && co_await steady();
        ok = ok && co_await control();
        ok = ok && co_await die();
        if (!ok)
            co_await forceEnd();
        co_await finish();
    } catch (const std::exception& error) {
        figures_.fail(std::string("the soak itself failed: ") + error.what());
        failedItself = true;
    }
    if (failedItself)
        co_await forceEnd();
    co_return conclude(start);
}

awaitable<void> Soak::interrupted(int signal) {
    figures_.fail("interrupted by signal " + std::to_string(signal));
    figures_.interrupted = true;
    co_await forceEnd();
    conclude(started_);
}

int Soak::conclude(Clock::time_point start) {
    echo_.close();
    pool_.join();
    reapLeftovers();
    sanitizerReports();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    say("  datagrams: " + std::to_string(figures_.datagramsSent) + " sent by the applications, " +
        std::to_string(echo_.datagramsIn.load()) + " reached the echo servers, " +
        std::to_string(echo_.datagramsOut.load()) + " echoed, " +
        std::to_string(figures_.datagramsEchoed) + " came back; " +
        std::to_string(udpNoPorts() - noPortsBefore_) +
        " UDP datagrams on this machine met a closed port meanwhile");
    say(figures_.ok() ? "soak passed"
                      : "soak failed: " + std::to_string(figures_.failures.size()) + " failures");
    say(figures_.json(elapsed).dump());
    return figures_.ok() ? 0 : 1;
}

awaitable<void> interrupt(Soak* soak, int signal, std::function<void(int)> done) {
    co_await soak->interrupted(signal);
    done(128 + signal);
}

awaitable<void> watchSignals(asio::signal_set* signals, Soak* soak, std::function<void(int)> done) {
    const auto [error, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!error)
        co_await interrupt(soak, signal, std::move(done));
}

}  // namespace

awaitable<int> runSoak(asio::io_context& io, Options options, std::function<void(int)> done) {
    // Owned by the coroutine frame, which outlives every flow: the phases await each of them.
    auto soak = std::make_unique<Soak>(io, std::move(options));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::co_spawn(io, watchSignals(&signals, soak.get(), std::move(done)), asio::detached);
    const int status = co_await soak->run();
    signals.cancel();
    co_return status;
}

}  // namespace kestrova::soak
