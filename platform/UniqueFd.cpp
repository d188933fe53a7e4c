#include "platform/UniqueFd.hpp"

#include <unistd.h>

namespace kestrova {

void UniqueFd::close() {
    // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

}  // namespace kestrova
