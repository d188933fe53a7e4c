#include "lifecycle/StandardStreams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova {

void openClosedStandardStreams() noexcept {
    const int savedErrno = errno;
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (::fcntl(stream, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is `stream` itself, since every lower one is open by now. Not
        // close-on-exec: it is a standard stream, which children are meant to have.
        const int null = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != stream) {
            // Some other thread opened a descriptor in between; this process has none yet.
            ::dup2(null, stream);
            ::close(null);
        }
    }
    errno = savedErrno;
}

}  // namespace kestrova
