#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/flow/Flow.hpp"
#include "tests/support/FlowResults.hpp"

// Scriptable flows for tests: what the application would send is queued in
// advance or pushed while the flow runs, what the data path hands to the
// application is captured, and any operation can be made to fail or to wait
// until the test releases it. Every method may be called from any thread.
//
// Reads take queued results in order; with nothing queued a read stays pending
// until a result is pushed or the read side is closed. Opens and writes take the
// next scripted step (by default: success); a held step stays pending until the
// test releases it or the flow is closed. The waits block the calling (test)
// thread until the condition holds or the time-out passes, and say which.
namespace kestrova {

// The calls an in-memory flow records, in the order they were made.
enum class FlowCall { open, closeRead, closeWrite, closeWithError };

namespace detail {

// One pending completion of an in-memory flow operation. Keeps the awaiting
// coroutine's executor busy until it completes, so a pool does not run dry
// under a waiting test.
template <class Result>
class PendingFlowOperation {
  public:
    PendingFlowOperation(boost::asio::any_completion_handler<void(Result)> handler,
                         const boost::asio::any_io_executor& executor);
    // Posts the completion to the awaiting coroutine's executor; never inline.
    void complete(Result result) &&;

  private:
    boost::asio::any_completion_handler<void(Result)> handler_;
    boost::asio::any_io_executor work_;
};

// Completions taken under a flow's lock and posted when this goes, which is
// after the lock is released (declare it first): the awaiting side may
// destroy the flow as soon as its operation has completed.
class FlowCompletions {
  public:
    FlowCompletions() = default;
    FlowCompletions(const FlowCompletions&) = delete;
    FlowCompletions& operator=(const FlowCompletions&) = delete;
    ~FlowCompletions();

    template <class Result>
    void add(PendingFlowOperation<Result> operation, Result result) {
        auto shared = std::make_shared<PendingFlowOperation<Result>>(std::move(operation));
        actions_.emplace_back([shared, result = std::move(result)]() mutable {
            std::move(*shared).complete(std::move(result));
        });
    }

  private:
    std::vector<std::function<void()>> actions_;
};

// What the TCP and UDP in-memory flows share: the open script, the two sides'
// close state and the records of those calls.
template <class Interface>
class InMemoryFlowBase : public Interface {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration defaultWait = std::chrono::seconds{20};

    boost::asio::awaitable<std::error_code> open() override;
    void closeRead() override;
    void closeWrite() override;
    // Closes both sides as closeRead() and closeWrite() do; recorded as a call of its own.
    void closeWithError() override;
    std::optional<Bytes> sourceAuditToken() const override;

    // The result of the next open (default: success).
    void pushOpenResult(std::error_code result);
    // The next open stays pending until releaseOpen(), or until a side of the
    // flow is closed (then it fails with std::errc::operation_canceled).
    void holdNextOpen();
    // Completes a held open with `result`; false when none is pending.
    bool releaseOpen(std::error_code result = {});

    std::size_t openCount() const;
    std::size_t closeReadCount() const;
    std::size_t closeWriteCount() const;
    std::size_t closeWithErrorCount() const;
    std::size_t readCount() const;   // reads asked for, whatever their outcome
    std::size_t writeCount() const;  // writes asked for, whatever their outcome
    std::vector<FlowCall> calls() const;
    bool readPending() const;
    bool writePending() const;

    bool waitForOpen(std::size_t count = 1, Clock::duration timeout = defaultWait) const;
    bool waitForCloseRead(std::size_t count = 1, Clock::duration timeout = defaultWait) const;
    bool waitForCloseWrite(std::size_t count = 1, Clock::duration timeout = defaultWait) const;
    bool waitForCloseWithError(std::size_t count = 1, Clock::duration timeout = defaultWait) const;
    // Both sides closed, by the two closes or by closeWithError().
    bool waitForClosed(Clock::duration timeout = defaultWait) const;
    bool waitForPendingRead(Clock::duration timeout = defaultWait) const;
    bool waitForPendingWrite(Clock::duration timeout = defaultWait) const;

  protected:
    explicit InMemoryFlowBase(std::optional<Bytes> auditToken);

    // Under mutex_, once a side is closed: complete its pending operation.
    virtual void endPendingRead(FlowCompletions& completions) = 0;
    virtual void failPendingWrite(FlowCompletions& completions) = 0;
    virtual bool hasPendingRead() const = 0;
    virtual bool hasPendingWrite() const = 0;

    template <class Condition>
    bool waitUntil(Clock::duration timeout, Condition condition) const {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, timeout, condition);
    }
    // Under mutex_, after any change a wait may be watching.
    void changed() { changed_.notify_all(); }

    mutable std::mutex mutex_;
    bool readClosed_ = false;
    bool writeClosed_ = false;
    std::size_t reads_ = 0;
    std::size_t writes_ = 0;

  private:
    struct OpenStep {
        std::error_code result;
        bool hold = false;
    };

