#include "provider/CaptureProcess.hpp"

#include <span>

#include "platform/ProcessInfo.hpp"
#include "provider/Limits.hpp"

namespace {

constexpr std::size_t minCapacity = 2;
constexpr std::size_t maxCapacity = kestrova::Limits::processPathMax;

}  // namespace

extern "C" int kestrova_capture_process(const std::uint8_t* token, std::size_t length,
                                        std::int32_t* pid, char* buffer, std::size_t capacity) {
    using kestrova::ProcessInfo::AuditToken;
    if (token == nullptr || length != AuditToken::size || pid == nullptr || buffer == nullptr ||
        capacity < minCapacity || capacity > maxCapacity) {
        return -1;
    }
    const AuditToken audit = AuditToken::fromBytes(
        std::span<const std::uint8_t, AuditToken::size>(token, AuditToken::size));
    if (kestrova::ProcessInfo::auditTokenToPid(audit) <= 0)
        return -1;

    // The id alone could name a later process that took over the id of an
    // ended one; the token is only good while its own instance runs, and the
    // path is read through that instance so it cannot be another's.
    const auto process = kestrova::ProcessInfo::processOfToken(audit);
    if (!process)
        return -1;
    buffer[0] = '\0';
    if (process->path(buffer, capacity) < 1)
        buffer[0] = '\0';
    *pid = static_cast<std::int32_t>(process->pid());
    buffer[capacity - 1] = '\0';
    return 0;
}
