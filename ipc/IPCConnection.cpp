#include "ipc/IPCConnection.hpp"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/Errors.hpp"
#include "ipc/CallbackGate.hpp"
#include "ipc/FrameCodec.hpp"
#include "ipc/IPCAuthentication.hpp"
#include "ipc/StreamConnection.hpp"
#include "platform/Deadline.hpp"

namespace kestrova {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Timeout = std::optional<Limits::Seconds>;
using Connection = std::shared_ptr<StreamConnection>;

// What a time-out does to the connection: force-cancel it. Weak, so a pending
// gate does not keep the stream alive on its own.
std::function<void()> closer(const Connection& connection) {
    return [weak = std::weak_ptr<StreamConnection>(connection)] {
        if (auto c = weak.lock())
            c->cancel();
    };
}

// The awaitable operations below are built in plain functions and only awaited
// in the coroutines: g++ 12 destroys a lambda or a braced temporary twice when
// it is created inside a co_await expression.

asio::awaitable<CallbackGate<Bytes>::Result> exactOperation(const asio::any_io_executor& executor,
                                                            Timeout timeout,
                                                            const Connection& connection,
                                                            std::size_t count) {
    using Gate = CallbackGate<Bytes>;
    return Gate::wait(
        executor, timeout, closer(connection),
        [connection, count](std::shared_ptr<Gate> gate) {
            connection->receive(count, count,
                                [gate, count](const error_code& error, Bytes bytes, bool) {
                                    // A stream that ended early gives fewer bytes.
                                    if (!error && bytes.size() == count) {
                                        gate->finish(std::move(bytes));
                                    } else {
                                        gate->finish(IPCError::disconnected);
                                    }
                                });
        },
        asio::use_awaitable);
}

asio::awaitable<CallbackGate<void>::Result> sendOperation(const asio::any_io_executor& executor,
                                                          Timeout timeout,
                                                          const Connection& connection,
                                                          Bytes data) {
    using Gate = CallbackGate<void>;
    return Gate::wait(
        executor, timeout, closer(connection),
        [connection, bytes = std::move(data)](std::shared_ptr<Gate> gate) mutable {
            connection->send(std::move(bytes), [gate](const error_code& error) {
                if (error) {
                    gate->finish(IPCError::disconnected);
                } else {
                    gate->finish(std::monostate{});
                }
            });
        },
        asio::use_awaitable);
}

// Operations without a time-out skip the gate: the connection's own completion resumes the
// caller on its executor, and its error becomes the channel's.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

auto directReceive(const Connection& connection, std::size_t min, std::size_t max) {
    return connection->receive(min, max, asTuple);
}

auto directSend(const Connection& connection, Bytes data) {
    return connection->send(std::move(data), asTuple);
}

auto directShutdown(const Connection& connection) {
    return connection->shutdownSend(asTuple);
}

}  // namespace

std::shared_ptr<IPCConnection> IPCConnection::create(asio::any_io_executor executor,
                                                     std::string socket,
                                                     Limits::Seconds stepTimeout) {
    return std::shared_ptr<IPCConnection>(
        new IPCConnection(std::move(executor), std::move(socket), stepTimeout));
}

IPCConnection::IPCConnection(asio::any_io_executor executor, std::string socket,
                             Limits::Seconds stepTimeout)
    : executor_(executor),
      connection_(StreamConnection::create(std::move(executor), std::move(socket))),
      stepTimeout_(stepTimeout) {}

IPCConnection::~IPCConnection() {
    connection_->cancelGracefully();
}

void IPCConnection::close() {
    connection_->cancel();
}

