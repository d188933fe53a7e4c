#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ProcessInfo.hpp"

namespace kestrova::capture {

// Which process a captured flow belongs to, as the kernel saw it when the flow began.
//
// Record-only eBPF programs on the cgroup2 root (platform/capture/bpf) remember, by socket cookie,
// the process that connected a socket or last sent an addressed datagram from it: its id, its
// credentials and its start time. A flow is then named exactly and at once from the cookie that
// the socket lookup gives (SocketIdentity::cookie): even when the process has exited meanwhile,
// and the one that connected when a socket is shared across a fork.
//
// The same programs give the sockets of excluded processes (the capture engine's) the bypass
// mark, so that their flows never reach the capture, and report the release of watched sockets.
//
// The programs are attached through links that nobody pins: they go when this object goes, and
// with this process when it ends in any way. Thread-safe.
class KernelAttribution {
  public:
    // Loads and attaches the programs. Throws std::system_error where they cannot be:
    // operation_not_permitted without CAP_BPF or CAP_NET_ADMIN, not_supported without a cgroup2
    // hierarchy, and the kernel's refusal (invalid_argument, say) without CAP_PERFMON or on a
    // kernel that lacks what the programs use.
    static std::shared_ptr<KernelAttribution> load();
    ~KernelAttribution();
    KernelAttribution(const KernelAttribution&) = delete;
    KernelAttribution& operator=(const KernelAttribution&) = delete;

    // The audit token of the process that connected the socket with this cookie, or last sent
    // an addressed datagram from it, as it was at that moment; none when no program saw it (a
    // socket connected before the programs were attached, or forgotten since among the
    // flowsRemembered newer ones). Every word comes from what the kernel held then, in the form
    // /proc gives it (ProcessInfo::AuditToken): for a process that still runs unchanged it is
    // the token /proc gives, and a process that has exited keeps it.
    std::optional<ProcessInfo::AuditToken> auditToken(std::uint64_t cookie) const;

    // The processes whose sockets get the bypass mark from their next connect or addressed send
    // on: exactly `pid` (none: nobody). Ids are this process's view of them.
    void exclude(std::optional<pid_t> pid);

    // Reports the release of the socket with this cookie once, to the handler given to
    // onRelease. False when it cannot be watched (too many at once).
    bool watchRelease(std::uint64_t cookie);
    void unwatchRelease(std::uint64_t cookie);
    // From now on calls `released` with the cookie of each watched socket as it is released, on
    // a thread of this object's own that waits for the kernel's word and ends with the object.
    // Once; throws std::system_error when that thread cannot be started. The handler must not
    // own this object: its last owner would end it from that very thread.
    void onRelease(std::function<void(std::uint64_t)> released);

    // Sockets remembered at once, the oldest forgotten first.
    static const std::size_t flowsRemembered;

  private:
    struct Programs;
    explicit KernelAttribution(std::unique_ptr<Programs> programs);

    std::unique_ptr<Programs> programs_;
};

// The cgroup2 hierarchy's mount point as this process's /proc/self/mountinfo shows it (its
// root, when the hierarchy is mounted more than once); none without one.
std::optional<std::string> cgroup2Root();

// A kernel start time (ns since boot, as the kernel's start_boottime) in the clock ticks of
// /proc/PID/stat's start time, for a process looking from `boottimeOffset` ns later (its time
// namespace's boot-time offset).
std::uint64_t startTicks(std::uint64_t startBoottime, std::int64_t boottimeOffset);

}  // namespace kestrova::capture
