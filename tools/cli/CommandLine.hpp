#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

// The reference tools read their command lines with CLI11. Each keeps its own usage text, which
// says more than a generated one (CLI11's help flag is switched off), and its own checks of the
// values, which name the option and the accepted range.
namespace kestrova::tools {

// An application with no generated help and no configuration file, named `program`.
inline void plainCommandLine(CLI::App& app) {
    app.set_help_flag();
    app.allow_windows_style_options(false);
}

// Parses `arguments` (those after the program name) into `app`; every mistake CLI11 finds (an
// unknown option or argument, a missing value, an option given more than once that may be given
// only once) throws `Error{message}`.
template <class Error>
void parseCommandLine(CLI::App& app, std::span<const std::string_view> arguments) {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        throw Error{error.what()};
    }
}

}  // namespace kestrova::tools
