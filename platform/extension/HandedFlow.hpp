#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/Bytes.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/flow/Flow.hpp"
#include "platform/netext/FlowHandoff.hpp"

namespace kestrova {

// The flow that a socket handed to the extension carries, as the system would offer it: a TCP flow
// to the request's remote endpoint over a stream socket, or a UDP flow over a datagram socket whose
// every datagram goes to the remote endpoint, with the request's local endpoint as its own address
// (none when that is empty). Null when the socket is not of the kind the request names, or is no
// flow: a stream socket that listens, or that is connected to nothing. The flow
// owns the socket from then on; the sender's copy stays the sender's. A UDP flow calls `released`
// (when given) once it goes, on the thread that lets go of it last; it must not throw.
std::shared_ptr<AppProxyFlow> makeHandedFlow(boost::asio::any_io_executor executor, UniqueFd socket,
                                             const netext::FlowHandoff::Request& request,
                                             std::optional<Bytes> auditToken,
                                             std::function<void()> released = {});

// The sender of a handed UDP flow is done with it: the application's socket is gone, as when an
// application closes a UDP socket whose flow the system captured. A pending or later read fails
// with std::errc::connection_reset (not an end: an ended UDP flow would wait for its carrier's
// far side, which has no reason to end an idle flow), so whoever carries the flow lets it go.
// Does nothing for any other flow. Any thread, idempotent.
void senderGone(AppProxyFlow& flow);

// Offers a flow to the provider: true when it takes the flow.
using FlowOffer = std::function<bool(std::shared_ptr<AppProxyFlow>)>;

// Serves a flow request on an extension's control connection whose payload has been read: the flow
// its socket carries goes to `offer`, with `auditToken` (the sender's, as the connection's pidfd
// names it) as its source, and the verdict goes back. A
// taken UDP flow then lives until the connection ends, and the connection until the flow has gone:
// its end tells the sender so. A request that does not describe a flow the socket can carry gets
// no answer. The flow runs on `flowExecutor`; the connection's own executor must be a strand.
boost::asio::awaitable<void> carryHandedFlow(
    std::shared_ptr<boost::asio::local::stream_protocol::socket> connection, ByteView payload,
    UniqueFd flowSocket, std::optional<Bytes> auditToken, boost::asio::any_io_executor flowExecutor,
    FlowOffer offer);

}  // namespace kestrova
