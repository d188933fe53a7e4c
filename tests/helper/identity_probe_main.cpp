// The helper's caller authentication in a process of its own. The build signs this program as
// the helper; tests copy it and sign the copies as the helper's callers, so that one program
// plays every part of a chain of real, signed processes.
//
//   authenticate OPERATION         prints "authorized PARENT GRANDPARENT" (GRANDPARENT "-" when
//                                  absent) and exits 0, or prints "unauthorized" and exits 1
//   launch PROGRAM ARGS...         prints "launcher PID", runs PROGRAM as its child and exits
//                                  with the child's status (3 when a signal ended it)
//   namespace-init PROGRAM ARGS... runs PROGRAM as the child of process 1 of a new process-id
//                                  namespace, so that its parent id is 1; exits 4 when no such
//                                  namespace can be made
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/Errors.hpp"
#include "helper/Identity.hpp"
#include "lifecycle/HelperOperation.hpp"
#include "platform/SystemCall.hpp"

namespace {

using kestrova::retryOnInterrupt;

void print(const std::string& line) {
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::write(STDOUT_FILENO, rest.data(), rest.size()); });
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

int awaitChild(pid_t child) {
    int status = 0;
    if (retryOnInterrupt([&] { return ::waitpid(child, &status, 0); }) < 0)
        return 3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

// Runs argv[0] with its arguments as a child; the status it ends with.
int run(char** argv) {
    const pid_t child = ::fork();
    if (child < 0)
        return 3;
    if (child == 0) {
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    return awaitChild(child);
}

int authenticate(std::string_view operationText) {
    using namespace kestrova;
    const auto operation = helperOperation(operationText);
    if (!operation)
        return 2;
    try {
        const Identity::Caller caller = Identity::authenticateParent(*operation);
        print("authorized " + std::to_string(caller.parentPID) + " " +
              (caller.grandparentPID ? std::to_string(*caller.grandparentPID) : "-") + "\n");
        return 0;
    } catch (const RequestError& error) {
        if (error != RequestError::unauthorized)
            return 2;
        print("unauthorized\n");
        return 1;
    }
}

int namespaceInit(char** argv) {
    // Without the privilege for a process-id namespace, a user namespace may still grant it.
    if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
        return 4;
    // The first child is process 1 of the namespace; the program runs as its child.
    const pid_t init = ::fork();
    if (init < 0)
        return 3;
    if (init == 0)
        ::_exit(run(argv));
    return awaitChild(init);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "authenticate" && argc == 3)
        return authenticate(argv[2]);
    if (mode == "launch" && argc > 2) {
        print("launcher " + std::to_string(::getpid()) + "\n");
        return run(argv + 2);
    }
    if (mode == "namespace-init" && argc > 2)
        return namespaceInit(argv + 2);
    return 2;
}
