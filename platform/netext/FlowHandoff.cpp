#include "platform/netext/FlowHandoff.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/SystemCall.hpp"
#include "platform/netext/ControlChannel.hpp"

namespace kestrova::netext::FlowHandoff {
namespace {

bool appendEndpoint(Bytes& out, const HostEndpoint& endpoint) {
    if (endpoint.hostname.size() > hostMax || endpoint.port.size() > portMax)
        return false;
    const auto hostLength = static_cast<std::uint16_t>(endpoint.hostname.size());
    out.push_back(static_cast<std::uint8_t>(hostLength >> 8));
    out.push_back(static_cast<std::uint8_t>(hostLength));
    out.insert(out.end(), endpoint.hostname.begin(), endpoint.hostname.end());
    out.push_back(static_cast<std::uint8_t>(endpoint.port.size()));
    out.insert(out.end(), endpoint.port.begin(), endpoint.port.end());
    return true;
}

// Reads one endpoint from the front of `in`, which it then starts after it.
std::optional<HostEndpoint> takeEndpoint(ByteView& in) {
    if (in.size() < 2)
        return std::nullopt;
    const std::size_t hostLength = (std::size_t{in[0]} << 8) | std::size_t{in[1]};
    in = in.subspan(2);
    if (hostLength > hostMax || in.size() < hostLength + 1)
        return std::nullopt;
    HostEndpoint endpoint;
    endpoint.hostname.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(hostLength));
    in = in.subspan(hostLength);
    const std::size_t portLength = in[0];
    in = in.subspan(1);
    if (portLength > portMax || in.size() < portLength)
        return std::nullopt;
    endpoint.port.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(portLength));
    in = in.subspan(portLength);
    return endpoint;
}

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`; false when it passed or the socket failed.
bool await(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, events, 0};
        // Not retryOnInterrupt: an interrupted wait goes on with what is left until the deadline,
        // not with the whole time again.
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return (entry.revents & events) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Sends the whole request; the descriptor rides with its first byte.
bool sendRequest(int fd, ByteView frame, int flowSocket, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
        iovec part{const_cast<std::uint8_t*>(frame.data() + sent), frame.size() - sent};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (sent == 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &flowSocket, sizeof(int));
        }
        const ssize_t n = retryOnInterrupt([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!await(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool receiveExactly(int fd, std::span<std::uint8_t> into, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < into.size()) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::recv(fd, into.data() + got, into.size() - got, 0); });
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!await(fd, POLLIN, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Bytes> encode(const Request& request) {
    Bytes out;
    out.reserve(payloadMax);
    out.push_back(static_cast<std::uint8_t>(request.transport));
    if (!appendEndpoint(out, request.remote) || !appendEndpoint(out, request.local))
        return std::nullopt;
    return out;
}

std::optional<Request> decode(ByteView payload) {
    if (payload.empty() || payload.size() > payloadMax)
        return std::nullopt;
    Request request;
    switch (payload[0]) {
        case static_cast<std::uint8_t>(Transport::tcp):
            request.transport = Transport::tcp;
            break;
        case static_cast<std::uint8_t>(Transport::udp):
            request.transport = Transport::udp;
            break;
        default:
            return std::nullopt;
    }
    ByteView rest = payload.subspan(1);
    auto remote = takeEndpoint(rest);
    if (!remote)
        return std::nullopt;
    auto local = takeEndpoint(rest);
    if (!local || !rest.empty())
        return std::nullopt;
    request.remote = std::move(*remote);
    request.local = std::move(*local);
    return request;
}

Bytes encodeVerdict(Verdict verdict) {
    return {static_cast<std::uint8_t>(verdict)};
}

std::optional<Verdict> decodeVerdict(ByteView payload) {
    if (payload.size() != 1 || payload[0] > 1)
        return std::nullopt;
    return static_cast<Verdict>(payload[0]);
}

std::optional<Handoff> handOff(const std::filesystem::path& socket, pid_t pid, int flowSocket,
                               const Request& request, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const auto payload = encode(request);
    if (!payload || flowSocket < 0)
        return std::nullopt;
    const auto frame = ControlChannel::encodeRequest(ControlChannel::RequestKind::flow, *payload);
    if (!frame)
        return std::nullopt;
    UniqueFd connection = ControlChannel::connectToExtension(socket, pid);
    if (!connection || !sendRequest(connection.get(), *frame, flowSocket, deadline))
        return std::nullopt;
    ControlChannel::Header header{};
    if (!receiveExactly(connection.get(), header, deadline))
        return std::nullopt;
    const auto reply = ControlChannel::decodeReplyHeader(header);
    if (!reply || !reply->present || reply->length != 1)
        return std::nullopt;
    std::uint8_t verdict = 0;
    if (!receiveExactly(connection.get(), std::span(&verdict, 1), deadline))
        return std::nullopt;
    const auto decoded = decodeVerdict(ByteView(&verdict, 1));
    if (!decoded)
        return std::nullopt;
    Handoff handoff{*decoded, {}};
    if (*decoded == Verdict::taken && request.transport == Transport::udp)
        handoff.lifetime = std::move(connection);
    return handoff;
}

}  // namespace kestrova::netext::FlowHandoff
