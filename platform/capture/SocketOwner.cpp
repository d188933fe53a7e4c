#include "platform/capture/SocketOwner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/capture/KernelAttribution.hpp"

namespace kestrova::capture {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using Clock = std::chrono::steady_clock;

// ---- the socket lookup -------------------------------------------------------------------

// The kernel answers an exact lookup while the request is sent; the time-out only keeps a
// kernel that does not from blocking a flow for ever.
constexpr timeval diagReplyTimeout{1, 0};

// One answer is a single inet_diag_msg with at most a few attributes (none requested); an
// error answer echoes the request. Anything longer is not parsed past this buffer.
constexpr std::size_t diagReplyCap = 8192;

// The tuple reduced to one family: both IPv4 (an IPv4-mapped IPv6 address counts as IPv4, since
// its packets are IPv4 ones), or both IPv6.
struct Endpoints {
    bool v4;
    address local;
    address remote;
};

address unmapped(const address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::optional<Endpoints> endpointsOf(const FlowTuple& tuple) {
    const address local = unmapped(tuple.localAddress);
    const address remote = unmapped(tuple.remoteAddress);
    if (local.is_v4() != remote.is_v4())
        return std::nullopt;
    return Endpoints{local.is_v4(), local, remote};
}

// The endpoints are of the lookup's family already (endpointsOf).
void putAddress(__be32 (&out)[4], const address& a) {
    std::memset(out, 0, sizeof out);
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = a.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

address addressOf(const __be32 (&in)[4], int family) {
    if (family == AF_INET) {
        address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), in, bytes.size());
        return address_v4(bytes);
    }
    address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in, bytes.size());
    return unmapped(address_v6(bytes));
}

// Whether the socket the kernel answered with is the flow's own. The answer describes the
// socket from its own side (source = its own address) whatever the lookup's sense was. A TCP
// lookup falls back to a listener on the local port, and neither a listener nor a socket of
// another peer is the application's.
bool isFlowSocket(const inet_diag_msg& msg, int protocol, const Endpoints& flow,
                  std::uint16_t localPort, std::uint16_t remotePort) {
    if (msg.idiag_family != AF_INET && msg.idiag_family != AF_INET6)
        return false;
    const address src = addressOf(msg.id.idiag_src, msg.idiag_family);
    const address dst = addressOf(msg.id.idiag_dst, msg.idiag_family);
    if (ntohs(msg.id.idiag_sport) != localPort)
        return false;
    const bool connectedToRemote = ntohs(msg.id.idiag_dport) == remotePort && dst == flow.remote;
    if (protocol == IPPROTO_TCP)
        return msg.idiag_state != TCP_LISTEN && src == flow.local && connectedToRemote;
    // An unconnected or wildcard-bound UDP socket is the application's when nothing more
    // specific is: the kernel picked it as the best match for exactly this tuple.
    const bool unconnected = ntohs(msg.id.idiag_dport) == 0 && dst.is_unspecified();
    return (src.is_unspecified() || src == flow.local) && (unconnected || connectedToRemote);
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// Lookups through one NETLINK_SOCK_DIAG socket, each answered before the next is sent.
class DiagSocket {
  public:
    DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ && ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &diagReplyTimeout,
                                sizeof diagReplyTimeout) != 0) {
            fd_.close();
        }
    }

    bool valid() const { return fd_.valid(); }

    // `device` 0 matches every socket not bound to a device; one bound to a device is found
    // only with that device's index.
    std::optional<SocketIdentity> lookup(int protocol, const Endpoints& flow,
                                         std::uint16_t localPort, std::uint16_t remotePort,
                                         unsigned device);

  private:
    UniqueFd fd_;
    std::uint32_t sequence_ = 0;
};

