#include "tools/engine/Options.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tools/common/NumberArgument.hpp"

namespace kestrova::engine {

const std::string_view usage =
    "usage: kestrova-engine [OPTIONS]\n"
    "\n"
    "The reference capture engine: listens on the session's engine socket, answers the\n"
    "IPC handshake, switches interception on over the control connection, prints one JSON\n"
    "line per captured flow and relays each flow to its destination. Runs until SIGTERM or\n"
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
    bool actionsGiven = false;
    bool noIntercept = false;
    std::vector<std::string_view> faultOptions;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= arguments.size()) {
                throw UsageError{std::string(option) + ": missing value"};
            }
            return arguments[++i];
        };
        // A soak that names a fault twice has a bug in its command line; the
        // later one silently winning would hide it.
        const auto once = [&] {
            if (std::find(faultOptions.begin(), faultOptions.end(), option) != faultOptions.end()) {
                throw UsageError{std::string(option) + ": given more than once"};
            }
            faultOptions.push_back(option);
        };
        if (option == "--help") {
            options.help = true;
        } else if (option == "--version") {
            options.version = true;
        } else if (option == "--base") {
            options.base = folder(value());
        } else if (option == "--print-start-input") {
            options.printStartInput = true;
        } else if (option == "--actions") {
            const auto kind = value();
            if (kind == "intercept") {
                options.actions = Actions::intercept;
            } else if (kind == "empty") {
                options.actions = Actions::empty;
            } else if (kind == "bad") {
                options.actions = Actions::bad;
            } else {
                throw UsageError{"--actions: expected intercept, empty or bad, got '" +
                                 std::string(kind) + "'"};
            }
            actionsGiven = true;
        } else if (option == "--no-intercept") {
            noIntercept = true;
        } else if (option == "--close-control-after") {
            options.closeControlAfter =
                std::chrono::milliseconds(number(option, value(), 0, closeDelayMax));
        } else if (option == "--stall") {
            options.stall = true;
        } else if (option == "--allow-any-destination") {
            options.allowAnyDestination = true;
        } else if (option == "--max-connections") {
            options.maxConnections =
                static_cast<std::size_t>(number(option, value(), 1, Limits::engineConnectionsMax));
        } else if (option == "--helper") {
            options.helper = std::string(value());
        } else if (option == "--cut-flows-to") {
            once();
            options.cutFlowsTo = static_cast<std::uint16_t>(number(option, value(), 1, 65'535));
        } else if (option == "--pause-flows-to") {
            once();
            options.pauseFlowsTo = static_cast<std::uint16_t>(number(option, value(), 1, 65'535));
        } else if (option == "--fault-after") {
            once();
            options.faultAfter = number(option, value(), 1, faultAfterMax);
        } else if (option == "--pause-ms") {
            once();
            options.pauseFor = std::chrono::milliseconds(number(option, value(), 1, pauseMax));
        } else {
            throw UsageError{"unknown option '" + std::string(option) + "'"};
        }
    }
    if (noIntercept) {
        if (actionsGiven)
            throw UsageError{"--no-intercept and --actions exclude each other"};
        options.actions = Actions::none;
    }
    if (options.cutFlowsTo && options.cutFlowsTo == options.pauseFlowsTo) {
        throw UsageError{"--cut-flows-to and --pause-flows-to name the same port"};
    }
    return options;
}

}  // namespace kestrova::engine
