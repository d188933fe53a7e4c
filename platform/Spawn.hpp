#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// A child process as the tools start one: it starts with the default action for every signal and
// none blocked, and inherits no descriptor but its three standard streams.
struct SpawnRequest {
    // The child's standard input, output or error: this process's own, /dev/null, or a descriptor
    // of this process (duplicated onto the stream).
    struct Stream {
        enum class Kind { inherited, null, descriptor };
        Kind kind = Kind::inherited;
        int fd = -1;

        static Stream inherited() { return {}; }
        static Stream null() { return {Kind::null, -1}; }
        static Stream from(int fd) { return {Kind::descriptor, fd}; }
    };

    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program's name, which is the first
    // "NAME=value" entries; none: this process's environment.
    std::optional<std::vector<std::string>> environment;
    Stream input;
    Stream output;
    Stream error;
};

// Starts the child and gives its process id. Throws std::system_error ("cannot run PROGRAM") when
// it cannot be started.
pid_t spawnProcess(const SpawnRequest& request);

// The NULL-terminated array of pointers into `texts` that exec takes as its argv or envp; valid
// while `texts` is unchanged.
std::vector<char*> execPointers(std::vector<std::string>& texts);

}  // namespace kestrova
