#include "tests/support/NetworkLab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Spawn.hpp"
#include "platform/SystemCall.hpp"

namespace kestrova::testing {
namespace {

std::string tool(const char* name) {
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    throw std::runtime_error(std::string("no ") + name);
}

// Runs a tool with fixed arguments and waits for it; it must succeed.
void run(const std::vector<std::string>& command) {
    SpawnRequest request;
    request.program = tool(command.front().c_str());
    request.arguments.assign(command.begin() + 1, command.end());
    request.output = SpawnRequest::Stream::null();
    const pid_t child = spawnProcess(request);
    int status = 0;
    retryOnInterrupt([&] { return ::waitpid(child, &status, 0); });
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("network set-up failed: " + command.front() + " " + command[1]);
}

// Runs `body` on a thread of its own that first joins the namespace `fd` (a network namespace
// is a per-thread property), so that what it makes lives there.
template <typename Body>
void inNamespace(int fd, Body body) {
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            if (::setns(fd, CLONE_NEWNET) != 0)
                throw std::system_error(errno, std::system_category(), "setns");
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace

NetworkLab::NetworkLab() {
    std::exception_ptr failure;
    std::thread maker([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = std::make_exception_ptr(std::runtime_error("unshare: not root?"));
            return;
        }
        destination_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    });
    maker.join();
    if (failure)
        std::rethrow_exception(failure);
    if (!destination_)
        throw std::runtime_error("no destination namespace");
    const std::string far = destinationPath();
    const std::string here = std::to_string(::getpid());
    const std::string nsenter = "--net=" + far;
    // Made on the far side, with its peer sent here: the far namespace has no name to send to.
    run({"nsenter", nsenter, "ip", "link", "add", "kfar", "type", "veth", "peer", "name", "knear",
         "netns", here});
    run({"nsenter", nsenter, "ip", "link", "set", "lo", "up"});
    run({"nsenter", nsenter, "ip", "addr", "add", "10.200.0.2/24", "dev", "kfar"});
    run({"nsenter", nsenter, "ip", "addr", "add", "10.200.0.3/24", "dev", "kfar"});
    run({"nsenter", nsenter, "ip", "-6", "addr", "add", "fd00:200::2/64", "dev", "kfar", "nodad"});
    run({"nsenter", nsenter, "ip", "link", "set", "kfar", "up"});
    run({"ip", "addr", "add", "10.200.0.1/24", "dev", "knear"});
    run({"ip", "-6", "addr", "add", "fd00:200::1/64", "dev", "knear", "nodad"});
    run({"ip", "link", "set", "knear", "up"});
}

NetworkLab::~NetworkLab() {
    // The pair goes with its far end's namespace once nothing holds that any more; the near end
    // is deleted now so that the next lab in this process can use the names again.
    try {
        run({"ip", "link", "del", "knear"});
    } catch (const std::exception&) {
    }
}

std::string NetworkLab::destinationPath() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(destination_.get());
}

UniqueFd NetworkLab::destinationSocket(int family, int type) const {
    UniqueFd socket;
    inNamespace(destination_.get(), [&] {
        socket = UniqueFd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket)
            throw std::system_error(errno, std::system_category(), "socket");
    });
    return socket;
}

}  // namespace kestrova::testing
