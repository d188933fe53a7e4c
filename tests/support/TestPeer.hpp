#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "ipc/IPCRole.hpp"
#include "platform/UniqueFd.hpp"

// The engine's end of IPC connections, for tests and tools: a listener on a
// Unix socket path and blocking connections that answer the handshake and then
// move frames and raw bytes. Every wait has a generous deadline, so a broken
// test fails with std::runtime_error instead of hanging.
namespace kestrova::testing {

inline constexpr std::chrono::milliseconds peerDeadline{20'000};

// How the engine side answers a client's handshake.
enum class HandshakeMode {
    answer,               // check the client's proof; send the right server proof
    wrongProof,           // check the client's proof; send 32 bytes that are not the proof
    closeAfterChallenge,  // send the challenge, then close
    silent,               // send nothing at all
};

struct Handshake {
    Bytes serverChallenge;
    // Every byte the client sent after the challenge, up to the 65 of its response.
    Bytes received;
    // The first byte the client sent, when it names a role.
    std::optional<IPCRole> role;
    // The client's proof matched the capability for the role it named.
    bool clientVerified = false;
};

// One engine-side connection. Not thread-safe: one thread drives it.
class PeerConnection {
  public:
    explicit PeerConnection(UniqueFd fd, std::chrono::milliseconds deadline = peerDeadline);

    // The server side of the handshake. A client whose response is short or does
    // not verify is closed on (the engine's answer to a bad client); in every mode
    // the record says what arrived.
    Handshake serveHandshake(std::string_view capability, HandshakeMode mode);

    void sendBytes(ByteView bytes);
    void sendFrame(ByteView payload);
    // Exactly `count` bytes; throws if the stream ends first.
    Bytes receiveExactly(std::size_t count);
    // A frame of the 4-byte big-endian length format (no size limit is applied here).
    Bytes receiveFrame();
    // Up to `max` bytes as they arrive; none at the end of the stream.
    std::optional<Bytes> receiveSome(std::size_t max = 65'536);
    // Everything up to the end of the stream.
    Bytes receiveToEnd();
    // True if the client ended its stream (or closed) with no further byte.
    bool atEnd();

    void shutdownWrite();
    void close();
    bool isOpen() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

  private:
    std::size_t readSome(std::uint8_t* data, std::size_t size);

    UniqueFd fd_;
    std::chrono::milliseconds deadline_;
};

// A listener on a Unix socket path; removes the path when it goes.
class TestPeer {
  public:
    explicit TestPeer(std::filesystem::path socketPath, std::string capability = {},
                      HandshakeMode mode = HandshakeMode::answer,
                      std::chrono::milliseconds deadline = peerDeadline);
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::string& capability() const { return capability_; }
    void setMode(HandshakeMode mode) { mode_ = mode; }

    // The next client connection, without any handshake.
    PeerConnection acceptRaw();
    // The next client connection after the server side of the handshake; the
    // record of the handshake is stored in `handshake`.
    PeerConnection accept(Handshake* handshake = nullptr);

    // Stops listening and removes the path; later connects find nobody.
    void stopListening();

    // A random capability as the helper hands it to the engine: 64 lowercase hex digits.
    static std::string randomCapability();

  private:
    std::filesystem::path path_;
    std::string capability_;
    HandshakeMode mode_;
    std::chrono::milliseconds deadline_;
    UniqueFd listener_;
};

}  // namespace kestrova::testing