    mutable std::condition_variable changed_;
    const std::optional<Bytes> auditToken_;
    std::deque<OpenStep> openSteps_;
    std::optional<PendingFlowOperation<std::error_code>> pendingOpen_;
    std::vector<FlowCall> calls_;
    std::size_t opens_ = 0;
    std::size_t closeReads_ = 0;
    std::size_t closeWrites_ = 0;
    std::size_t closesWithError_ = 0;
};

// The next write's step: its result, or held until released.
struct FlowWriteStep {
    std::error_code result;
    bool hold = false;
};

}  // namespace detail

class InMemoryTCPFlow final : public detail::InMemoryFlowBase<TCPFlow> {
  public:
    static std::shared_ptr<InMemoryTCPFlow> create(Endpoint remote,
                                                   std::optional<Bytes> auditToken = std::nullopt);

    Endpoint remoteEndpoint() const override;
    boost::asio::awaitable<TCPReadResult> read() override;
    boost::asio::awaitable<std::error_code> write(Bytes data) override;

    // Reads, in the order pushed.
    void pushRead(Bytes data);  // bytes (empty bytes read as an end)
    void pushEnd();             // no bytes, no error
    void pushReadError(std::error_code error);
    void pushReadResult(TCPReadResult result);  // anything else, e.g. no bytes and no error

    // Writes. A failed write is not captured; neither is one cut off by closeWrite().
    void pushWriteResult(std::error_code result);
    void holdNextWrite();
    // Completes a held write with `result` (captured on success); false when
    // none is pending.
    bool releaseWrite(std::error_code result = {});

    std::vector<Bytes> writes() const;  // every write taken, in order
    Bytes written() const;              // the same, joined
    bool waitForWrites(std::size_t count, Clock::duration timeout = defaultWait) const;
    bool waitForWritten(std::size_t bytes, Clock::duration timeout = defaultWait) const;

  private:
    InMemoryTCPFlow(Endpoint remote, std::optional<Bytes> auditToken);
    void endPendingRead(detail::FlowCompletions& completions) override;
    void failPendingWrite(detail::FlowCompletions& completions) override;
    bool hasPendingRead() const override { return pendingRead_.has_value(); }
    bool hasPendingWrite() const override { return pendingWrite_.has_value(); }
    void push(TCPReadResult result);

    struct PendingWrite {
        detail::PendingFlowOperation<std::error_code> operation;
        Bytes data;
    };

    const Endpoint remote_;
    std::deque<TCPReadResult> readQueue_;
    std::optional<detail::PendingFlowOperation<TCPReadResult>> pendingRead_;
    std::deque<detail::FlowWriteStep> writeSteps_;
    std::optional<PendingWrite> pendingWrite_;
    std::vector<Bytes> taken_;
    std::size_t takenBytes_ = 0;
};

// One writeDatagrams() call as the flow took it.
struct DatagramWrite {
    std::vector<Bytes> datagrams;
    std::vector<Endpoint> endpoints;
    friend bool operator==(const DatagramWrite&, const DatagramWrite&) = default;
};

class InMemoryUDPFlow final : public detail::InMemoryFlowBase<UDPFlow> {
  public:
    static std::shared_ptr<InMemoryUDPFlow> create(std::optional<Endpoint> local,
                                                   std::optional<Bytes> auditToken = std::nullopt);

    std::optional<Endpoint> localEndpoint() const override;
    boost::asio::awaitable<UDPReadResult> readDatagrams() override;
    boost::asio::awaitable<std::error_code> writeDatagrams(
        std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints) override;

    // Batches, in the order pushed. The lists are taken as given, so missing
    // or mismatched lists can be scripted with pushReadResult().
    void pushDatagrams(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints);
    void pushEnd();  // two empty lists, no error
    void pushReadError(std::error_code error);
    void pushReadResult(UDPReadResult result);

    // Writes, as for TCP. Mismatched lists fail before the script is consulted.
    void pushWriteResult(std::error_code result);
    void holdNextWrite();
    bool releaseWrite(std::error_code result = {});

    std::vector<DatagramWrite> writes() const;
    bool waitForWrites(std::size_t count, Clock::duration timeout = defaultWait) const;

  private:
    InMemoryUDPFlow(std::optional<Endpoint> local, std::optional<Bytes> auditToken);
    void endPendingRead(detail::FlowCompletions& completions) override;
    void failPendingWrite(detail::FlowCompletions& completions) override;
    bool hasPendingRead() const override { return pendingRead_.has_value(); }
    bool hasPendingWrite() const override { return pendingWrite_.has_value(); }
    void push(UDPReadResult result);

    struct PendingWrite {
        detail::PendingFlowOperation<std::error_code> operation;
        DatagramWrite write;
    };

    const std::optional<Endpoint> local_;
    std::deque<UDPReadResult> readQueue_;
    std::optional<detail::PendingFlowOperation<UDPReadResult>> pendingRead_;
    std::deque<detail::FlowWriteStep> writeSteps_;
    std::optional<PendingWrite> pendingWrite_;
    std::vector<DatagramWrite> taken_;
};

}  // namespace kestrova
