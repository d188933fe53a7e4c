#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tools/engine/FlowLog.hpp"
#include "tools/engine/Limits.hpp"

// The command line of kestrova-engine. Everything but the defaults exists for
// tests and demonstrations of how the extension meets an unusual engine.
namespace kestrova::engine {

// What the engine sends on an authenticated control connection.
enum class Actions {
    intercept,  // one InterceptConf: "!" followed by the engine's own process id
    empty,      // one InterceptConf without actions (the extension quiesces)
    bad,        // one InterceptConf naming another process ("!1")
    none,       // nothing at all
};

struct Options {
    std::string base = "/private/tmp";  // folder that receives the session folder
    bool printStartInput = false;       // the start line carries the capability
    Actions actions = Actions::intercept;
    std::optional<std::chrono::milliseconds> closeControlAfter;
    bool stall = false;  // authenticate, then neither send nor read on any connection
    bool allowAnyDestination = false;
    std::size_t maxConnections = Limits::engineConnectionsMax;
    std::optional<std::string> helper;  // the capture helper to run with start as a child
    // Faults for a soak's chosen flows, picked by destination port: once
    // faultAfter bytes of such a flow have gone to its destination, its link
    // is closed (cut) or its reading from the extension rests for pauseFor.
    std::optional<std::uint16_t> cutFlowsTo;
    std::optional<std::uint16_t> pauseFlowsTo;
    std::uint64_t faultAfter = 65'536;
    std::chrono::milliseconds pauseFor{1'000};
    // The flow log: always on standard output, also in this file when given.
    std::optional<std::string> log;
    FlowLogFormat logFormat = FlowLogFormat::json;
    bool help = false;
    bool version = false;
};

struct UsageError {
    std::string message;
};

extern const std::string_view usage;

// The arguments after the program name. Throws UsageError.
Options parseOptions(std::span<const std::string_view> arguments);

}  // namespace kestrova::engine
