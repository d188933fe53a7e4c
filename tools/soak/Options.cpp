#include "tools/soak/Options.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "tools/cli/CommandLine.hpp"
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
    CLI::App app{"", "kestrova-soak"};
    tools::plainCommandLine(app);
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    std::optional<std::string> bin, tcp, udp, extra, seconds, payload, sanitizerLogs;
    bool noFaults = false;
    app.add_flag("--help", options.help);
    app.add_flag("--version", options.version);
    app.add_option("--bin", bin);
    app.add_option("--tcp", tcp);
    app.add_option("--udp", udp);
    app.add_option("--extra", extra);
    app.add_option("--seconds", seconds);
    app.add_option("--payload", payload);
    app.add_flag("--no-faults", noFaults);
    app.add_option("--sanitizer-logs", sanitizerLogs);
    tools::parseCommandLine<UsageError>(app, arguments);

    if (bin)
        options.bin = std::filesystem::path(*bin);
    if (tcp)
        options.tcp = number("--tcp", *tcp, 0, flowsMax);
    if (udp)
        options.udp = number("--udp", *udp, 0, flowsMax);
    if (extra)
        options.extra = number("--extra", *extra, 0, extraMax);
    if (seconds)
        options.seconds = static_cast<unsigned>(number("--seconds", *seconds, 1, secondsMax));
    if (payload)
        options.payload = number("--payload", *payload, 1, payloadMax);
    options.faults = !noFaults;
    // Absolute: the processes that write there run in folders of their own choosing.
    if (sanitizerLogs)
        options.sanitizerLogs = std::filesystem::absolute(*sanitizerLogs);
    if (options.tcp + options.udp > flowsMax)
        throw UsageError{"--tcp and --udp: at most " + std::to_string(flowsMax) +
                         " flows together"};
    if (options.tcp + options.udp == 0)
        throw UsageError{"--tcp and --udp: at least one flow"};
    return options;
}

}  // namespace kestrova::soak
