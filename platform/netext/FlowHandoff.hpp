#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/Bytes.hpp"
#include "platform/Limits.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/flow/Endpoint.hpp"

// A flow handed to a running extension through its control socket: the source of flows that a
// process of the extension's own user, running a tool signed by the extension's team, offers it,
// one request per connection. The request is a
// control-channel request of kind `flow` whose payload describes the flow, sent in one sendmsg(2)
// that carries the flow's socket (the application's far end: a connected stream socket for TCP, a
// connected datagram socket for UDP) as SCM_RIGHTS. The extension offers the flow to its provider,
// as the system offers the flows it captures, with the audit token of the sending process as the
// flow's source, and answers with a reply whose one payload byte is the verdict. A sender the
// extension does not serve, or a socket that is no flow (listening, or connected to nothing),
// gets no answer.
//
// A datagram socket shows its peer no end: when the application is done, nothing reaches the
// extension's side. So the request's connection of a taken UDP flow stays open for as long as the
// flow lives, and its close (or any byte sent on it) ends the flow, as a closed socket ends a UDP
// flow the system captured; and the extension closes it once the flow has ended on its side. The
// connection of a TCP flow closes after the verdict: a stream socket carries its own end.
//
// Payload: transport (6 = TCP, 17 = UDP) | remote | local, where each endpoint is
// host length (u16, big-endian) | host | port length (u8) | port, as texts. The remote endpoint is
// where a TCP flow goes and where every datagram of a UDP flow goes; the local endpoint is the
// application socket's own address (a UDP flow's description), empty for TCP.
namespace kestrova::netext::FlowHandoff {

enum class Transport : std::uint8_t { tcp = 6, udp = 17 };

struct Request {
    Transport transport = Transport::tcp;
    HostEndpoint remote;
    HostEndpoint local;  // empty host and port for TCP
    friend bool operator==(const Request&, const Request&) = default;
};

// At most this many payload bytes: two endpoints whose hosts are of the longest length a flow
// description takes.
inline constexpr std::size_t hostMax = Limits::hostNameMax;
inline constexpr std::size_t portMax = 5;
inline constexpr std::size_t payloadMax = 1 + 2 * (2 + hostMax + 1 + portMax);

// None when a host or port is longer than the limits above.
std::optional<Bytes> encode(const Request& request);
// None for anything that is not exactly one such payload.
std::optional<Request> decode(ByteView payload);

enum class Verdict : std::uint8_t {
    left = 0,   // the provider left the flow to the system: the sender carries it itself
    taken = 1,  // the provider carries the flow; the sender may close its copy of the socket
};

// The reply's payload for a verdict, and the verdict a reply's payload names (none for anything
// else).
Bytes encodeVerdict(Verdict verdict);
std::optional<Verdict> decodeVerdict(ByteView payload);

struct Handoff {
    Verdict verdict = Verdict::left;
    // A taken UDP flow's request connection: closing it ends the flow, and its end (read gives 0)
    // shows that the flow has ended in the extension. Invalid otherwise.
    UniqueFd lifetime;
};

// Hands `flowSocket` (which stays open here) to the extension process `pid` serving its control
// socket at `socket`, and waits at most `timeout` for its verdict. None when the extension cannot
// be reached, is not that process of our user, drops the request or answers anything else.
// Blocking; safe from any thread.
std::optional<Handoff> handOff(const std::filesystem::path& socket, pid_t pid, int flowSocket,
                               const Request& request, std::chrono::milliseconds timeout);

}  // namespace kestrova::netext::FlowHandoff