asio::awaitable<void> IPCConnection::connect(std::string capability, IPCRole role) {
    const auto self = shared_from_this();
    // One deadline for the handshake, moved on at each step; once a step's time has passed it
    // cancels the connection, which fails that step.
    const auto deadline = Deadline::create(executor_, closer(connection_));
    deadline->expiresAfter(stepTimeout_);
    auto started = connection_->start(asTuple);
    auto [state] = co_await std::move(started);
    if (state != StreamConnection::State::ready) {
        deadline->clear();
        throw deadline->expired() ? IPCError::timedOut : IPCError::disconnected;
    }

    try {
        deadline->expiresAfter(stepTimeout_);
        const Bytes server = co_await readExactly(IPCAuthentication::challengeBytes);
        Bytes client(IPCAuthentication::challengeBytes);
        if (RAND_bytes(client.data(), static_cast<int>(client.size())) != 1) {
            throw IPCError::unauthorized;
        }
        // An unusable capability is found here, before anything is sent.
        const Bytes proof = IPCAuthentication::clientResponse(capability, role, server, client);
        Bytes response;
        response.reserve(1 + proof.size());
        response.push_back(byteOf(role));
        response.insert(response.end(), proof.begin(), proof.end());
        deadline->expiresAfter(stepTimeout_);
        co_await sendOwned(std::move(response), std::nullopt);
        deadline->expiresAfter(stepTimeout_);
        const Bytes serverProof = co_await readExactly(IPCAuthentication::proofBytes);
        deadline->clear();
        IPCAuthentication::verifyServer(serverProof, capability, role, server, client);
    } catch (const IPCError& error) {
        deadline->clear();
        close();
        // A step the deadline cut short failed because the connection was cancelled.
        throw deadline->expired() ? IPCError::timedOut : error;
    } catch (...) {
        deadline->clear();
        // Whatever ended the handshake, also asio's error for a cancelled caller, the stream
        // cannot be authenticated any more.
        close();
        throw;
    }
}

asio::awaitable<Bytes> IPCConnection::readExactly(std::size_t count,
                                                  std::optional<Limits::Seconds> timeout) {
    if (count < 1 || count > maxFrame)
        throw IPCError::invalidFrame;
    const auto self = shared_from_this();
    if (timeout) {
        auto result = co_await exactOperation(executor_, timeout, connection_, count);
        co_return gateValue<Bytes>(std::move(result));
    }
    auto operation = directReceive(connection_, count, count);
    auto [error, bytes, endOfStream] = co_await std::move(operation);
    // A stream that ended early gives fewer bytes.
    if (error || bytes.size() != count)
        throw IPCError::disconnected;
    co_return std::move(bytes);
}

asio::awaitable<Bytes> IPCConnection::receiveFrame() {
    const auto self = shared_from_this();
    const Bytes header = co_await readExactly(FrameCodec::headerBytes);
    const std::uint32_t length = FrameCodec::announced(header.data());
    if (length > maxFrame) {
        // The rest of the stream cannot be framed any more.
        close();
        throw IPCError::invalidFrame;
    }
    if (length == 0)
        co_return Bytes{};
    co_return co_await readExactly(length);
}

asio::awaitable<void> IPCConnection::sendFrame(ByteView payload) {
    auto frame = FrameCodec::frame(payload);
    if (!frame)
        throw IPCError::invalidFrame;
    const auto self = shared_from_this();
    co_await sendOwned(std::move(*frame), std::nullopt);
}

asio::awaitable<void> IPCConnection::send(ByteView data, std::optional<Limits::Seconds> timeout) {
    // The stream keeps its own copy: a send that timed out may still be in the
    // kernel's hands after the caller's buffer is gone.
    co_await sendOwned(Bytes(data.begin(), data.end()), timeout);
}

asio::awaitable<void> IPCConnection::sendOwned(Bytes data, std::optional<Limits::Seconds> timeout) {
    const auto self = shared_from_this();
    if (timeout) {
        auto result = co_await sendOperation(executor_, timeout, connection_, std::move(data));
        gateValue<void>(std::move(result));
        co_return;
    }
    auto operation = directSend(connection_, std::move(data));
    auto [error] = co_await std::move(operation);
    if (error)
        throw IPCError::disconnected;
}

asio::awaitable<std::optional<Bytes>> IPCConnection::receiveSome() {
    const auto self = shared_from_this();
    auto operation = directReceive(connection_, 1, Limits::rawReceiveMax);
    auto [error, bytes, endOfStream] = co_await std::move(operation);
    if (error)
        throw IPCError::disconnected;
    // Bytes that arrived together with the end are still delivered; the next call reports the end.
    if (!bytes.empty())
        co_return std::optional<Bytes>(std::move(bytes));
    if (endOfStream)
        co_return std::nullopt;
    throw IPCError::disconnected;
}

asio::awaitable<void> IPCConnection::finishWrite() {
    // An empty send is queued behind every earlier one and writes nothing.
    Bytes nothing;
    co_await sendOwned(std::move(nothing), std::nullopt);
}

asio::awaitable<void> IPCConnection::shutdownWrite() {
    const auto self = shared_from_this();
    auto operation = directShutdown(connection_);
    auto [error] = co_await std::move(operation);
    if (error)
        throw IPCError::disconnected;
}

}  // namespace kestrova
