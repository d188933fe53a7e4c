// A signed stand-in for a peer program: built in several copies, each signed under another
// identifier, so that tests can check real running processes.
//
//   (no arguments)          runs until its standard input closes or it is killed
//   announce                the same, once it has written "ready\n" on its standard output
//   own-identity EXPECTED   prints the team of its own signature; exit 1 when that fails
//   verify-engine PID       exit 0 when PID passes the extension's engine check, else 1
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "base/Errors.hpp"
#include "ipc/CodeSigning.hpp"
#include "platform/SystemCall.hpp"
#include "provider/EngineIdentity.hpp"

int main(int argc, char** argv) {
    using namespace kestrova;
    if (argc == 3 && std::string_view(argv[1]) == "own-identity") {
        try {
            std::string team = CodeSigning::ownSigningIdentity(argv[2]);
            std::printf("%s\n", team.c_str());
            return 0;
        } catch (const CodeSigning::Failure&) {
            return 1;
        }
    }
    if (argc == 3 && std::string_view(argv[1]) == "verify-engine") {
        std::string_view text(argv[2]);
        std::int32_t pid = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (error != std::errc{} || end != text.data() + text.size())
            return 2;
        try {
            EngineIdentity::verify(pid);
            return 0;
        } catch (const IPCError&) {
            return 1;
        }
    }
    if (argc == 2 && std::string_view(argv[1]) == "announce") {
        constexpr std::string_view ready = "ready\n";
        if (::write(STDOUT_FILENO, ready.data(), ready.size()) !=
            static_cast<ssize_t>(ready.size()))
            return 1;
    } else if (argc != 1) {
        return 2;
    }
    char buffer[256];
    for (;;) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); });
        if (n <= 0)
            return 0;
    }
}
