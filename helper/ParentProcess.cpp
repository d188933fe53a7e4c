#include "helper/ParentProcess.hpp"

#include "platform/ProcessInfo.hpp"

extern "C" std::int32_t kestrova_parent_pid(std::int32_t pid) {
    if (pid < 2)
        return -1;
    const auto parent = kestrova::ProcessInfo::parentPid(pid);
    if (!parent || *parent < 2)
        return -1;
    return *parent;
}
