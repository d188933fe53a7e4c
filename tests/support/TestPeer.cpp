#include "tests/support/TestPeer.hpp"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/Errors.hpp"
#include "ipc/FrameCodec.hpp"
#include "ipc/IPCAuthentication.hpp"
#include "platform/SystemCall.hpp"

namespace kestrova::testing {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("RAND_bytes failed");
    }
    return out;
}

// Blocking calls on the connection give up after the deadline instead of hanging.
void setDeadline(int fd, std::chrono::milliseconds deadline) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(deadline.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((deadline.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        fail("setsockopt");
    }
}

}  // namespace

PeerConnection::PeerConnection(UniqueFd fd, std::chrono::milliseconds deadline)
    : fd_(std::move(fd)), deadline_(deadline) {
    setDeadline(fd_.get(), deadline_);
}

Handshake PeerConnection::serveHandshake(std::string_view capability, HandshakeMode mode) {
    namespace auth = IPCAuthentication;
    Handshake record;
    if (mode == HandshakeMode::silent)
        return record;
    record.serverChallenge = randomBytes(auth::challengeBytes);
    sendBytes(record.serverChallenge);
    if (mode == HandshakeMode::closeAfterChallenge) {
        close();
        return record;
    }
    constexpr std::size_t responseBytes = 1 + auth::challengeBytes + auth::proofBytes;
    record.received.resize(responseBytes);
    std::size_t filled = 0;
    while (filled < responseBytes) {
        const std::size_t n = readSome(record.received.data() + filled, responseBytes - filled);
        if (n == 0)
            break;
        filled += n;
    }
    record.received.resize(filled);
    if (filled > 0)
        record.role = ipcRole(record.received[0]);
    if (filled < responseBytes || !record.role) {
        close();
        return record;
    }
    Bytes client;
    try {
        client = auth::verifyClient(ByteView(record.received).subspan(1), capability, *record.role,
                                    record.serverChallenge);
    } catch (IPCError) {
        close();
        return record;
    }
    record.clientVerified = true;
    Bytes proof = auth::serverProof(capability, *record.role, record.serverChallenge, client);
    if (mode == HandshakeMode::wrongProof)
        proof[0] ^= 0x01;
    sendBytes(proof);
    return record;
}

void PeerConnection::sendBytes(ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = retryOnInterrupt([&] {
            return ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        });
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                throw std::runtime_error("test peer: send deadline passed");
            }
            fail("send");
        }
        done += static_cast<std::size_t>(n);
    }
}

void PeerConnection::sendFrame(ByteView payload) {
    // No limit here: a test may send a frame the channel must refuse.
    const auto header = FrameCodec::header(static_cast<std::uint32_t>(payload.size()));
    Bytes frame(header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    sendBytes(frame);
}

std::size_t PeerConnection::readSome(std::uint8_t* data, std::size_t size) {
    for (;;) {
        const ssize_t n = retryOnInterrupt([&] { return ::recv(fd_.get(), data, size, 0); });
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == ECONNRESET)
            return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            throw std::runtime_error("test peer: receive deadline passed");
        }
        fail("recv");
    }
}

Bytes PeerConnection::receiveExactly(std::size_t count) {
    Bytes out(count);
    std::size_t filled = 0;
    while (filled < count) {
        const std::size_t n = readSome(out.data() + filled, count - filled);
        if (n == 0)
            throw std::runtime_error("test peer: stream ended early");
        filled += n;
    }
    return out;
}

Bytes PeerConnection::receiveFrame() {
    const Bytes header = receiveExactly(FrameCodec::headerBytes);
    const std::size_t length = FrameCodec::announced(header.data());
    if (length == 0)
        return {};
    return receiveExactly(length);
}

std::optional<Bytes> PeerConnection::receiveSome(std::size_t max) {
    Bytes out(max);
    const std::size_t n = readSome(out.data(), out.size());
    if (n == 0)
        return std::nullopt;
    out.resize(n);
    return out;
}

Bytes PeerConnection::receiveToEnd() {
    Bytes out;
    while (auto chunk = receiveSome())
        out.insert(out.end(), chunk->begin(), chunk->end());
    return out;
}

bool PeerConnection::atEnd() {
    std::uint8_t byte = 0;
    return readSome(&byte, 1) == 0;
}

void PeerConnection::shutdownWrite() {
    if (::shutdown(fd_.get(), SHUT_WR) != 0)
        fail("shutdown");
}

void PeerConnection::close() {
    fd_.close();
}

TestPeer::TestPeer(std::filesystem::path socketPath, std::string capability, HandshakeMode mode,
                   std::chrono::milliseconds deadline)
    : path_(std::move(socketPath)),
      capability_(std::move(capability)),
      mode_(mode),
      deadline_(deadline),
      listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!listener_)
        fail("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path_.string();
    if (text.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    if (::listen(listener_.get(), SOMAXCONN) != 0)
        fail("listen");
}

TestPeer::~TestPeer() {
    stopListening();
}

void TestPeer::stopListening() {
    if (!listener_)
        return;
    listener_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

PeerConnection TestPeer::acceptRaw() {
    pollfd entry{listener_.get(), POLLIN, 0};
    const int ready =
        retryOnInterrupt([&] { return ::poll(&entry, 1, static_cast<int>(deadline_.count())); });
    if (ready == 0)
        throw std::runtime_error("test peer: no client connected in time");
    if (ready < 0)
        fail("poll");
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        fail("accept4");
    return PeerConnection(UniqueFd(fd), deadline_);
}

PeerConnection TestPeer::accept(Handshake* handshake) {
    PeerConnection connection = acceptRaw();
    Handshake record = connection.serveHandshake(capability_, mode_);
    if (handshake != nullptr)
        *handshake = std::move(record);
    return connection;
}

std::string TestPeer::randomCapability() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : randomBytes(32)) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

}  // namespace kestrova::testing
