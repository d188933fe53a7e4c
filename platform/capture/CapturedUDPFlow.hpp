#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/basic_datagram_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "platform/capture/Strands.hpp"
#include "platform/capture/TransparentSockets.hpp"
#include "platform/flow/Flow.hpp"

namespace kestrova::capture {

// One application UDP socket whose datagrams the capture took: every datagram it sends, to
// whichever destination, is one datagram of this flow with that destination as its endpoint.
// Datagrams written to the flow reach the application from the endpoint each names, through a
// transparent socket bound to that endpoint and connected to the application; the kernel then
// hands that socket the application's later datagrams to the same endpoint, so the flow reads
// those sockets as well as what the listener delivers.
//
// An application socket has no end to send: the flow learns that the application has gone when
// told so (applicationReleased, as the kernel reports the socket's release), by asking `alive`
// now and then, or, with an idle limit, when no datagram went either way for that long; a read
// then fails with connection_reset. Closing both sides (or closeWithError) releases every socket
// and calls `onReleased` once.
//
// Thread-safe; the state lives on a strand of the given executor.
class CapturedUDPFlow final : public UDPFlow, public std::enable_shared_from_this<CapturedUDPFlow> {
  public:
    struct Options {
        UdpEndpoint application;           // the application socket's own address
        std::function<bool()> alive;       // whether that socket is still there
        std::function<void()> onReleased;  // the flow has let go of everything
        std::size_t queueLimit = 256;      // datagrams held for a reader; later ones are dropped
        std::size_t endpointLimit = 64;    // reply sockets, one per remote endpoint
        // The flow ends after this long without a datagram either way; none: never for that.
        std::optional<std::chrono::steady_clock::duration> idleLimit;
    };

    static std::shared_ptr<CapturedUDPFlow> create(boost::asio::any_io_executor executor,
                                                   Options options);
    ~CapturedUDPFlow() override;

    // A datagram the application sent to `destination`, as the listener received it. Any thread.
    void deliver(Bytes datagram, UdpEndpoint destination);
    // Set once, before the flow is offered.
    void setAuditToken(std::optional<Bytes> token);
    // A datagram for the application from `from`, outside the one-write-at-a-time rule of
    // writeDatagrams: for a carrier that relays several destinations at once. Dropped when it
    // cannot be sent. Any thread.
    void sendToApplication(Bytes datagram, UdpEndpoint from);
    // The application's socket has been released: the flow ends. Any thread, idempotent.
    void applicationReleased();

    const UdpEndpoint& application() const { return options_.application; }

    boost::asio::awaitable<std::error_code> open() override;
    void closeRead() override;
    void closeWrite() override;
    void closeWithError() override;
    std::optional<Bytes> sourceAuditToken() const override;
    std::optional<Endpoint> localEndpoint() const override;
    boost::asio::awaitable<UDPReadResult> readDatagrams() override;
    boost::asio::awaitable<std::error_code> writeDatagrams(
        std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints) override;

  private:
    using Socket =
        boost::asio::basic_datagram_socket<boost::asio::generic::datagram_protocol, Strand>;
    using Timer = boost::asio::basic_waitable_timer<
        std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Strand>;
    struct Queued {
        Bytes data;
        UdpEndpoint destination;
    };

    CapturedUDPFlow(boost::asio::any_io_executor executor, Options options);

    // On the strand.
    void enqueue(Bytes datagram, UdpEndpoint destination);
    std::shared_ptr<Socket> replySocket(const UdpEndpoint& remote);
    static OnStrand<UDPReadResult> readOnStrand(std::shared_ptr<CapturedUDPFlow> self);
    static OnStrand<std::error_code> writeOnStrand(std::shared_ptr<CapturedUDPFlow> self,
                                                   std::vector<Bytes> datagrams,
                                                   std::vector<Endpoint> endpoints);
    static OnStrand<void> readReplies(std::weak_ptr<CapturedUDPFlow> flow,
                                      std::shared_ptr<Socket> socket, UdpEndpoint remote);
    static OnStrand<void> watchApplication(std::shared_ptr<CapturedUDPFlow> self);
    void send(const Bytes& datagram, const UdpEndpoint& from);
    void end();
    void release();

    void close(bool read, bool write);

    Strand strand_;
    const Options options_;

    mutable std::mutex mutex_;  // guards the token and the close flags
    std::optional<Bytes> token_;
    bool readClosed_ = false;
    bool writeClosed_ = false;

    // Touched only on the strand.
    std::deque<Queued> queue_;
    std::map<UdpEndpoint, std::shared_ptr<Socket>> replies_;
    Timer wake_;
    Timer watch_;
    bool reading_ = false;
    bool writing_ = false;
    bool gone_ = false;
    bool released_ = false;
    std::chrono::steady_clock::time_point lastDatagram_;
};

}  // namespace kestrova::capture
