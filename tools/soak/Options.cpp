#include "tools/soak/Options.hpp"

#include <cstdint>

#include "tools/common/NumberArgument.hpp"
#include "tools/soak/Constants.hpp"

namespace kestrova::soak {

const std::string_view usage =
    "usage: kestrova-soak [--bin DIR] [--tcp N] [--udp N] [--extra N] [--seconds S]\n"
    "                     [--payload BYTES] [--no-faults] [--sanitizer-logs DIR]\n"
    "\n"
    "Runs the capture system of one build folder under load: the desktop app, the engine,\n"
    "the capture helper and the extension, with flows handed to the running extension over\n"
    "its control socket and echoed by loopback servers. Prints a line per phase and one JSON\n"
    "line with every figure; exits 0 only when nothing failed.\n"
    "\n"
    "options:\n"
    "  --bin DIR             the programs to run (default: the folder of this executable)\n"
    "  --tcp N               TCP flows at once (default 256)\n"
    "  --udp N               UDP flows at once (default 256; tcp + udp at most 512)\n"
    "  --extra N             flows offered beyond the held ones in the limit phase (default 64)\n"
    "  --seconds S           length of the steady phase (default 20)\n"
    "  --payload BYTES       bytes per TCP flow; a UDP flow moves about an eighth (default\n"
    "                        262144)\n"
    "  --no-faults           no injected faults in the steady phase\n"
    "  --sanitizer-logs DIR  the spawned processes write sanitizer reports into DIR; every\n"
    "                        report found there at the end is a failure\n"
    "  --help                show this text\n"
    "  --version             show the build's version and signing anchor\n";

namespace {

constexpr auto number = tools::numberArgument<UsageError>;

}  // namespace

Options parseOptions(std::span<const std::string_view> arguments,
                     const std::filesystem::path& selfFolder) {
    Options options;
    options.bin = selfFolder;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view option = arguments[i];
        const auto value = [&]() -> std::string_view {
            if (i + 1 >= arguments.size())
                throw UsageError{std::string(option) + ": missing value"};
            return arguments[++i];
        };
        if (option == "--help") {
            options.help = true;
        } else if (option == "--version") {
            options.version = true;
        } else if (option == "--bin") {
            options.bin = std::filesystem::path(std::string(value()));
        } else if (option == "--tcp") {
            options.tcp = number(option, value(), 0, flowsMax);
        } else if (option == "--udp") {
            options.udp = number(option, value(), 0, flowsMax);
        } else if (option == "--extra") {
            options.extra = number(option, value(), 0, extraMax);
        } else if (option == "--seconds") {
            options.seconds = static_cast<unsigned>(number(option, value(), 1, secondsMax));
        } else if (option == "--payload") {
            options.payload = number(option, value(), 1, payloadMax);
        } else if (option == "--no-faults") {
            options.faults = false;
        } else if (option == "--sanitizer-logs") {
            // Absolute: the processes that write there run in folders of their own choosing.
            options.sanitizerLogs = std::filesystem::absolute(std::string(value()));
        } else {
            throw UsageError{"unknown option '" + std::string(option) + "'"};
        }
    }
    if (options.tcp + options.udp > flowsMax)
        throw UsageError{"--tcp and --udp: at most " + std::to_string(flowsMax) +
                         " flows together"};
    if (options.tcp + options.udp == 0)
        throw UsageError{"--tcp and --udp: at least one flow"};
    return options;
}

}  // namespace kestrova::soak
