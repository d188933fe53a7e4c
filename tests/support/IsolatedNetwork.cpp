#include "tests/support/IsolatedNetwork.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/UniqueFd.hpp"

namespace kestrova::testing {
namespace {

bool isolated = false;

bool loopbackUp() {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0)
        return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

}  // namespace

bool isolateNetwork() {
    if (::geteuid() != 0)
        return false;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    // Nothing this process mounts reaches the machine's own mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    isolated = loopbackUp();
    return isolated;
}

bool networkIsolated() {
    return isolated;
}

}  // namespace kestrova::testing
