// kestrova-soak: the capture system of one build folder under load (tools/soak/Soak.hpp).
#include <sys/prctl.h>

#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/DescriptorLimit.hpp"
#include "tools/soak/Options.hpp"
#include "tools/soak/Soak.hpp"
#include "tools/version/Version.hpp"

namespace {

std::filesystem::path selfFolder() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrova::soak;
    // A flow whose peer is gone must fail its write, not end the soak.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    try {
        const std::vector<std::string_view> arguments(argv + 1, argv + argc);
        options = parseOptions(arguments, selfFolder());
    } catch (const UsageError& error) {
        std::cerr << "kestrova-soak: " << error.message << "\n\n" << usage;
        return 2;
    }
    if (options.version) {
        std::cout << kestrova::tools::versionText("kestrova-soak");
        return 0;
    }
    if (options.help) {
        std::cout << usage;
        return 0;
    }
    // Every flow's application end and its echo connection are descriptors of the soak.
    kestrova::raiseDescriptorLimit();
    // What the session leaves when run-engine itself is gone comes to the soak, which reaps it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    int status = 1;
    try {
        boost::asio::io_context io;
        const auto interrupted = [&](int code) {
            status = code;
            io.stop();
        };
        boost::asio::co_spawn(io, runSoak(io, options, interrupted),
                              [&](std::exception_ptr error, int code) {
                                  if (error) {
                                      try {
                                          std::rethrow_exception(error);
                                      } catch (const std::exception& what) {
                                          std::cerr << "kestrova-soak: " << what.what() << '\n';
                                      }
                                      code = 1;
                                  }
                                  status = code;
                                  io.stop();
                              });
        io.run();
    } catch (const std::exception& error) {
        std::cerr << "kestrova-soak: " << error.what() << '\n';
        status = 1;
    }
    return status;
}
