#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/StartParameters.hpp"
#include "ipc/IPCConnection.hpp"
#include "platform/flow/Endpoint.hpp"
#include "platform/flow/Flow.hpp"
#include "provider/EngineMessages.hpp"
#include "provider/FlowProcess.hpp"

namespace kestrova {

// One admitted flow and its own connection to the capture engine.
//
// The start sequence opens the flow, describes it to the engine in one NewFlow
// frame and then forwards: a TCP flow's bytes raw in both directions, a UDP
// flow's datagrams one UdpPacket frame each. Each direction keeps one
// operation in flight. The end of either side's stream reaches the other side
// once every byte before it has: the application's end shuts down the sending
// direction of the flow connection, the engine's closes the flow's write side.
// A TCP session whose two directions have both ended closes cleanly. Every
// failure ends the session silently through close(), and the application sees
// its flow fail; the error itself goes nowhere. The creator learns of the end
// only through onClose.
//
// Thread-safe. The tasks the session starts hold references to it, so it
// lives until the last of them has ended; close() makes them all end.
class FlowSession : public std::enable_shared_from_this<FlowSession> {
  public:
    using Executor = boost::asio::any_io_executor;

    // Creates the flow connection for the engine's socket path; no I/O, no
    // task. Every task of the session, and every completion of its
    // connection, runs on one strand of `executor` (the extension's pool):
    // the flow's own when it has one. `onClose` runs
    // exactly once, as the last step of the teardown, on whichever thread
    // closes the session; it must not throw.
    static std::shared_ptr<FlowSession> create(Executor executor,
                                               std::shared_ptr<AppProxyFlow> flow,
                                               std::string socket, std::function<void()> onClose);

    // Launches the start sequence (run) as an independent task and returns
    // at once.
    void start(FlowProcess process, StartParameters parameters);

    // The start sequence: open the flow, build its description, connect and
    // authenticate with role flow, send the NewFlow frame, forward. A session
    // closed before it began leaves the flow unopened; one found closed after
    // the description or after the connect stops without sending anything; any
    // failure closes it. Never throws.
    static boost::asio::awaitable<void> run(std::shared_ptr<FlowSession> session,
                                            FlowProcess process, StartParameters parameters);

    // Starts the outbound task, then the inbound task, and returns at once.
    // Called once, after the NewFlow frame was sent.
    void forward();

    // The teardown: the first call closes the connection, then the flow, then
    // runs onClose. The flow's read and write sides close without an error
    // when both directions had ended (the application sees its flow end);
    // every other teardown closes it with closeWithError() (the application
    // sees its flow fail). Later calls return at once. Any thread, any time.
    void close() noexcept;

    // The teardown of a session whose flow goes back to the system: as close(),
    // but the flow is never touched, also not by a start sequence launched
    // later. For a session that was never started.
    void drop() noexcept;

    bool isClosed() const;

    // The flow's description for the engine: a TCP flow by its remote host
    // endpoint, a UDP flow by its local host endpoint, each with the source
    // process (pid always, the path when known). Anything else, or an
    // endpoint address() refuses, throws IPCError::invalidFrame.
    static ZuzovidevIpc_NewFlow handshake(const AppProxyFlow& flow, const FlowProcess& process);

    // The endpoint as the engine names it. The port must be decimal digits
    // only, at most 65535; the host name at most Limits::hostNameMax bytes.
    // Otherwise throws IPCError::invalidFrame.
    static ZuzovidevIpc_Address address(const HostEndpoint& endpoint);

    ~FlowSession();
    FlowSession(const FlowSession&) = delete;
    FlowSession& operator=(const FlowSession&) = delete;

  private:
    FlowSession(Executor executor, std::shared_ptr<AppProxyFlow> flow, std::string socket,
                std::function<void()> onClose);

    static boost::asio::awaitable<void> outboundTCP(std::shared_ptr<FlowSession> self);
    static boost::asio::awaitable<void> inboundTCP(std::shared_ptr<FlowSession> self);
    static boost::asio::awaitable<void> outboundUDP(std::shared_ptr<FlowSession> self);
    static boost::asio::awaitable<void> inboundUDP(std::shared_ptr<FlowSession> self);

    // One direction has reached its clean end; the second closes the session.
    void halfEnded();
    void tearDown(bool touchFlow) noexcept;

    const Executor executor_;
    const std::shared_ptr<AppProxyFlow> flow_;
    const std::shared_ptr<IPCConnection> channel_;

    mutable std::mutex lock_;  // guards closed_ and halves_ only
    bool closed_ = false;
    std::int64_t halves_ = 0;

    // Taken out by the one close() that runs the teardown.
    std::function<void()> onClose_;
};

}  // namespace kestrova