std::optional<SocketIdentity> DiagSocket::lookup(int protocol, const Endpoints& flow,
                                                 std::uint16_t localPort, std::uint16_t remotePort,
                                                 unsigned device) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP: one exact lookup instead of a walk of the whole table.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = ++sequence_;
    request.body.sdiag_family = static_cast<__u8>(flow.v4 ? AF_INET : AF_INET6);
    request.body.sdiag_protocol = static_cast<__u8>(protocol);
    request.body.idiag_states = ~0U;
    request.body.id.idiag_if = device;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // tcp_diag looks a socket up as an arriving packet would (source = the peer) but takes the
    // peer from idiag_dst; udp_diag takes idiag_src as the arriving packet's source. Each is
    // given the application's side in the field it reads as the local one.
    const bool peerFirst = protocol == IPPROTO_UDP;
    request.body.id.idiag_sport = htons(peerFirst ? remotePort : localPort);
    request.body.id.idiag_dport = htons(peerFirst ? localPort : remotePort);
    putAddress(request.body.id.idiag_src, peerFirst ? flow.remote : flow.local);
    putAddress(request.body.id.idiag_dst, peerFirst ? flow.local : flow.remote);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent = retryOnInterrupt([&] {
        return ::sendto(fd_.get(), &request, sizeof request, 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    });
    if (sent != static_cast<ssize_t>(sizeof request))
        return std::nullopt;

    alignas(nlmsghdr) std::array<char, diagReplyCap> buffer;
    // Answers to earlier requests were read in full, so an answer of another number is stray.
    for (int reads = 0; reads < 4; ++reads) {
        const ssize_t received =
            retryOnInterrupt([&] { return ::recv(fd_.get(), buffer.data(), buffer.size(), 0); });
        if (received <= 0)
            return std::nullopt;

        int remaining = static_cast<int>(received);
        for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY)
                return std::nullopt;  // NLMSG_ERROR (ENOENT when nothing matched) or NLMSG_DONE
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;
            inet_diag_msg msg;
            std::memcpy(&msg, NLMSG_DATA(header), sizeof msg);
            if (!isFlowSocket(msg, protocol, flow, localPort, remotePort))
                return std::nullopt;
            const std::uint64_t cookie = static_cast<std::uint64_t>(msg.id.idiag_cookie[0]) |
                                         static_cast<std::uint64_t>(msg.id.idiag_cookie[1]) << 32;
            return SocketIdentity{msg.idiag_inode, msg.idiag_uid, cookie};
        }
    }
    return std::nullopt;
}

// Interfaces tried for a socket bound to a device; a namespace with more is unusual.
constexpr std::size_t maxDevices = 64;

struct InterfaceList {
    void operator()(struct if_nameindex* list) const { ::if_freenameindex(list); }
};

// ---- the holder scan ---------------------------------------------------------------------

constexpr std::size_t direntBufferSize = 16384;

// Reads the names in an open folder in batches; bounded by the records' own lengths.
template <typename Visit>
bool forEachEntry(int folder, Visit&& visit) {
    alignas(dirent64) std::array<char, direntBufferSize> buffer;
    while (true) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::getdents64(folder, buffer.data(), buffer.size()); });
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        std::size_t at = 0;
        while (at + offsetof(dirent64, d_name) < static_cast<std::size_t>(n)) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
            const std::size_t length = entry->d_reclen;
            if (length <= offsetof(dirent64, d_name) || at + length > static_cast<std::size_t>(n))
                return false;
            const char* name = entry->d_name;
            const std::size_t room = length - offsetof(dirent64, d_name);
            if (::memchr(name, '\0', room) == nullptr)
                return false;
            if (!visit(std::string_view(name)))
                return true;
            at += length;
        }
    }
}

std::optional<pid_t> pidOfName(std::string_view name) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// "socket:[INODE]", the link target of a descriptor of that socket.
struct SocketLink {
    explicit SocketLink(std::uint64_t inode) {
        constexpr std::string_view prefix = "socket:[";
        std::memcpy(text.data(), prefix.data(), prefix.size());
        char* end =
            std::to_chars(text.data() + prefix.size(), text.data() + text.size() - 1, inode).ptr;
        *end++ = ']';
        length = static_cast<std::size_t>(end - text.data());
    }
    std::string_view view() const { return {text.data(), length}; }

    std::array<char, 40> text{};
    std::size_t length = 0;
};

enum class Held { yes, no, outOfTime };

// How many of the newest ids are tried before /proc is listed.
constexpr pid_t newestProbed = 32;

// Checking the clock for every descriptor would cost more than reading most links.
constexpr unsigned descriptorsPerClockCheck = 128;

