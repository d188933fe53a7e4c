#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// kestrova-desktop: the reference desktop app, the parent the capture helper accepts for
// prepare, status and stop, and the parent of the reference engine that runs the helper's start.
// A tool: it shows what it does on its standard streams.
namespace kestrova::desktop {

struct Programs {
    std::filesystem::path helper;  // default: com.kestrovaapp.network-capture beside this program
    std::filesystem::path engine;  // default: kestrova-engine beside this program
};

// What the demo reaches through the capture: a page to fetch with curl and a UDP echo to ask,
// both beyond this machine's own addresses (loopback is never captured). None: a loopback echo.
struct DemoTargets {
    std::optional<std::string> url;  // --fetch URL
    std::optional<std::string> udp;  // --udp HOST:PORT
};

extern const std::string usage;

// The command line after the program name; gives the exit status.
int run(std::span<const std::string_view> arguments);

// The commands, for the programs given.
int demo(const Programs& programs, const DemoTargets& targets = {});
int showOperation(const Programs& programs, const std::string& operation);
int runHelperShared(const Programs& programs, const std::vector<std::string>& arguments);
int runEngineShared(const Programs& programs, const std::vector<std::string>& arguments);

}  // namespace kestrova::desktop
