#pragma once

#include <linux/capability.h>

#include <array>

// The capabilities of the capture extension. The installed extension carries the capture set as
// file capabilities, so that a member of the capture group who runs it gains exactly those; a
// root-run extension holds everything and gives up what it does not use.
namespace kestrova {

// What capture uses: nftables rules, policy routes and eBPF attachment (NET_ADMIN), transparent
// sockets and socket marks (NET_RAW), UDP replies from ports below 1024 (NET_BIND_SERVICE), and
// for the kernel programs that name each flow's process and exclude the engine: loading them
// (BPF) and reading the connecting task's ids and start time from them (PERFMON). Without the
// last two the capture still works, attributing from /proc.
inline constexpr std::array<int, 5> captureCapabilities{CAP_NET_ADMIN, CAP_NET_RAW,
                                                        CAP_NET_BIND_SERVICE, CAP_BPF, CAP_PERFMON};
// What a root-run extension keeps besides, to name other users' processes from /proc.
inline constexpr std::array<int, 2> attributionCapabilities{CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH};

// Leaves this thread with exactly the capture capabilities it holds, plus the attribution
// capabilities it holds, permitted and effective; nothing inheritable and nothing ambient. When
// the process may change its bounding set (root), everything else leaves that set too and a
// program it runs as root gains nothing by being root, so that no child starts with more than a
// child of an ordinary user. Capabilities belong to threads: call it before any thread exists.
// Throws std::system_error when the capabilities cannot be read or set.
void keepOnlyCaptureCapabilities();

}  // namespace kestrova
