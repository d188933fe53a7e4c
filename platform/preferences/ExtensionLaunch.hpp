#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestrova {

// One process instance: its id and its start time (clock ticks since boot), which together name
// it even after the id has been given to another process.
struct ExtensionProcess {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    friend bool operator==(const ExtensionProcess&, const ExtensionProcess&) = default;
};

// Launches `program` with `arguments` (and the caller's environment) as a process of its own:
// not the caller's child (it is forked twice, so whoever adopts it reaps it), leader of a new
// session, its standard streams on /dev/null, with no descriptor of the caller and no blocked or
// ignored signal. `beforeRun` is called once the process exists but before it may run the
// program, which waits for it; when it throws, the process ends without running the program and
// the exception passes on. Returns as soon as the program runs. Throws
// PreferencesError(connectionFailed) when it cannot be launched or the program cannot be executed.
// Nothing on the way sets no_new_privs: the program's file capabilities (those of the installed
// extension) must take effect.
ExtensionProcess launchDetached(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments,
                                const std::function<void(const ExtensionProcess&)>& beforeRun);

}  // namespace kestrova
