#include "tools/engine/Options.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tools/cli/CommandLine.hpp"
#include "tools/common/NumberArgument.hpp"

namespace kestrova::engine {

const std::string_view usage =
    "usage: kestrova-engine [OPTIONS]\n"
    "\n"
    "The reference capture engine: listens on the session's engine socket, answers the\n"
    "IPC handshake, switches interception on over the control connection, logs every\n"
    "captured flow (a line when it starts, one when it ends, a summary when the engine\n"
    "ends) and relays each flow to its destination. Runs until SIGTERM or\n"
    "SIGINT, then removes its socket and session folder. SIGUSR1 closes every control\n"
    "connection, as a lost control connection would end the session.\n"
    "\n"
    "options:\n"
    "  --base DIR                create the session folder in DIR instead of /private/tmp\n"
    "  --print-start-input       put the capability into the start line (it is a secret)\n"
    "  --actions KIND            what a control connection receives first: intercept\n"
    "                            (default, \"!\" and the engine's pid), empty (no actions)\n"
    "                            or bad (\"!1\", another process)\n"
    "  --no-intercept            send nothing on control connections\n"
    "  --close-control-after MS  close each control connection MS milliseconds after its\n"
    "                            interception message (or after the handshake)\n"
    "  --stall                   authenticate connections, then never send or read\n"
    "  --allow-any-destination   relay flows to destinations beyond loopback\n"
    "  --max-connections N       at most N connections at once (1 to 1024, default 1024)\n"
    "  --helper PATH             run the capture helper at PATH with start as a child, the\n"
    "                            start input on its standard input; the engine ends when the\n"
    "                            helper ends\n"
    "  --cut-flows-to PORT       close the connection of every flow to destination port PORT\n"
    "                            once --fault-after bytes of it went to the destination\n"
    "  --pause-flows-to PORT     stop reading every flow to destination port PORT for\n"
    "                            --pause-ms once --fault-after bytes of it went to the\n"
    "                            destination, then go on; the other direction keeps going\n"
    "  --fault-after BYTES       when those faults strike (1 to 1073741824, default 65536;\n"
    "                            for UDP: datagram payload bytes)\n"
    "  --pause-ms MS             how long a paused flow rests (1 to 600000, default 1000)\n"
    "  --log FILE                append the flow log to FILE as well as standard output\n"
    "  --format json|text        the flow log as JSON lines (default) or aligned columns\n"
    "  --help                    show this text\n"
    "  --version                 show the build's version and signing anchor\n";

namespace {

// Beyond a day a closing delay is a typo, not a test.
constexpr std::uint64_t closeDelayMax = 86'400'000;
// Bounds of the flow faults: a gigabyte into a flow and ten minutes of rest
// are beyond any soak run.
constexpr std::uint64_t faultAfterMax = 1'073'741'824;
constexpr std::uint64_t pauseMax = 600'000;

constexpr auto number = tools::numberArgument<UsageError>;

// "/x/" and "/x" name the same folder; the session folder's path is built by
// appending, so the trailing slashes go.
std::string folder(std::string_view text) {
    if (text.empty() || text.front() != '/') {
        throw UsageError{"--base: expected an absolute path, got '" + std::string(text) + "'"};
    }
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text == "/" ? "" : text);
}

}  // namespace

Options parseOptions(std::span<const std::string_view> arguments) {
    Options options;
    CLI::App app{"", "kestrova-engine"};
    tools::plainCommandLine(app);
    // A later value replaces an earlier one, except for the faults below.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::optional<std::string> base, actions, closeControlAfter, maxConnections, helper;
    std::optional<std::string> cutFlowsTo, pauseFlowsTo, faultAfter, pauseMs;
    bool noIntercept = false;
    app.add_flag("--help", options.help);
    app.add_flag("--version", options.version);
    app.add_option("--base", base);
    app.add_flag("--print-start-input", options.printStartInput);
    app.add_option("--actions", actions);
    app.add_flag("--no-intercept", noIntercept);
    app.add_option("--close-control-after", closeControlAfter);
    app.add_flag("--stall", options.stall);
    app.add_flag("--allow-any-destination", options.allowAnyDestination);
    app.add_option("--max-connections", maxConnections);
    app.add_option("--helper", helper);
    std::optional<std::string> format;
    app.add_option("--log", options.log);
    app.add_option("--format", format);
    // A soak that names a fault twice has a bug in its command line; the later one silently
    // winning would hide it.
    for (auto [name, value] :
         {std::pair{"--cut-flows-to", &cutFlowsTo}, std::pair{"--pause-flows-to", &pauseFlowsTo},
          std::pair{"--fault-after", &faultAfter}, std::pair{"--pause-ms", &pauseMs}}) {
        app.add_option(name, *value)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    tools::parseCommandLine<UsageError>(app, arguments);

    if (base)
        options.base = folder(*base);
    if (actions) {
        if (*actions == "intercept") {
            options.actions = Actions::intercept;
        } else if (*actions == "empty") {
            options.actions = Actions::empty;
        } else if (*actions == "bad") {
            options.actions = Actions::bad;
        } else {
            throw UsageError{"--actions: expected intercept, empty or bad, got '" + *actions + "'"};
        }
    }
    if (closeControlAfter) {
        options.closeControlAfter = std::chrono::milliseconds(
            number("--close-control-after", *closeControlAfter, 0, closeDelayMax));
    }
    if (maxConnections) {
        options.maxConnections = static_cast<std::size_t>(
            number("--max-connections", *maxConnections, 1, Limits::engineConnectionsMax));
    }
    options.helper = helper;
    if (options.log && options.log->empty())
        throw UsageError{"--log: expected a file name"};
    if (format) {
        if (*format == "json") {
            options.logFormat = FlowLogFormat::json;
        } else if (*format == "text") {
            options.logFormat = FlowLogFormat::text;
        } else {
            throw UsageError{"--format: expected json or text, got '" + *format + "'"};
        }
    }
    if (cutFlowsTo)
        options.cutFlowsTo =
            static_cast<std::uint16_t>(number("--cut-flows-to", *cutFlowsTo, 1, 65'535));
    if (pauseFlowsTo) {
        options.pauseFlowsTo =
            static_cast<std::uint16_t>(number("--pause-flows-to", *pauseFlowsTo, 1, 65'535));
    }
    if (faultAfter)
        options.faultAfter = number("--fault-after", *faultAfter, 1, faultAfterMax);
    if (pauseMs)
        options.pauseFor = std::chrono::milliseconds(number("--pause-ms", *pauseMs, 1, pauseMax));
    if (noIntercept) {
        if (actions)
            throw UsageError{"--no-intercept and --actions exclude each other"};
        options.actions = Actions::none;
    }
    if (options.cutFlowsTo && options.cutFlowsTo == options.pauseFlowsTo) {
        throw UsageError{"--cut-flows-to and --pause-flows-to name the same port"};
    }
    return options;
}

}  // namespace kestrova::engine
