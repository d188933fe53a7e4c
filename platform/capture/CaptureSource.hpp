#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "platform/extension/NetworkSettings.hpp"
#include "platform/flow/Flow.hpp"

namespace kestrova::capture {

class CaptureTable;
class CapturedUDPFlow;
class KernelAttribution;
class SocketAttribution;
struct Listeners;
struct FlowTuple;
struct SocketIdentity;

// The machine's own flows, offered to a provider: what the platform does for a transparent
// proxy once it has applied its network settings.
//
// apply() installs the capture for the settings' rules in this process's network namespace:
// policy routing for the capture mark, transparent TCP and UDP listeners on 127.0.0.1 and ::1,
// and the owner table whose rules mark the included flows and hand them to the listeners. Each
// new flow is attributed to the process that holds its socket and offered as a socket-backed
// flow; one the provider leaves (or that cannot be offered: no process found, no room) is carried
// to its destination directly. stop(), or the end of the process, ends the capture: the kernel
// deletes the owner table with its netlink socket, so traffic flows as before even after a crash.
//
// How flows are attributed is chosen once, when the capture is first installed: by the kernel
// (KernelAttribution: the process that connected, recorded at connect time; the excluded
// processes' sockets bypass the capture in the kernel; a UDP flow ends when its application's
// socket is released) wherever its programs can be loaded, and otherwise from /proc (the
// process that holds the socket when the flow is seen; a UDP flow ends when its socket is no
// longer found, or after udpIdleLimit without a datagram either way).
class CaptureSource : public std::enable_shared_from_this<CaptureSource> {
  public:
    using Offer = std::function<bool(std::shared_ptr<AppProxyFlow>)>;

    // Flows carried directly at once, beyond which a new one is reset.
    static constexpr std::size_t directFlowsMax = 4096;
    // Application UDP sockets followed at once, beyond which new ones' datagrams are dropped.
    static constexpr std::size_t udpFlowsMax = 4096;
    // Without the kernel's word on a socket's release, a UDP flow with no datagram either way
    // for this long ends.
    static constexpr std::chrono::seconds udpIdleLimit{120};

    enum class AttributionMode {
        kernel,  // eBPF records by socket cookie, /proc for a socket they never saw
        procfs,  // /proc only: the programs could not be loaded
    };

    static std::shared_ptr<CaptureSource> create(boost::asio::any_io_executor executor,
                                                 Offer offer);
    ~CaptureSource();
    CaptureSource(const CaptureSource&) = delete;
    CaptureSource& operator=(const CaptureSource&) = delete;

    // Captures what `settings` include (none: stops capturing). A second call replaces the rules
    // atomically. Throws std::system_error and leaves nothing behind when the capture cannot be
    // installed (operation_not_permitted without the capabilities, or while another process
    // captures in this network namespace).
    void apply(const std::optional<TransparentProxyNetworkSettings>& settings);

    // Ends the capture: the table, the routing and the listeners go. Flows already offered or
    // carried go on until they end. Idempotent, any thread.
    void stop() noexcept;

    bool capturing() const;

    // How flows are attributed; none until the capture is first installed.
    std::optional<AttributionMode> attributionMode() const;

    // The process whose sockets never reach the capture from now on (none: every process's
    // do): the capture engine, whose own connections would otherwise be captured only to be
    // declined and carried directly. Takes effect in the kernel, where the mode is kernel; the
    // provider declines such flows either way. Any thread, before or after apply().
    void exclude(std::optional<pid_t> pid);

  private:
    CaptureSource(boost::asio::any_io_executor executor, Offer offer);

    struct Running;
    void acceptTCP(int listener);
    void receiveUDP(int listener);
    void offerTCP(int fd);
    void offerUDP(std::shared_ptr<CapturedUDPFlow> flow, const FlowTuple& tuple,
                  const std::optional<SocketIdentity>& socket);
    void watchRelease(const std::shared_ptr<KernelAttribution>& kernel,
                      const std::shared_ptr<CapturedUDPFlow>& flow, std::uint64_t cookie);
    void stopWatching(std::uint64_t cookie);
    bool enterDirect();
    void leaveDirect();
    void chooseAttribution();
    std::shared_ptr<KernelAttribution> kernel() const;

    const boost::asio::any_io_executor executor_;
    const Offer offer_;
    const std::shared_ptr<SocketAttribution> attribution_;
    struct ReleaseWatch;
    const std::shared_ptr<ReleaseWatch> releases_;

    mutable std::mutex mutex_;  // guards everything below
    std::unique_ptr<Running> running_;
    std::size_t direct_ = 0;
    std::optional<AttributionMode> mode_;
    std::shared_ptr<KernelAttribution> kernel_;
    std::optional<pid_t> excluded_;
};

}  // namespace kestrova::capture
