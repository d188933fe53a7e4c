#include "platform/DescriptorLimit.hpp"

#include <sys/resource.h>

namespace kestrova {

void raiseDescriptorLimit(std::optional<std::size_t> wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t target = limit.rlim_max;
    if (wanted && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= *wanted))
        target = static_cast<rlim_t>(*wanted);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        limit.rlim_cur = target;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace kestrova