Held holdsSocket(int proc, pid_t pid, const SocketLink& wanted, Clock::time_point deadline) {
    char path[32];
    char* end = std::to_chars(path, path + sizeof path - 4, pid).ptr;
    std::memcpy(end, "/fd", 4);
    const UniqueFd folder(::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return Held::no;
    Held held = Held::no;
    unsigned seen = 0;
    forEachEntry(folder.get(), [&](std::string_view name) {
        if (name.empty() || name.front() == '.')
            return true;
        if (++seen % descriptorsPerClockCheck == 0 && Clock::now() >= deadline) {
            held = Held::outOfTime;
            return false;
        }
        std::array<char, 64> target;
        const ssize_t n = ::readlinkat(folder.get(), name.data(), target.data(), target.size());
        if (n == static_cast<ssize_t>(wanted.length) &&
            std::string_view(target.data(), static_cast<std::size_t>(n)) == wanted.view()) {
            held = Held::yes;
            return false;
        }
        return true;
    });
    return held;
}

struct Examined {
    std::optional<ProcessInfo::PinnedProcess> holder;
    std::uint64_t startTime = 0;
    bool gone = false;  // not the expected instance any more
    bool outOfTime = false;
};

// Whether process `pid` holds the socket. The process is pinned before its descriptors are read
// and must still be running afterwards: then the descriptors read were its own and not those of a
// later process that took its id meanwhile. For a remembered holder (`startTime` given) the
// answer also tells whether that instance is gone.
Examined examine(int proc, pid_t pid, const SocketLink& wanted, Clock::time_point deadline,
                 std::optional<std::uint64_t> startTime) {
    Examined result;
    auto process = ProcessInfo::PinnedProcess::open(pid);
    if (!process) {
        result.gone = true;
        return result;
    }
    const Held held = holdsSocket(proc, pid, wanted, deadline);
    result.outOfTime = held == Held::outOfTime;
    if (held != Held::yes && !startTime)
        return result;
    const auto after = process->stat();
    const bool running = after && !ProcessInfo::hasEnded(after->state);
    if (held == Held::yes && running) {
        // Even a process that took a remembered holder's id is the holder once it holds it.
        result.holder = std::move(*process);
        result.startTime = after->startTime;
        return result;
    }
    result.gone = !running || (startTime && after->startTime != *startTime);
    return result;
}

// The id the kernel gave last (the fifth field of /proc/loadavg), or none.
std::optional<pid_t> lastPid(int proc) {
    const UniqueFd fd(::openat(proc, "loadavg", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::array<char, 128> text;
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), text.data(), text.size()); });
    if (n <= 0 || static_cast<std::size_t>(n) == text.size())
        return std::nullopt;
    std::string_view line(text.data(), static_cast<std::size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
    const std::size_t space = line.rfind(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    return pidOfName(line.substr(space + 1));
}

// The process a thread (or process) id belongs to: the "Tgid:" line of its status.
std::optional<pid_t> threadGroup(int proc, pid_t id) {
    char path[32];
    char* end = std::to_chars(path, path + sizeof path - 8, id).ptr;
    std::memcpy(end, "/status", 8);
    const UniqueFd fd(::openat(proc, path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    // The line comes within the first few hundred bytes.
    std::array<char, 1024> text;
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), text.data(), text.size()); });
    if (n <= 0)
        return std::nullopt;
    const std::string_view status(text.data(), static_cast<std::size_t>(n));
    constexpr std::string_view key = "\nTgid:";
    const std::size_t at = status.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view value = status.substr(at + key.size());
    const std::size_t lineEnd = value.find('\n');
    if (lineEnd == std::string_view::npos)
        return std::nullopt;
    value = value.substr(0, lineEnd);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    return pidOfName(value);
}

// The holder found under a thread's id, as its process. While the thread runs its process's id
// cannot be taken by another (a leader that ends before its threads stays a zombie).
std::optional<ProcessInfo::PinnedProcess> processOfThread(int proc,
                                                          ProcessInfo::PinnedProcess thread) {
    const auto group = threadGroup(proc, thread.pid());
    if (!group)
        return std::nullopt;
    if (*group == thread.pid())
        return thread;
    auto process = ProcessInfo::PinnedProcess::open(*group);
    const auto threadState = thread.stat();
    if (!process || !threadState || ProcessInfo::hasEnded(threadState->state))
        return std::nullopt;
    return process;
}

