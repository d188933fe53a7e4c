#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/Bytes.hpp"
#include "platform/UniqueFd.hpp"

// What crosses a running extension's control socket: one request per connection from the helper's
// side, and for an app message one reply back. Every frame starts with a five-byte header:
//
//   request: kind (1 = stop, 2 = app message, 3 = flow) | payload length (u32, big-endian) |
//            payload
//   reply:   present (0 = no reply, 1 = reply) | payload length (u32, big-endian) | payload
//
// A stop carries no payload, nor does an absent reply; no payload exceeds
// Limits::providerMessageMax. A flow request (FlowHandoff.hpp) carries the flow's socket with it.
namespace kestrova::netext::ControlChannel {

enum class RequestKind : std::uint8_t { stop = 1, appMessage = 2, flow = 3 };

inline constexpr std::size_t headerSize = 5;
using Header = std::array<std::uint8_t, headerSize>;

struct RequestHeader {
    RequestKind kind;
    std::uint32_t length;
    friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

struct ReplyHeader {
    bool present;
    std::uint32_t length;
    friend bool operator==(const ReplyHeader&, const ReplyHeader&) = default;
};

// None when the payload is too long, or a stop has one.
std::optional<Bytes> encodeRequest(RequestKind kind, ByteView payload = {});
// None for an unknown kind, a stop with a payload, a flow without one or with one longer than a
// flow's description, or a length above the limit.
std::optional<RequestHeader> decodeRequestHeader(const Header& header);

// A reply that is too long for the channel goes as no reply.
Bytes encodeReply(const std::optional<Bytes>& reply);
// None for a flag other than 0 or 1, an absent reply with a payload, or a length above the limit.
std::optional<ReplyHeader> decodeReplyHeader(const Header& header);

// One recvmsg(2) into `into`, taking the descriptors that arrive with the bytes (close-on-exec)
// into `descriptors`. Gives the byte count (0 at the end of the stream) or -1 with errno set; a
// message whose descriptors did not all fit fails with EMSGSIZE (those that came are closed).
ssize_t receive(int fd, std::span<std::uint8_t> into, std::vector<UniqueFd>& descriptors);

// True when the peer of a connected Unix socket runs as this process's effective user and, when
// `pid` is given, is that process.
bool peerIs(int fd, std::optional<pid_t> pid);

// A non-blocking, close-on-exec connection to the control socket at `socket`, whose peer must be
// the process `pid` of our user. Invalid when nothing listens there, the path is too long, or the
// peer is another process.
UniqueFd connectToExtension(const std::filesystem::path& socket, pid_t pid);

}  // namespace kestrova::netext::ControlChannel
