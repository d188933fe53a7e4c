#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova {

// The child's standard input, output or error: this process's own, /dev/null, a descriptor
// of this process (duplicated onto the stream), or a new pipe whose other end the
// ChildProcess that starts it keeps.
struct SpawnStream {
    enum class Kind { inherited, null, descriptor, pipe };
    Kind kind = Kind::inherited;
    int fd = -1;

    static SpawnStream inherited() { return {}; }
    static SpawnStream null() { return {Kind::null, -1}; }
    static SpawnStream from(int fd) { return {Kind::descriptor, fd}; }
    static SpawnStream pipe() { return {Kind::pipe, -1}; }
};

// A child process as the system starts one: it starts with the default action for every signal
// and none blocked, and inherits no descriptor but its three standard streams.
struct SpawnRequest {
    using Stream = SpawnStream;

    SpawnRequest() = default;
    SpawnRequest(std::filesystem::path program, std::vector<std::string> arguments,
                 std::optional<std::vector<std::string>> environment = std::nullopt,
                 Stream input = {}, Stream output = {}, Stream error = {})
        : program(std::move(program)),
          arguments(std::move(arguments)),
          environment(std::move(environment)),
          input(input),
          output(output),
          error(error) {}

    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program's name, which is the first
    // "NAME=value" entries; none: this process's environment.
    std::optional<std::vector<std::string>> environment;
    Stream input;
    Stream output;
    Stream error;
    // The folder the child starts in; none: this process's.
    std::optional<std::filesystem::path> workingFolder;
    // An open descriptor of the file to execute in place of the file at `program`, which is then
    // only the child's argv[0]: exactly the file that was opened runs, whatever is put at its path
    // meanwhile (execveat with AT_EMPTY_PATH). -1: `program` is executed.
    int executable = -1;
};

// Starts the child and gives its process id; the caller reaps it. Throws std::system_error
// ("cannot run PROGRAM", with the error number of the failed step: ENOENT for a program that does
// not exist) when it cannot be started, EINVAL for a piped stream, which only ChildProcess makes.
pid_t spawnProcess(const SpawnRequest& request);

// The NULL-terminated array of pointers into `texts` that exec takes as its argv or envp; valid
// while `texts` is unchanged.
std::vector<char*> execPointers(std::vector<std::string>& texts);

}  // namespace kestrova
