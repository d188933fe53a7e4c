#include "tools/engine/Options.hpp"

#include <charconv>
#include <cstdint>

namespace kestrova::engine {

const std::string_view usage =
    "usage: kestrova-engine [OPTIONS]\n"
    "\n"
    "The reference capture engine: listens on the session's engine socket, answers the\n"
    "IPC handshake, switches interception on over the control connection, prints one JSON\n"
    "line per captured flow and relays each flow to its destination. Runs until SIGTERM or\n"
    "SIGINT, then removes its socket and session folder.\n"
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
    "  --help                    show this text\n";

namespace {

// Beyond a day a closing delay is a typo, not a test.
constexpr std::uint64_t closeDelayMax = 86'400'000;

std::uint64_t number(std::string_view option, std::string_view text, std::uint64_t low,
                     std::uint64_t high) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || last != end || value < low || value > high) {
        throw UsageError{std::string(option) + ": expected a number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", got '" + std::string(text) + "'"};
    }
    return value;
}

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
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= arguments.size()) {
                throw UsageError{std::string(option) + ": missing value"};
            }
            return arguments[++i];
        };
        if (option == "--help") {
            options.help = true;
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
        } else {
            throw UsageError{"unknown option '" + std::string(option) + "'"};
        }
    }
    if (noIntercept) {
        if (actionsGiven)
            throw UsageError{"--no-intercept and --actions exclude each other"};
        options.actions = Actions::none;
    }
    return options;
}

}  // namespace kestrova::engine
