// The reading side of the IPC channel over a real Unix socket. The engine's
// end is played here: it answers the handshake, then writes the stream in the
// pieces the input chooses and ends it, while the connection runs the input's
// reads on the same io_context. Whatever the pieces, the reads must give what
// a parse of the whole stream at once gives: the frames (4-byte big-endian
// length, then the payload), invalidFrame and a closed connection for a length
// over maxFrame, disconnected for a stream that ends inside a header or a
// payload, and only IPCError. A read that never finishes shows as a time-out.
//
// Input: a head byte (bits 0-4: the number of reads, 0 meaning receiveFrame
// until the stream is used up; bit 5: stretch the stream), one byte per read
// (low two bits 0 receiveFrame, 1 receiveSome, 2 readExactly of the count in
// the upper six bits, 3 readExactly of a 21-bit count in the next three bytes),
// the number of pieces (low six bits) and two bytes for each piece's size less
// one, for a stretched stream the three-byte size to stretch it to, and then
// the stream itself. A stretched stream repeats its bytes up to that size, so
// that frames of up to maxFrame bytes need only a short input.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/Errors.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "ipc/IPCAuthentication.hpp"
#include "ipc/IPCConnection.hpp"
#include "ipc/Limits.hpp"
#include "platform/UniqueFd.hpp"

namespace {

using namespace kestrova;
namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;
using boost::system::error_code;

constexpr std::string_view capability = fuzz::sessionCapability;
// Bounds that keep one input cheap: the stream, the reads of a script, the
// receiveFrame calls of the frames-only mode, and the pieces written one by one
// (the rest of the stream then goes in one write).
constexpr std::size_t streamMax = 3 * 1024 * 1024;
constexpr std::size_t scriptReadsMax = 31;
constexpr std::size_t framesOnlyMax = 128;
constexpr std::size_t pieceWritesMax = 64;
constexpr std::size_t headerBytes = 4;

// The engine's listening socket, bound once per process in a private folder
// and reused by every input; the folder goes when the process ends normally.
class Listener {
  public:
    Listener() {
        char folder[] = "/tmp/kfr-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            kestrova::fuzz::fail("mkdtemp", __FILE__, __LINE__);
        folder_ = folder;
        path_ = folder_ + "/s";
        fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (!fd_ ||
            ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_.get(), 8) != 0) {
            kestrova::fuzz::fail("listening socket", __FILE__, __LINE__);
        }
    }
    ~Listener() {
        fd_.close();
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
    UniqueFd fd_;
};

Listener& listener() {
    static Listener instance;
    return instance;
}

enum class Read { frame, some, exact };

struct Op {
    Read read = Read::frame;
    std::size_t count = 0;
};

struct Script {
    bool framesOnly = true;
    std::vector<Op> reads;
    std::vector<std::size_t> pieces;
    Bytes stream;
};

std::size_t bigEndian(ByteView bytes) {
    std::size_t value = 0;
    for (const auto byte : bytes)
        value = (value << 8) | byte;
    return value;
}

Script scriptOf(kestrova::fuzz::Input& input) {
    Script script;
    const std::uint8_t head = input.byte();
    const std::size_t reads = std::min<std::size_t>(head & 0x1f, scriptReadsMax);
    script.framesOnly = reads == 0;
    for (std::size_t i = 0; i < reads; ++i) {
        const std::uint8_t code = input.byte();
        switch (code & 3) {
            case 0:
                script.reads.push_back({Read::frame, 0});
                break;
            case 1:
                script.reads.push_back({Read::some, 0});
                break;
            case 2:
                script.reads.push_back({Read::exact, std::size_t{code} >> 2});
                break;
            default:
                // Up to twice maxFrame, so both ends of the allowed range are near.
                script.reads.push_back({Read::exact, bigEndian(input.exactly(3)) & 0x1fffff});
                break;
        }
    }
    const std::size_t pieces = input.byte() & 0x3f;
    for (std::size_t i = 0; i < pieces; ++i)
        script.pieces.push_back(bigEndian(input.exactly(2)) + 1);
    const std::size_t stretchTo =
        (head & 0x20) != 0 ? std::min(bigEndian(input.exactly(3)), streamMax) : 0;
    const auto rest = input.take(streamMax);
    script.stream.assign(rest.begin(), rest.end());
    if (stretchTo > script.stream.size()) {
        // Doubling copies of what is there (zeros when the input gave nothing).
        std::size_t filled = script.stream.size();
        script.stream.resize(stretchTo, 0);
        while (filled != 0 && filled < stretchTo) {
            const std::size_t count = std::min(filled, stretchTo - filled);
            std::copy_n(script.stream.begin(), count, script.stream.begin() + filled);
            filled += count;
        }
    }
    return script;
}

// What one read gave: bytes, an error, or (receiveSome) the end of the stream.
struct Outcome {
    std::optional<IPCError> error;
    std::optional<Bytes> bytes;

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome failed(IPCError error) {
    return Outcome{error, std::nullopt};
}

Outcome gave(ByteView bytes) {
    return Outcome{std::nullopt, Bytes(bytes.begin(), bytes.end())};
}

struct Parsed {
    Outcome outcome;
    std::size_t consumed = 0;
};

// One frame at the front of the bytes that remain of a stream which then ends.
Parsed frameAt(ByteView rest) {
    if (rest.size() < headerBytes)
        return {failed(IPCError::disconnected), rest.size()};
    const std::size_t length = bigEndian(rest.first(headerBytes));
    if (length > Limits::maxFrame)
        return {failed(IPCError::invalidFrame), headerBytes};
    if (rest.size() - headerBytes < length)
        return {failed(IPCError::disconnected), rest.size()};
    return {gave(rest.subspan(headerBytes, length)), headerBytes + length};
}

// The whole stream parsed at once into frames, up to the first failure.
std::vector<Outcome> referenceFrames(ByteView stream, std::size_t max) {
    std::vector<Outcome> frames;
    while (frames.size() < max) {
        const auto parsed = frameAt(stream);
        stream = stream.subspan(parsed.consumed);
        frames.push_back(parsed.outcome);
        if (parsed.outcome.error)
            break;
    }
    return frames;
}

// What a sequence of reads of any kind must give from the stream: each read
// takes its bytes from where the one before it stopped.
class Model {
  public:
    explicit Model(ByteView stream) : rest_(stream) {}

