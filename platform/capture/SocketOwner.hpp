#pragma once

#include <sys/types.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Bytes.hpp"
#include "platform/ProcessInfo.hpp"

// Which process a captured flow belongs to. The capture sees only the flow's addresses; the
// kernel's socket table names the application's socket behind them, and /proc names the process
// that holds that socket.
namespace kestrova::capture {

struct FlowTuple {
    int protocol;                           // IPPROTO_TCP or IPPROTO_UDP
    boost::asio::ip::address localAddress;  // the application socket's own address
    std::uint16_t localPort;
    boost::asio::ip::address remoteAddress;  // where the application sent to
    std::uint16_t remotePort;
};

struct SocketIdentity {
    std::uint64_t inode;  // 0 once no process holds the socket (a TCP socket in TIME-WAIT, say)
    std::uint32_t uid;
    std::uint64_t cookie;
};

// The application's socket for the flow in this network namespace, found by an exact socket
// lookup. A TCP listener or a UDP socket connected elsewhere that merely shares the local port
// is not the flow's socket and gives none. An IPv6 socket talking to an IPv4-mapped address is
// found whether the tuple holds plain IPv4 or IPv4-mapped addresses, and a socket bound to a
// device is found too. None when not found, when the tuple mixes the two families, or on any
// failure of the lookup itself.
std::optional<SocketIdentity> findSocket(const FlowTuple& tuple);

// Finds the process holding a socket inode. Candidates are the processes that recently held a
// captured socket (each checked to be the instance remembered, so a recycled id is never taken for
// it), then every process of the socket's user, newest first (ids are handed out in a cycle, so
// "newest" counts back from the last id given, and the newest few are tried by name before /proc
// is listed), then every other process (a socket may have been handed over, or its creator may
// have changed its ids), until the time budget is spent. Safe from several threads at once: scans
// run unlocked side by side, only the short list of recent holders is shared.
class SocketOwners {
  public:
    static constexpr std::size_t recentCapacity = 16;

    explicit SocketOwners(std::chrono::milliseconds budget = std::chrono::milliseconds(100));

    std::optional<pid_t> holder(const SocketIdentity& socket);

    // The holder pinned, so that what is read from it afterwards (its audit token) belongs to
    // the very instance that held the socket, even if its id is recycled meanwhile.
    std::optional<ProcessInfo::PinnedProcess> holderProcess(const SocketIdentity& socket);

  private:
    struct Recent {
        pid_t pid;
        std::uint64_t startTime;
    };

    std::vector<Recent> recentHolders();
    void remember(pid_t pid, std::uint64_t startTime);
    void forget(pid_t pid, std::uint64_t startTime);

    const std::chrono::milliseconds budget_;
    std::mutex lock_;
    std::vector<Recent> recent_;  // most recent first, at most recentCapacity
};

class KernelAttribution;

// Both together: the audit token of the process behind the flow's application socket.
class SocketAttribution {
  public:
    explicit SocketAttribution(std::chrono::milliseconds budget = std::chrono::milliseconds(100));

    // The 32-byte token, or none: no such socket, or none of the ways below names its process.
    // With `kernel`, the process that connected the socket (or last sent an addressed datagram
    // from it) as the kernel recorded it by the socket's cookie; for a socket it has no record
    // of, and without `kernel`, the process that holds it now, from /proc: none when nobody
    // holds it any more (inode 0) or no holder is found within the budget.
    std::optional<Bytes> auditToken(const FlowTuple& tuple,
                                    const KernelAttribution* kernel = nullptr);
    // The same for a socket already found.
    std::optional<Bytes> auditToken(const SocketIdentity& socket,
                                    const KernelAttribution* kernel = nullptr);

  private:
    SocketOwners owners_;
};

}  // namespace kestrova::capture
