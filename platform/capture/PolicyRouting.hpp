#pragma once

#include <cstdint>

// Policy routing that delivers marked packets locally, so that the capture's transparent
// listener can take them: for IPv4 and IPv6 a rule `fwmark MARK lookup TABLE priority PRIORITY`
// and a route `local default dev lo table TABLE`, set through rtnetlink in the caller's network
// namespace.
namespace kestrova::capture {

struct RoutingSpec {
    std::uint32_t mark;
    std::uint32_t table;
    std::uint32_t priority;
};

// Deletes leftovers first (any rule at that priority pointing to that table, the table's default
// local routes), then adds the routes and the rules of both families. Throws std::system_error
// with the kernel's errno (EPERM without CAP_NET_ADMIN) after undoing what it added. A mark of 0
// (every unmarked packet) and the kernel's reserved tables (0, 252 to 255) are refused with
// EINVAL: a local default route there would take the machine's own traffic.
void installPolicyRouting(const RoutingSpec& spec);

// Removes the rules and routes install adds; what is not there is fine. Never throws.
void removePolicyRouting(const RoutingSpec& spec) noexcept;

// Whether the rule (`fwmark MARK lookup TABLE` at PRIORITY) and the route (`local default dev
// lo` in TABLE) exist, per family. Throws std::system_error when the kernel cannot be asked.
struct RoutingState {
    bool rule4, rule6, route4, route6;
};
RoutingState policyRoutingState(const RoutingSpec& spec);

}  // namespace kestrova::capture
