#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/UniqueFd.hpp"
#include "platform/capture/CapturedUDPFlow.hpp"
#include "platform/capture/TransparentSockets.hpp"

// Carrying a flow to its destination ourselves, as if it had never been captured: for flows the
// provider leaves to the system and flows it cannot be offered. Everything toward the
// destination leaves from sockets with the bypass mark.
namespace kestrova::capture {

// Connects to `destination` and splices the application's connection and that one both ways,
// each end of stream passed on as a shutdown of the other side's writing. A destination that
// refuses or cannot be reached, and any failure on the way, resets the application's
// connection, so that it sees what it would have seen without the capture. `done` runs once,
// when both connections are closed.
void carryTCPDirectly(boost::asio::any_io_executor executor, UniqueFd application,
                      TcpEndpoint destination, std::function<void()> done);

// Relays a UDP flow's datagrams to their destinations and the destinations' answers back, each
// from the endpoint it came from, until the flow's application has gone. `done` runs once, at
// the end.
void carryUDPDirectly(boost::asio::any_io_executor executor, std::shared_ptr<CapturedUDPFlow> flow,
                      std::function<void()> done);

}  // namespace kestrova::capture
