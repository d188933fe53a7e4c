#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "base/Bytes.hpp"
#include "platform/flow/Endpoint.hpp"

// The flows the system intercepts, as the data path sees them: a TCP byte
// stream or a run of UDP datagrams that an application opened, claimed from
// the system and now carried by us.
//
// Threading contract, shared by every implementation:
// - flows are shared (std::shared_ptr); every operation may be called from any
//   thread, and each completion is delivered on the awaiting coroutine's own
//   executor, never inline from another caller;
// - one read and one write may be in flight at the same time (from two
//   coroutines); a second read while one is pending, or a second write, fails
//   with std::errc::operation_in_progress;
// - closeRead()/closeWrite() may be called at any time from any thread, also
//   while a read and a write are pending: a pending read then completes as an
//   end (no data, no error) unless data beat the close to it, a pending write
//   with an error; every later read on a closed side is an end, every later
//   write fails with std::errc::broken_pipe;
// - closeWithError() closes both sides as those do, for this side of the flow;
//   only the application sees the difference;
// - no operation has a time-out: a read waits until data, an end or an error
//   arrives, or until its side is closed.
namespace kestrova {

class TCPFlow;
class UDPFlow;

// An operation without a value reports a std::error_code, success as the empty (default) code: a
// flow's failures are the platform's errno codes, none of which has the value 0. A read gives
// its data or an error, never both: the data path meets no data that came with a failure.

// What one TCP read gives. No data, or empty data, is the end of the application's stream.
struct TCPChunk {
    std::optional<Bytes> data;
    friend bool operator==(const TCPChunk&, const TCPChunk&) = default;
};
using TCPReadResult = boost::system::result<TCPChunk>;

// What one batch read from a UDP flow gives: the datagrams and, in the same order, the endpoint
// each was sent to. Either list may be missing and their lengths may differ; the data path checks
// that. Two empty lists mean that the flow has ended.
struct UDPBatch {
    std::optional<std::vector<Bytes>> datagrams;
    std::optional<std::vector<Endpoint>> endpoints;
    friend bool operator==(const UDPBatch&, const UDPBatch&) = default;
};
using UDPReadResult = boost::system::result<UDPBatch>;

class AppProxyFlow {
  public:
    virtual ~AppProxyFlow() = default;

    // Open with no local endpoint. Completes once, with the empty code on success;
    // once either side is closed, with std::errc::operation_canceled.
    virtual boost::asio::awaitable<std::error_code> open() = 0;

    // Close one side with no error: immediate, no result, idempotent. The
    // application sees its flow end, not fail.
    virtual void closeRead() = 0;
    virtual void closeWrite() = 0;

    // Ends both sides with an error: the application sees its flow fail, not end (a TCP
    // connection is reset; a UDP flow's next read fails). Immediate, idempotent, any thread.
    virtual void closeWithError() = 0;

    // The audit token of the process that opened the flow, when known.
    virtual std::optional<Bytes> sourceAuditToken() const = 0;

    // The strand the flow serialises its operations on, when it has one. A caller whose own tasks
    // run there is served on its thread, without a hop to another thread and back.
    virtual std::optional<boost::asio::any_io_executor> strand() const { return std::nullopt; }

    // The flow as the kind it is, or null: every flow is exactly one of them
    // (or, for a flow of some other kind, neither).
    virtual TCPFlow* asTCP() { return nullptr; }
    virtual UDPFlow* asUDP() { return nullptr; }

  protected:
    AppProxyFlow() = default;
    AppProxyFlow(const AppProxyFlow&) = delete;
    AppProxyFlow& operator=(const AppProxyFlow&) = delete;
};

class TCPFlow : public AppProxyFlow {
  public:
    // The destination the application asked for.
    virtual Endpoint remoteEndpoint() const = 0;

    // One read: the bytes that are there, an end, or an error.
    virtual boost::asio::awaitable<TCPReadResult> read() = 0;

    // Completes once every byte is taken, or with an error.
    virtual boost::asio::awaitable<std::error_code> write(Bytes data) = 0;

    TCPFlow* asTCP() final { return this; }
};

class UDPFlow : public AppProxyFlow {
  public:
    // The application socket's local address; may be absent.
    virtual std::optional<Endpoint> localEndpoint() const = 0;

    // One batch: the datagrams that are there, an end, or an error.
    virtual boost::asio::awaitable<UDPReadResult> readDatagrams() = 0;

    // Hands the datagrams to the application, each as sent by the endpoint in
    // the same position. Lists of different lengths fail with
    // std::errc::invalid_argument before anything is sent.
    virtual boost::asio::awaitable<std::error_code> writeDatagrams(
        std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints) = 0;

    UDPFlow* asUDP() final { return this; }
};

}  // namespace kestrova
