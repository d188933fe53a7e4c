#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/UniqueFd.hpp"

#include "platform/netext/FlowHandoff.hpp"
#include "tools/soak/EchoServers.hpp"
#include "tools/soak/Event.hpp"
#include "tools/soak/HandoffPool.hpp"
#include "tools/soak/Report.hpp"

// The application side of the soak's flows: a socketpair whose far end is handed to the
// extension, the echo of a deterministic payload checked byte for byte, and the faults an
// application can cause.
namespace kestrova::soak {

using Transport = netext::FlowHandoff::Transport;

enum class Fault {
    none,
    cut,         // the engine closes the flow connection (destination: the cut port)
    pause,       // the engine stops reading for a while (the pause port); must complete
    readError,   // TCP: the app closes with echoed data unread
    writeError,  // TCP: the app shuts its reading side mid-transfer
    bigChunk,    // TCP: one write of one byte more than a frame holds; must complete
    oversize,    // UDP: one datagram of the datagram limit after a few normal ones
    halfClose,   // TCP: the app writes its stream and ends its side before it reads; the
                 // destination answers that end; must complete
};

std::string faultName(Fault fault, Transport transport);

// Flows held open after their first echo until released (the limit phase), or until the system
// ends them (the control and die phases).
struct Hold {
    Event release;
    bool abandon = false;  // released flows end at once, as hangs
    Counter settled;       // flows open and echoed once, or already ended
    Counter finished;      // held flows that have ended, one way or another
};

struct FlowPlan {
    std::uint64_t id = 0;
    Transport transport = Transport::tcp;
    Fault fault = Fault::none;
    std::size_t payload = 0;   // TCP: stream bytes after the header; UDP: datagram bytes
    Hold* hold = nullptr;      // none: the flow runs straight through
    bool endExpected = false;  // the system is about to end it: an early end is no failure
    std::string phase;
};

enum class FlowEnd {
    refused,    // the extension left it
    lost,       // the hand-off itself failed
    completed,  // whole payload, byte-exact, then its end
    ended,      // ended before completion, as its fault or the phase demands
    failed,
};

// A loopback TCP listener whose accepted connections become the handed ends of flows whose
// applications are real TCP sockets: only there does a flow cut short show as a reset (a Unix
// stream can show its peer no more than the end).
class AppListener {
  public:
    // Throws std::system_error.
    AppListener();
    // A connected pair: the application's end and the accepted one. None when the system refuses.
    std::optional<std::pair<UniqueFd, UniqueFd>> connection();

  private:
    UniqueFd listener_;
    std::uint16_t port_ = 0;
};

struct FlowContext {
    EchoServers& echo;
    HandoffPool& handoff;
    Extension extension;
    Figures& figures;
    AppListener& tcp;
};

boost::asio::awaitable<FlowEnd> runFlow(FlowContext* context, FlowPlan plan);

}  // namespace kestrova::soak
