#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/desktop/Desktop.hpp"

// The command line of kestrova-desktop (read with CLI11): the options before the command, the
// command, and what follows it, which run-helper and run-engine pass on as they are.
namespace kestrova::desktop {

struct CommandLine {
    bool help = false;
    bool version = false;
    std::optional<std::string> helper;  // --helper PATH
    std::optional<std::string> engine;  // --engine PATH
    std::string command;                // prepare, status, stop, run-helper, run-engine, --demo
    std::vector<std::string> rest;      // what run-helper and run-engine pass on
    DemoTargets targets;                // --demo's --fetch and --udp
};

struct UsageError {
    std::string message;
};

// The arguments after the program name. Throws UsageError; with --help or --version nothing else
// is checked.
CommandLine parseCommandLine(std::span<const std::string_view> arguments);

}  // namespace kestrova::desktop
