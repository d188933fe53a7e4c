#include "platform/Spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>
#include <system_error>

extern char** environ;

namespace kestrova {

namespace {

// The file actions and attributes of one spawn, released however it ends.
class SpawnSetup {
  public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // 0, or the error number of the action that cannot be recorded (a descriptor below 0).
    int stream(const SpawnRequest::Stream& stream, int target, int nullMode) {
        using Kind = SpawnRequest::Stream::Kind;
        if (stream.kind == Kind::null)
            return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullMode, 0);
        if (stream.kind == Kind::descriptor)
            return posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
        return 0;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

std::vector<char*> execPointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

pid_t spawnProcess(const SpawnRequest& request) {
    const auto check = [&](int error) {
        if (error != 0) {
            throw std::system_error(error, std::generic_category(),
                                    "cannot run " + request.program.string());
        }
    };
    SpawnSetup setup;
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&setup.attributes, &all));
    check(posix_spawnattr_setsigmask(&setup.attributes, &none));
    check(posix_spawnattr_setflags(&setup.attributes,
                                   POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    check(setup.stream(request.input, STDIN_FILENO, O_RDONLY));
    check(setup.stream(request.output, STDOUT_FILENO, O_WRONLY));
    check(setup.stream(request.error, STDERR_FILENO, O_WRONLY));
    // Not everything a process holds is close-on-exec (Asio opens its sockets without it): the
    // child gets nothing of it either way.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));

    std::vector<std::string> texts{request.program.string()};
    texts.insert(texts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv = execPointers(texts);
    std::vector<std::string> variables = request.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = execPointers(variables);

    pid_t pid = -1;
    check(::posix_spawn(&pid, texts.front().c_str(), &setup.actions, &setup.attributes, argv.data(),
                        request.environment ? envp.data() : environ));
    return pid;
}

}  // namespace kestrova