// Newest first: a flow's process has usually only just started. Ids are handed out in a cycle
// (a busy machine wraps its 32768 ids within minutes), so the newest are those just below the
// last id given, then, past the wrap, those at the top of the range.
std::vector<pid_t> processesNewestFirst(int proc) {
    std::vector<pid_t> pids;
    forEachEntry(proc, [&](std::string_view name) {
        if (const auto pid = pidOfName(name))
            pids.push_back(*pid);
        return true;
    });
    // Read after the listing: every listed process had its id by then.
    const pid_t last = lastPid(proc).value_or(std::numeric_limits<pid_t>::max());
    std::sort(pids.begin(), pids.end(), [last](pid_t a, pid_t b) {
        const bool aWrapped = a > last;
        const bool bWrapped = b > last;
        if (aWrapped != bWrapped)
            return bWrapped;
        return a > b;
    });
    return pids;
}

// The owner of /proc/PID is the process's effective uid: the socket's creator for every process
// that has not changed its ids since.
bool ownedBy(int proc, pid_t pid, std::uint32_t uid) {
    char name[16];
    *std::to_chars(name, name + sizeof name - 1, pid).ptr = '\0';
    struct stat info;
    return ::fstatat(proc, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_uid == uid;
}

}  // namespace

std::optional<SocketIdentity> findSocket(const FlowTuple& tuple) {
    if (tuple.protocol != IPPROTO_TCP && tuple.protocol != IPPROTO_UDP)
        return std::nullopt;
    const auto flow = endpointsOf(tuple);
    if (!flow)
        return std::nullopt;
    // An IPv4 flow comes from an IPv4 socket or from a dual-stack IPv6 socket that sent to an
    // IPv4-mapped address. The IPv4 lookup finds both, for TCP and UDP alike, so mapped addresses
    // are looked up as IPv4 ones: an IPv6 lookup with mapped addresses would find both only for
    // TCP (tcp_diag turns it into the IPv4 one) and miss IPv4 UDP sockets.
    // One per thread for the thread's life: opening a netlink socket costs as much as a lookup.
    thread_local DiagSocket diag;
    if (!diag.valid()) {
        diag = DiagSocket();
        if (!diag.valid())
            return std::nullopt;
    }
    if (auto found = diag.lookup(tuple.protocol, *flow, tuple.localPort, tuple.remotePort, 0))
        return found;
    // A socket bound to a device (SO_BINDTODEVICE) answers only a lookup naming that device.
    const std::unique_ptr<struct if_nameindex, InterfaceList> devices(::if_nameindex());
    if (!devices)
        return std::nullopt;
    for (std::size_t i = 0; i < maxDevices && devices.get()[i].if_index != 0; ++i) {
        if (auto found = diag.lookup(tuple.protocol, *flow, tuple.localPort, tuple.remotePort,
                                     devices.get()[i].if_index)) {
            return found;
        }
    }
    return std::nullopt;
}

SocketOwners::SocketOwners(std::chrono::milliseconds budget) : budget_(budget) {}

std::optional<pid_t> SocketOwners::holder(const SocketIdentity& socket) {
    const auto process = holderProcess(socket);
    if (!process)
        return std::nullopt;
    return process->pid();
}

