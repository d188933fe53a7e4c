// kestrova-desktop: the reference desktop app (tools/desktop/Desktop.hpp).
#include <csignal>
#include <string_view>
#include <vector>

#include "tools/desktop/Desktop.hpp"

int main(int argc, char** argv) {
    // A child that stops reading must not end the app while it still has children to reap.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    return kestrova::desktop::run(arguments);
}
