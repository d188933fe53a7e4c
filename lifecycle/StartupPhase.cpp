#include "lifecycle/StartupPhase.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/SystemCall.hpp"

namespace kestrova {
namespace {

constexpr std::string_view prefix = "KESTROVA_CAPTURE_PHASE=";

constexpr std::array<std::string_view, 10> texts{
    "helper_authorized",  "helper_locked",      "helper_input",      "preferences_loading",
    "preferences_loaded", "preferences_saving", "preferences_saved", "preferences_reloaded",
    "native_connecting",  "native_connected",
};

// Writes once with SIGPIPE held back for this thread, so a reader that went
// away cannot end the process even where SIGPIPE keeps its default action. A
// SIGPIPE raised by this write is taken out of the pending set again.
void writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &pipe, &previous) != 0)
        return;

    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;

    const ssize_t written = retryOnInterrupt([&] { return ::write(fd, data, size); });

    if (written < 0 && errno == EPIPE && !wasPending) {
        const timespec now{0, 0};
        retryOnInterrupt([&] { return sigtimedwait(&pipe, nullptr, &now); });
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

std::optional<StartupPhase> startupPhase(std::string_view value) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == value)
            return static_cast<StartupPhase>(i);
    }
    return std::nullopt;
}

std::string_view text(StartupPhase phase) {
    return texts[static_cast<std::size_t>(phase)];
}

void emit(StartupPhase phase) {
    const int savedErrno = errno;
    const auto name = text(phase);
    std::array<char, 64> line{};
    std::memcpy(line.data(), prefix.data(), prefix.size());
    std::memcpy(line.data() + prefix.size(), name.data(), name.size());
    line[prefix.size() + name.size()] = '\n';
    writeWithoutSigpipe(STDERR_FILENO, line.data(), prefix.size() + name.size() + 1);
    errno = savedErrno;
}

}  // namespace kestrova