std::optional<ProcessInfo::PinnedProcess> SocketOwners::holderProcess(
    const SocketIdentity& socket) {
    if (socket.inode == 0)
        return std::nullopt;
    const Clock::time_point deadline = Clock::now() + budget_;
    const UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc)
        return std::nullopt;
    const SocketLink wanted(socket.inode);

    // Recent holders' ids that were looked at and do not hold it need no second look.
    std::vector<pid_t> examinedPids;
    for (const Recent& holder : recentHolders()) {
        Examined examined = examine(proc.get(), holder.pid, wanted, deadline, holder.startTime);
        if (examined.holder) {
            remember(holder.pid, examined.startTime);
            return std::move(examined.holder);
        }
        if (examined.outOfTime)
            return std::nullopt;
        if (examined.gone)
            forget(holder.pid, holder.startTime);
        examinedPids.push_back(holder.pid);
    }

    // The socket's user's processes first; the others (a socket handed over, a creator that
    // changed its ids) only while time is left.
    std::vector<pid_t> others;
    bool outOfTime = false;
    auto scan = [&](pid_t pid) -> std::optional<ProcessInfo::PinnedProcess> {
        Examined examined = examine(proc.get(), pid, wanted, deadline, std::nullopt);
        outOfTime = examined.outOfTime;
        if (examined.holder)
            remember(pid, examined.startTime);
        return std::move(examined.holder);
    };

    // Listing /proc costs more than examining a few processes, and a flow's process has usually
    // only just started: the newest ids are tried by name first.
    if (const auto last = lastPid(proc.get())) {
        for (pid_t pid = *last; pid > 0 && pid > *last - newestProbed; --pid) {
            if (Clock::now() >= deadline)
                return std::nullopt;
            if (std::find(examinedPids.begin(), examinedPids.end(), pid) != examinedPids.end() ||
                !ownedBy(proc.get(), pid, socket.uid)) {
                continue;
            }
            // An id found by name may be a thread's, whose descriptors are its process's.
            Examined examined = examine(proc.get(), pid, wanted, deadline, std::nullopt);
            if (examined.holder) {
                auto process = processOfThread(proc.get(), std::move(*examined.holder));
                if (process) {
                    if (const auto started = process->stat())
                        remember(process->pid(), started->startTime);
                }
                return process;
            }
            if (examined.outOfTime)
                return std::nullopt;
            examinedPids.push_back(pid);
        }
    }
    std::sort(examinedPids.begin(), examinedPids.end());

    for (const pid_t pid : processesNewestFirst(proc.get())) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        if (std::binary_search(examinedPids.begin(), examinedPids.end(), pid))
            continue;
        if (!ownedBy(proc.get(), pid, socket.uid)) {
            others.push_back(pid);
            continue;
        }
        if (auto holder = scan(pid))
            return holder;
        if (outOfTime)
            return std::nullopt;
    }
    for (const pid_t pid : others) {
        if (Clock::now() >= deadline)
            return std::nullopt;
        if (auto holder = scan(pid))
            return holder;
        if (outOfTime)
            return std::nullopt;
    }
    return std::nullopt;
}

std::vector<SocketOwners::Recent> SocketOwners::recentHolders() {
    const std::lock_guard guard(lock_);
    return recent_;
}

void SocketOwners::remember(pid_t pid, std::uint64_t startTime) {
    const std::lock_guard guard(lock_);
    std::erase_if(recent_, [&](const Recent& r) { return r.pid == pid; });
    recent_.insert(recent_.begin(), Recent{pid, startTime});
    if (recent_.size() > recentCapacity)
        recent_.resize(recentCapacity);
}

void SocketOwners::forget(pid_t pid, std::uint64_t startTime) {
    const std::lock_guard guard(lock_);
    std::erase_if(recent_,
                  [&](const Recent& r) { return r.pid == pid && r.startTime == startTime; });
}

SocketAttribution::SocketAttribution(std::chrono::milliseconds budget) : owners_(budget) {}

std::optional<Bytes> SocketAttribution::auditToken(const FlowTuple& tuple,
                                                   const KernelAttribution* kernel) {
    const auto socket = findSocket(tuple);
    if (!socket)
        return std::nullopt;
    return auditToken(*socket, kernel);
}

std::optional<Bytes> SocketAttribution::auditToken(const SocketIdentity& socket,
                                                   const KernelAttribution* kernel) {
    if (kernel) {
        if (const auto token = kernel->auditToken(socket.cookie)) {
            const auto bytes = token->bytes();
            return Bytes(bytes.begin(), bytes.end());
        }
    }
    const auto process = owners_.holderProcess(socket);
    if (!process)
        return std::nullopt;
    // Read through the pinned holder: a holder that has ended meanwhile gives no token rather
    // than that of a process that took its id.
    const auto token = process->auditToken();
    if (!token)
        return std::nullopt;
    const auto bytes = token->bytes();
    return Bytes(bytes.begin(), bytes.end());
}

}  // namespace kestrova::capture