    Outcome frame() {
        if (closed_)
            return failed(IPCError::disconnected);
        const auto parsed = frameAt(rest_);
        rest_ = rest_.subspan(parsed.consumed);
        if (parsed.outcome.error == IPCError::invalidFrame)
            closed_ = true;
        return parsed.outcome;
    }

    Outcome exact(std::size_t count) {
        // The count is checked before anything else and touches nothing.
        if (count < 1 || count > Limits::maxFrame)
            return failed(IPCError::invalidFrame);
        if (closed_)
            return failed(IPCError::disconnected);
        if (rest_.size() < count) {
            rest_ = {};
            return failed(IPCError::disconnected);
        }
        const auto bytes = rest_.first(count);
        rest_ = rest_.subspan(count);
        return gave(bytes);
    }

    // How much one receiveSome gives depends on the pieces; what it gives does not.
    bool some(const Outcome& actual) {
        if (closed_)
            return actual == failed(IPCError::disconnected);
        if (rest_.empty())
            return actual == Outcome{};
        if (actual.error || !actual.bytes)
            return false;
        const auto& bytes = *actual.bytes;
        if (bytes.empty() || bytes.size() > Limits::rawReceiveMax || bytes.size() > rest_.size() ||
            !std::equal(bytes.begin(), bytes.end(), rest_.begin())) {
            return false;
        }
        rest_ = rest_.subspan(bytes.size());
        return true;
    }

    bool closed() const { return closed_; }

