#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/UniqueFd.hpp"

namespace kestrova {

namespace netext {
class StateFolder;
}

// One process instance: its id and its start time (clock ticks since boot), which together name
// it even after the id has been given to another process.
struct ExtensionProcess {
    pid_t pid = 0;
    std::uint64_t startTime = 0;
    friend bool operator==(const ExtensionProcess&, const ExtensionProcess&) = default;
};

// Launches the executable open at `program` (a descriptor of the very file that was checked,
// never a path looked up again), named `name` as its first argument, with `arguments` and exactly
// the environment `environment` ("NAME=value" entries), as a process of its own: not the caller's
// child (it is forked twice, so whoever adopts it reaps it), leader of a new session, its standard
// streams on /dev/null, with no descriptor of the caller and no blocked or ignored signal.
// `beforeRun` is called once the process exists but before it may run the program, which waits
// for it; when it throws, the process ends without running the program and the exception passes
// on. Returns as soon as the program runs. Throws PreferencesError(connectionFailed) when it
// cannot be launched or the program cannot be executed. Nothing on the way sets no_new_privs: the
// program's file capabilities (those of the installed extension) must take effect.
ExtensionProcess launchDetached(int program, const std::filesystem::path& name,
                                const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment,
                                const std::function<void(const ExtensionProcess&)>& beforeRun);

// The installed extension, open for running it.
struct InstalledExtension {
    UniqueFd file;
    std::filesystem::path path;
};

// The installed copy of the capture extension, opened from root's system folder and checked
// through that descriptor (SystemExtension::openApprovedExtension: root's folders all the way, the
// approved owner, group, mode and capabilities, and a valid signature as the extension of the
// running program's own team). Throws PreferencesError(connectionFailed) when there is none this
// user may run.
InstalledExtension openInstalledExtension();

// Launches `extension` (launchDetached) with `arguments` and a fixed environment of its own:
// nothing of the caller's but the state root's place (`root`), the diagnostics switch and, in a
// sanitizer build, the sanitizers' options. No variable of a caller's choosing, a request to the
// dynamic loader among them, travels into the process that captures.
ExtensionProcess launchExtension(const InstalledExtension& extension,
                                 const std::vector<std::string>& arguments,
                                 const netext::StateFolder& root,
                                 const std::function<void(const ExtensionProcess&)>& beforeRun);

}  // namespace kestrova
