#include "platform/netext/ControlChannel.hpp"

#include <algorithm>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Limits.hpp"
#include "platform/SystemCall.hpp"
#include "platform/netext/FlowHandoff.hpp"

namespace kestrova::netext::ControlChannel {
namespace {

Header header(std::uint8_t first, std::uint32_t length) {
    return {first, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t lengthOf(const Header& header) {
    return (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
           (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
}

Bytes frame(std::uint8_t first, ByteView payload) {
    const Header head = header(first, static_cast<std::uint32_t>(payload.size()));
    // Sized once and filled by copy: g++ 12 misreads insert() after a short
    // initial range as an out-of-bounds copy at -O2.
    Bytes bytes(head.size() + payload.size());
    std::copy(head.begin(), head.end(), bytes.begin());
    std::copy(payload.begin(), payload.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return bytes;
}

}  // namespace

std::optional<Bytes> encodeRequest(RequestKind kind, ByteView payload) {
    if (payload.size() > Limits::providerMessageMax)
        return std::nullopt;
    if (kind == RequestKind::stop && !payload.empty())
        return std::nullopt;
    return frame(static_cast<std::uint8_t>(kind), payload);
}

std::optional<RequestHeader> decodeRequestHeader(const Header& header) {
    const std::uint32_t length = lengthOf(header);
    if (length > Limits::providerMessageMax)
        return std::nullopt;
    switch (header[0]) {
        case static_cast<std::uint8_t>(RequestKind::stop):
            if (length != 0)
                return std::nullopt;
            return RequestHeader{RequestKind::stop, 0};
        case static_cast<std::uint8_t>(RequestKind::appMessage):
            return RequestHeader{RequestKind::appMessage, length};
        case static_cast<std::uint8_t>(RequestKind::flow):
            if (length == 0 || length > FlowHandoff::payloadMax)
                return std::nullopt;
            return RequestHeader{RequestKind::flow, length};
        default:
            return std::nullopt;
    }
}

Bytes encodeReply(const std::optional<Bytes>& reply) {
    if (!reply || reply->size() > Limits::providerMessageMax)
        return frame(0, {});
    return frame(1, *reply);
}

std::optional<ReplyHeader> decodeReplyHeader(const Header& header) {
    const std::uint32_t length = lengthOf(header);
    if (length > Limits::providerMessageMax || header[0] > 1)
        return std::nullopt;
    if (header[0] == 0 && length != 0)
        return std::nullopt;
    return ReplyHeader{header[0] == 1, length};
}

ssize_t receive(int fd, std::span<std::uint8_t> into, std::vector<UniqueFd>& descriptors) {
    // Room for a few: a sender that attaches more than one is refused either way, and the room
    // lets the refusal close what came instead of leaving it to truncation.
    constexpr std::size_t room = 4;
    alignas(cmsghdr) char control[CMSG_SPACE(room * sizeof(int))];
    iovec part{into.data(), into.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n =
        retryOnInterrupt([&] { return ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
    if (n < 0)
        return -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            descriptors.emplace_back(passed);
        }
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
        errno = EMSGSIZE;
        return -1;
    }
    return n;
}

namespace {

std::optional<ucred> peerCredentials(int fd) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof(credentials)) {
        return std::nullopt;
    }
    return credentials;
}

}  // namespace

bool peerIs(int fd, std::optional<pid_t> pid) {
    const auto credentials = peerCredentials(fd);
    return credentials && credentials->uid == ::geteuid() && (!pid || credentials->pid == *pid);
}

UniqueFd connectToExtension(const std::filesystem::path& socket, pid_t pid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    // A Unix stream connect completes at once or fails at once (EAGAIN when the listener's
    // backlog is full), so it never stalls its caller.
    const int result = retryOnInterrupt([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    });
    if (result != 0 || !peerIs(fd.get(), pid))
        return {};
    return fd;
}

}  // namespace kestrova::netext::ControlChannel