  private:
    ByteView rest_;
    bool closed_ = false;
};

struct Run {
    Script script;
    // Set, and the timer cancelled, once the engine's end has seen the
    // connection's end of the stream.
    bool peerSawEnd = false;
    asio::steady_timer peerEnd;
};

asio::awaitable<Outcome> perform(std::shared_ptr<IPCConnection> connection, Op op) {
    Outcome outcome;
    try {
        switch (op.read) {
            case Read::frame: {
                Bytes bytes = co_await connection->receiveFrame();
                outcome.bytes = std::move(bytes);
                break;
            }
            case Read::exact: {
                Bytes bytes = co_await connection->readExactly(op.count);
                outcome.bytes = std::move(bytes);
                break;
            }
            case Read::some: {
                std::optional<Bytes> bytes = co_await connection->receiveSome();
                outcome.bytes = std::move(bytes);
                break;
            }
        }
    } catch (IPCError error) {
        outcome = failed(error);
    }
    co_return outcome;
}

asio::awaitable<void> awaitPeerEnd(Run* run) {
    if (run->peerSawEnd)
        co_return;
    error_code cancelled;
    auto token = asio::redirect_error(asio::use_awaitable, cancelled);
    co_await run->peerEnd.async_wait(token);
}

asio::awaitable<void> reader(Run* run, std::shared_ptr<IPCConnection> connection) {
    bool connected = false;
    try {
        co_await connection->connect(std::string(capability), IPCRole::flow);
        connected = true;
    } catch (IPCError) {
    }
    KESTROVA_FUZZ_CHECK(connected);

    bool closedByReader = false;
    if (run->script.framesOnly) {
        const auto expected = referenceFrames(run->script.stream, framesOnlyMax);
        for (const auto& frame : expected) {
            const Outcome actual = co_await perform(connection, Op{Read::frame, 0});
            KESTROVA_FUZZ_CHECK(actual == frame);
        }
        closedByReader = expected.back().error == IPCError::invalidFrame;
    } else {
        Model model(run->script.stream);
        for (const auto& op : run->script.reads) {
            const Outcome actual = co_await perform(connection, op);
            switch (op.read) {
                case Read::frame:
                    KESTROVA_FUZZ_CHECK(actual == model.frame());
                    break;
                case Read::exact:
                    KESTROVA_FUZZ_CHECK(actual == model.exact(op.count));
                    break;
                case Read::some:
                    KESTROVA_FUZZ_CHECK(model.some(actual));
                    break;
            }
        }
        closedByReader = model.closed();
    }
    // A length over maxFrame must have closed the connection by itself: the
    // engine's end sees the end of the stream before anything here closes it
    // (if it did not, this waits for ever and the run times out).
    if (closedByReader)
        co_await awaitPeerEnd(run);
    connection->close();
}

asio::awaitable<void> writePieces(Run* run, Protocol::socket& socket) {
    const auto executor = co_await asio::this_coro::executor;
    const Bytes& stream = run->script.stream;
    const auto& pieces = run->script.pieces;
    std::size_t offset = 0;
    for (std::size_t written = 0; offset < stream.size(); ++written) {
        std::size_t size = stream.size() - offset;
        if (!pieces.empty() && written < pieceWritesMax)
            size = std::min(size, pieces[written % pieces.size()]);
        error_code error;
        const auto buffer = asio::buffer(stream.data() + offset, size);
        auto token = asio::redirect_error(asio::use_awaitable, error);
        co_await asio::async_write(socket, buffer, token);
        if (error)
            co_return;  // the connection closed before the stream's end
        offset += size;
        // The connection gets its turn between two pieces, so each tends to
        // arrive in a read of its own.
        co_await asio::post(executor, asio::use_awaitable);
    }
}

asio::awaitable<void> engine(Run* run) {
    const auto executor = co_await asio::this_coro::executor;
    Protocol::acceptor acceptor(executor);
    const int listening = ::fcntl(listener().fd(), F_DUPFD_CLOEXEC, 0);
    KESTROVA_FUZZ_CHECK(listening >= 0);
    acceptor.assign(Protocol(), listening);
    co_await acceptor.async_wait(Protocol::acceptor::wait_read, asio::use_awaitable);
    const int accepted =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    KESTROVA_FUZZ_CHECK(accepted >= 0);
    acceptor.close();
    Protocol::socket socket(executor);
    socket.assign(Protocol(), accepted);

    // The server side of the handshake; a failure escapes as a finding.
    const Bytes challenge(IPCAuthentication::challengeBytes, 0x5a);
    co_await asio::async_write(socket, asio::buffer(challenge), asio::use_awaitable);
    Bytes response(1 + IPCAuthentication::challengeBytes + IPCAuthentication::proofBytes);
    co_await asio::async_read(socket, asio::buffer(response), asio::use_awaitable);
    KESTROVA_FUZZ_CHECK(ipcRole(response[0]) == IPCRole::flow);
    const Bytes client = IPCAuthentication::verifyClient(ByteView(response).subspan(1), capability,
                                                         IPCRole::flow, challenge);
    const Bytes proof =
        IPCAuthentication::serverProof(capability, IPCRole::flow, challenge, client);
    co_await asio::async_write(socket, asio::buffer(proof), asio::use_awaitable);

    co_await writePieces(run, socket);
    error_code ignored;
    socket.shutdown(Protocol::socket::shutdown_send, ignored);

    // The connection sends nothing after its handshake; wait for its end.
    for (;;) {
        std::uint8_t byte = 0;
        error_code error;
        auto token = asio::redirect_error(asio::use_awaitable, error);
        const std::size_t count = co_await socket.async_read_some(asio::buffer(&byte, 1), token);
        if (error)
            break;
        KESTROVA_FUZZ_CHECK(count == 0);
    }
    run->peerSawEnd = true;
    run->peerEnd.cancel();
}

void rethrow(std::exception_ptr error) {
    if (error)
        std::rethrow_exception(error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrova::fuzz::Input input(data, size);
    asio::io_context io(1);
    Run run{scriptOf(input), false, asio::steady_timer(io, asio::steady_timer::time_point::max())};
    auto connection = IPCConnection::create(io.get_executor(), listener().path());
    asio::co_spawn(io, engine(&run), rethrow);
    asio::co_spawn(io, reader(&run, std::move(connection)), rethrow);
    // An exception of any other type than IPCError leaves here.
    io.run();
    return 0;
}
