// kestrova-engine: the reference capture engine, a peer for the extension and
// the helper in tests and demonstrations. A tool: it reports on its standard streams.
#include <csignal>
#include <exception>
#include <iostream>
#include <string_view>
#include <vector>

#include "provider/EngineMessages.hpp"
#include "tools/engine/Engine.hpp"
#include "tools/engine/Options.hpp"
#include "tools/version/Version.hpp"

int main(int argc, char** argv) {
    // Nobody reading the engine's output must not end the engine.
    std::signal(SIGPIPE, SIG_IGN);
    kestrova::silenceProtobufLog();

    using namespace kestrova::engine;
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    Options options;
    try {
        options = parseOptions(arguments);
    } catch (const UsageError& error) {
        std::cerr << "kestrova-engine: " << error.message << "\n\n" << usage;
        return 2;
    }
    if (options.help) {
        std::cout << usage;
        return 0;
    }
    if (options.version) {
        std::cout << kestrova::tools::versionText("kestrova-engine");
        return 0;
    }
    try {
        return run(options);
    } catch (const std::exception& error) {
        std::cerr << "kestrova-engine: " << error.what() << '\n';
    } catch (...) {
        // The process's boundary: anything that is not even a std::exception still ends in
        // status 1.
        std::cerr << "kestrova-engine: the session could not be set up\n";
    }
    return 1;
}
