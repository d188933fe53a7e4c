// A stand-in for a process that drives a running extension through its control socket, built
// unsigned and signed by the team under an identifier of its own, so that tests can see which
// senders the extension serves.
//
//   stop SOCKET PID          sends a stop request; exit 0 once the extension has closed the
//                            connection
//   message SOCKET PID TEXT  sends TEXT as an app message; prints the reply, or "none"
//   flow SOCKET PID          hands a TCP flow to port 9 (the test extension answers it with the
//                            process id its source names); prints what came back on the
//                            application's end, or "refused" when no verdict came
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/UniqueFd.hpp"
#include "platform/netext/ControlChannel.hpp"
#include "platform/netext/FlowHandoff.hpp"

namespace {

using namespace kestrova;
namespace ControlChannel = netext::ControlChannel;

std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 30'000) != 1)
            return text + "<no end>";
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 2;
    const std::string_view operation = argv[1];
    const std::string socket = argv[2];
    const std::string_view pidText = argv[3];
    pid_t pid = 0;
    if (std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid).ec != std::errc{})
        return 2;
    if (operation == "flow" && argc == 4) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return 1;
        UniqueFd application(ends[0]);
        UniqueFd handed(ends[1]);
        const auto handoff = netext::FlowHandoff::handOff(
            socket, pid, handed.get(),
            {netext::FlowHandoff::Transport::tcp, {"127.0.0.1", "9"}, {}},
            std::chrono::seconds(30));
        handed.close();
        std::printf("%s\n", handoff ? readToEnd(application.get()).c_str() : "refused");
        return 0;
    }
    const auto request =
        operation == "stop" && argc == 4
            ? ControlChannel::encodeRequest(ControlChannel::RequestKind::stop)
        : operation == "message" && argc == 5
            ? ControlChannel::encodeRequest(
                  ControlChannel::RequestKind::appMessage,
                  ByteView(reinterpret_cast<const std::uint8_t*>(argv[4]), std::strlen(argv[4])))
            : std::nullopt;
    if (!request)
        return 2;
    const UniqueFd control = ControlChannel::connectToExtension(socket, pid);
    if (!control)
        return 1;
    pollfd writable{control.get(), POLLOUT, 0};
    if (::poll(&writable, 1, 30'000) != 1 ||
        ::send(control.get(), request->data(), request->size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request->size())) {
        return 1;
    }
    const std::string reply = readToEnd(control.get());
    if (operation == "message") {
        // The reply frame: present flag, four length bytes, the payload.
        std::printf("%s\n", reply.size() > 5 && reply[0] == 1 ? reply.substr(5).c_str() : "none");
    }
    return 0;
}
