#include "tools/desktop/Options.hpp"

#include <algorithm>

#include "tools/cli/CommandLine.hpp"

namespace kestrova::desktop {

namespace {

// CLI11 names the option a value is missing for before a colon.
std::string optionOf(const CLI::ParseError& error) {
    const std::string what = error.what();
    const auto colon = what.find(':');
    return colon == std::string::npos ? what : what.substr(0, colon);
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> arguments) {
    CommandLine line;
    CLI::App app{"", "kestrova-desktop"};
    tools::plainCommandLine(app);
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.allow_extras();
    app.add_flag("-h,--help", line.help);
    app.add_flag("--version", line.version);
    app.add_option("--helper", line.helper);
    app.add_option("--engine", line.engine);
    // The demo is a command that looks like an option; its own options follow it.
    bool demo = false;
    app.add_flag("--demo", demo);
    app.add_option("--fetch", line.targets.url);
    app.add_option("--udp", line.targets.udp);

    std::vector<CLI::App*> operations;
    for (const char* name : {"prepare", "status", "stop"}) {
        auto* operation = app.add_subcommand(name);
        operation->allow_extras();
        operations.push_back(operation);
    }
    // Everything after these is the helper's or the engine's, options included.
    std::vector<CLI::App*> runners;
    for (const char* name : {"run-helper", "run-engine"}) {
        auto* runner = app.add_subcommand(name);
        runner->prefix_command();
        runners.push_back(runner);
    }
    app.require_subcommand(0, 1);

    try {
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& error) {
        if (line.help || line.version)
            return line;
        throw UsageError{optionOf(error) + ": missing value"};
    } catch (const CLI::ParseError& error) {
        if (line.help || line.version)
            return line;
        throw UsageError{error.what()};
    }
    if (line.help || line.version)
        return line;

    const auto extras = app.remaining();
    const auto chosen = app.get_subcommands();
    if (demo) {
        if (!extras.empty())
            throw UsageError{"unknown option of --demo '" + extras.front() + "'"};
        if (!chosen.empty())
            throw UsageError{"unknown option of --demo '" + chosen.front()->get_name() + "'"};
        line.command = "--demo";
        return line;
    }
    if (!extras.empty()) {
        const std::string& first = extras.front();
        throw UsageError{first.starts_with("-") ? "unknown option '" + first + "'"
                                                : "unknown command '" + first + "'"};
    }
    if (line.targets.url || line.targets.udp)
        throw UsageError{std::string(line.targets.url ? "--fetch" : "--udp") +
                         " belongs to --demo"};
    if (chosen.empty())
        throw UsageError{"no command given"};
    CLI::App* const command = chosen.front();
    line.command = command->get_name();
    line.rest = command->remaining();
    if (!line.rest.empty() &&
        std::find(operations.begin(), operations.end(), command) != operations.end()) {
        throw UsageError{line.command + " takes no arguments, got '" + line.rest.front() + "'"};
    }
    return line;
}

}  // namespace kestrova::desktop
