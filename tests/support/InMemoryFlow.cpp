#include "tests/support/InMemoryFlow.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace kestrova {

namespace asio = boost::asio;

namespace {

std::error_code cancelled() {
    return std::make_error_code(std::errc::operation_canceled);
}
std::error_code inProgress() {
    return std::make_error_code(std::errc::operation_in_progress);
}
std::error_code writeSideClosed() {
    return std::make_error_code(std::errc::broken_pipe);
}

// Starts one operation: `start` runs when the caller awaits, with the pending
// completion, and either hands it to the completions or keeps it.
template <class Result, class Start>
asio::awaitable<Result> initiate(Start start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [start = std::move(start)](auto handler) mutable {
            // Taken before the handler's type is erased: the awaiting
            // coroutine's executor, where the completion must run.
            const asio::any_io_executor executor = asio::get_associated_executor(handler);
            detail::FlowCompletions completions;
            start(
                detail::PendingFlowOperation<Result>{
                    asio::any_completion_handler<void(Result)>{std::move(handler)}, executor},
                completions);
        },
        asio::use_awaitable);
}

template <class T>
T take(std::optional<T>& slot) {
    T value = std::move(*slot);
    slot.reset();
    return value;
}

template <class T>
T takeFront(std::deque<T>& queue, T fallback) {
    if (queue.empty())
        return fallback;
    T front = std::move(queue.front());
    queue.pop_front();
    return front;
}

}  // namespace

namespace detail {

template <class Result>
PendingFlowOperation<Result>::PendingFlowOperation(
    asio::any_completion_handler<void(Result)> handler, const asio::any_io_executor& executor)
    : handler_(std::move(handler)),
      work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)) {}

template <class Result>
void PendingFlowOperation<Result>::complete(Result result) && {
    asio::post(work_, [handler = std::move(handler_), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
    });
    work_ = asio::any_io_executor{};
}

FlowCompletions::~FlowCompletions() {
    for (auto& action : actions_)
        action();
}

template class PendingFlowOperation<std::error_code>;
template class PendingFlowOperation<TCPReadResult>;
template class PendingFlowOperation<UDPReadResult>;

template <class Interface>
InMemoryFlowBase<Interface>::InMemoryFlowBase(std::optional<Bytes> auditToken)
    : auditToken_(std::move(auditToken)) {}

template <class Interface>
asio::awaitable<std::error_code> InMemoryFlowBase<Interface>::open() {
    return initiate<std::error_code>(
        [this](PendingFlowOperation<std::error_code> operation, FlowCompletions& completions) {
            std::lock_guard lock{mutex_};
            ++opens_;
            calls_.push_back(FlowCall::open);
            changed();
            if (readClosed_ || writeClosed_) {
                return completions.add(std::move(operation), std::error_code{cancelled()});
            }
            if (pendingOpen_)
                return completions.add(std::move(operation), std::error_code{inProgress()});
            auto step = takeFront(openSteps_, OpenStep{});
            if (step.hold) {
                pendingOpen_.emplace(std::move(operation));
                return;
            }
            completions.add(std::move(operation), step.result);
        });
}

template <class Interface>
void InMemoryFlowBase<Interface>::closeRead() {
    FlowCompletions completions;
    std::lock_guard lock{mutex_};
    ++closeReads_;
    calls_.push_back(FlowCall::closeRead);
    changed();
    if (std::exchange(readClosed_, true))
        return;
    endPendingRead(completions);
    if (pendingOpen_)
        completions.add(take(pendingOpen_), std::error_code{cancelled()});
}

template <class Interface>
void InMemoryFlowBase<Interface>::closeWrite() {
    FlowCompletions completions;
    std::lock_guard lock{mutex_};
    ++closeWrites_;
    calls_.push_back(FlowCall::closeWrite);
    changed();
    if (std::exchange(writeClosed_, true))
        return;
    failPendingWrite(completions);
    if (pendingOpen_)
        completions.add(take(pendingOpen_), std::error_code{cancelled()});
}

template <class Interface>
void InMemoryFlowBase<Interface>::closeWithError() {
    FlowCompletions completions;
    std::lock_guard lock{mutex_};
    ++closesWithError_;
    calls_.push_back(FlowCall::closeWithError);
    changed();
    if (!std::exchange(readClosed_, true))
        endPendingRead(completions);
    if (!std::exchange(writeClosed_, true))
        failPendingWrite(completions);
    if (pendingOpen_)
        completions.add(take(pendingOpen_), std::error_code{cancelled()});
}

template <class Interface>
std::optional<Bytes> InMemoryFlowBase<Interface>::sourceAuditToken() const {
    return auditToken_;
}

template <class Interface>
void InMemoryFlowBase<Interface>::pushOpenResult(std::error_code result) {
    std::lock_guard lock{mutex_};
    openSteps_.push_back({result, false});
}

template <class Interface>
void InMemoryFlowBase<Interface>::holdNextOpen() {
    std::lock_guard lock{mutex_};
    openSteps_.push_back({{}, true});
}

template <class Interface>
bool InMemoryFlowBase<Interface>::releaseOpen(std::error_code result) {
    FlowCompletions completions;
    std::lock_guard lock{mutex_};
    if (!pendingOpen_)
        return false;
    completions.add(take(pendingOpen_), result);
    changed();
    return true;
}

template <class Interface>
std::size_t InMemoryFlowBase<Interface>::openCount() const {
    std::lock_guard lock{mutex_};
    return opens_;
}

template <class Interface>
std::size_t InMemoryFlowBase<Interface>::closeReadCount() const {
    std::lock_guard lock{mutex_};
    return closeReads_;
}

template <class Interface>
std::size_t InMemoryFlowBase<Interface>::closeWriteCount() const {
    std::lock_guard lock{mutex_};
    return closeWrites_;
}

template <class Interface>
std::size_t InMemoryFlowBase<Interface>::closeWithErrorCount() const {
    std::lock_guard lock{mutex_};
    return closesWithError_;
}

template <class Interface>
std::size_t InMemoryFlowBase<Interface>::readCount() const {
    std::lock_guard lock{mutex_};
    return reads_;
}

template <class Interface>
std::size_t InMemoryFlowBase<Interface>::writeCount() const {
    std::lock_guard lock{mutex_};
    return writes_;
}

template <class Interface>
std::vector<FlowCall> InMemoryFlowBase<Interface>::calls() const {
    std::lock_guard lock{mutex_};
    return calls_;
}

template <class Interface>
bool InMemoryFlowBase<Interface>::readPending() const {
    std::lock_guard lock{mutex_};
    return hasPendingRead();
}

template <class Interface>
bool InMemoryFlowBase<Interface>::writePending() const {
    std::lock_guard lock{mutex_};
    return hasPendingWrite();
}

template <class Interface>
bool InMemoryFlowBase<Interface>::waitForOpen(std::size_t count, Clock::duration timeout) const {
    return waitUntil(timeout, [&] { return opens_ >= count; });
}

template <class Interface>
bool InMemoryFlowBase<Interface>::waitForCloseRead(std::size_t count,
                                                   Clock::duration timeout) const {
    return waitUntil(timeout, [&] { return closeReads_ >= count; });
}

template <class Interface>
bool InMemoryFlowBase<Interface>::waitForCloseWrite(std::size_t count,
                                                    Clock::duration timeout) const {
    return waitUntil(timeout, [&] { return closeWrites_ >= count; });
}

template <class Interface>
bool InMemoryFlowBase<Interface>::waitForCloseWithError(std::size_t count,
                                                        Clock::duration timeout) const {
    return waitUntil(timeout, [&] { return closesWithError_ >= count; });
}

template <class Interface>
bool InMemoryFlowBase<Interface>::waitForClosed(Clock::duration timeout) const {
    return waitUntil(timeout, [&] { return readClosed_ && writeClosed_; });
}

template <class Interface>
bool InMemoryFlowBase<Interface>::waitForPendingRead(Clock::duration timeout) const {
    return waitUntil(timeout, [&] { return hasPendingRead(); });
}

template <class Interface>
bool InMemoryFlowBase<Interface>::waitForPendingWrite(Clock::duration timeout) const {
    return waitUntil(timeout, [&] { return hasPendingWrite(); });
}

template class InMemoryFlowBase<TCPFlow>;
template class InMemoryFlowBase<UDPFlow>;

}  // namespace detail

using detail::FlowCompletions;
using detail::PendingFlowOperation;

// TCP

std::shared_ptr<InMemoryTCPFlow> InMemoryTCPFlow::create(Endpoint remote,
                                                         std::optional<Bytes> auditToken) {
    return std::shared_ptr<InMemoryTCPFlow>{
        new InMemoryTCPFlow(std::move(remote), std::move(auditToken))};
}

InMemoryTCPFlow::InMemoryTCPFlow(Endpoint remote, std::optional<Bytes> auditToken)
    : InMemoryFlowBase(std::move(auditToken)), remote_(std::move(remote)) {}

Endpoint InMemoryTCPFlow::remoteEndpoint() const {
    return remote_;
}

asio::awaitable<TCPReadResult> InMemoryTCPFlow::read() {
    return initiate<TCPReadResult>([this](PendingFlowOperation<TCPReadResult> operation,
                                          FlowCompletions& completions) {
        std::lock_guard lock{mutex_};
        ++reads_;
        changed();
        if (readClosed_)
            return completions.add(std::move(operation), TCPReadResult{});
        if (pendingRead_) {
            return completions.add(std::move(operation), TCPReadResult{inProgress()});
        }
        if (!readQueue_.empty()) {
            return completions.add(std::move(operation), takeFront(readQueue_, TCPReadResult{}));
        }
        pendingRead_.emplace(std::move(operation));
    });
}

asio::awaitable<std::error_code> InMemoryTCPFlow::write(Bytes data) {
    return initiate<std::error_code>(
        [this, data = std::move(data)](PendingFlowOperation<std::error_code> operation,
                                       FlowCompletions& completions) mutable {
            std::lock_guard lock{mutex_};
            ++writes_;
            changed();
            if (writeClosed_)
                return completions.add(std::move(operation), std::error_code{writeSideClosed()});
            if (pendingWrite_)
                return completions.add(std::move(operation), std::error_code{inProgress()});
            auto step = takeFront(writeSteps_, detail::FlowWriteStep{});
            if (step.hold) {
                pendingWrite_.emplace(PendingWrite{std::move(operation), std::move(data)});
                return;
            }
            if (!step.result) {
                takenBytes_ += data.size();
                taken_.push_back(std::move(data));
            }
            completions.add(std::move(operation), step.result);
        });
}

void InMemoryTCPFlow::push(TCPReadResult result) {
    FlowCompletions completions;
    std::lock_guard lock{mutex_};
    if (readClosed_)
        return;
    if (pendingRead_) {
        completions.add(take(pendingRead_), std::move(result));
        changed();
        return;
    }
    readQueue_.push_back(std::move(result));
}

void InMemoryTCPFlow::pushRead(Bytes data) {
    push(TCPChunk{std::move(data)});
}
void InMemoryTCPFlow::pushEnd() {
    push({});
}
void InMemoryTCPFlow::pushReadError(std::error_code error) {
    push(TCPReadResult{error});
}
void InMemoryTCPFlow::pushReadResult(TCPReadResult result) {
    push(std::move(result));
}

void InMemoryTCPFlow::pushWriteResult(std::error_code result) {
    std::lock_guard lock{mutex_};
    writeSteps_.push_back({result, false});
}

void InMemoryTCPFlow::holdNextWrite() {
    std::lock_guard lock{mutex_};
    writeSteps_.push_back({{}, true});
}

bool InMemoryTCPFlow::releaseWrite(std::error_code result) {
    FlowCompletions completions;
    std::lock_guard lock{mutex_};
    if (!pendingWrite_)
        return false;
    auto pending = take(pendingWrite_);
    if (!result) {
        takenBytes_ += pending.data.size();
        taken_.push_back(std::move(pending.data));
    }
    completions.add(std::move(pending.operation), result);
    changed();
    return true;
}

std::vector<Bytes> InMemoryTCPFlow::writes() const {
    std::lock_guard lock{mutex_};
    return taken_;
}

Bytes InMemoryTCPFlow::written() const {
    std::lock_guard lock{mutex_};
    Bytes joined;
    joined.reserve(takenBytes_);
    for (const auto& chunk : taken_)
        joined.insert(joined.end(), chunk.begin(), chunk.end());
    return joined;
}

bool InMemoryTCPFlow::waitForWrites(std::size_t count, Clock::duration timeout) const {
    return waitUntil(timeout, [&] { return taken_.size() >= count; });
}

bool InMemoryTCPFlow::waitForWritten(std::size_t bytes, Clock::duration timeout) const {
    return waitUntil(timeout, [&] { return takenBytes_ >= bytes; });
}

void InMemoryTCPFlow::endPendingRead(FlowCompletions& completions) {
    readQueue_.clear();
    if (pendingRead_)
        completions.add(take(pendingRead_), TCPReadResult{});
}

void InMemoryTCPFlow::failPendingWrite(FlowCompletions& completions) {
    if (pendingWrite_)
        completions.add(take(pendingWrite_).operation, std::error_code{cancelled()});
}

// UDP

namespace {
UDPReadResult endOfDatagrams() {
    return UDPBatch{std::vector<Bytes>{}, std::vector<Endpoint>{}};
}
}  // namespace

std::shared_ptr<InMemoryUDPFlow> InMemoryUDPFlow::create(std::optional<Endpoint> local,
                                                         std::optional<Bytes> auditToken) {
    return std::shared_ptr<InMemoryUDPFlow>{
        new InMemoryUDPFlow(std::move(local), std::move(auditToken))};
}

InMemoryUDPFlow::InMemoryUDPFlow(std::optional<Endpoint> local, std::optional<Bytes> auditToken)
    : InMemoryFlowBase(std::move(auditToken)), local_(std::move(local)) {}

std::optional<Endpoint> InMemoryUDPFlow::localEndpoint() const {
    return local_;
}

asio::awaitable<UDPReadResult> InMemoryUDPFlow::readDatagrams() {
    return initiate<UDPReadResult>([this](PendingFlowOperation<UDPReadResult> operation,
                                          FlowCompletions& completions) {
        std::lock_guard lock{mutex_};
        ++reads_;
        changed();
        if (readClosed_)
            return completions.add(std::move(operation), endOfDatagrams());
        if (pendingRead_) {
            return completions.add(std::move(operation), UDPReadResult{inProgress()});
        }
        if (!readQueue_.empty()) {
            return completions.add(std::move(operation), takeFront(readQueue_, UDPReadResult{}));
        }
        pendingRead_.emplace(std::move(operation));
    });
}

asio::awaitable<std::error_code> InMemoryUDPFlow::writeDatagrams(std::vector<Bytes> datagrams,
                                                                 std::vector<Endpoint> endpoints) {
    return initiate<std::error_code>(
        [this, write = DatagramWrite{std::move(datagrams), std::move(endpoints)}](
            PendingFlowOperation<std::error_code> operation, FlowCompletions& completions) mutable {
            std::lock_guard lock{mutex_};
            ++writes_;
            changed();
            if (writeClosed_) {
                return completions.add(std::move(operation), std::error_code{writeSideClosed()});
            }
            if (pendingWrite_)
                return completions.add(std::move(operation), std::error_code{inProgress()});
            if (write.datagrams.size() != write.endpoints.size()) {
                return completions.add(
                    std::move(operation),
                    std::error_code{std::make_error_code(std::errc::invalid_argument)});
            }
            auto step = takeFront(writeSteps_, detail::FlowWriteStep{});
            if (step.hold) {
                pendingWrite_.emplace(PendingWrite{std::move(operation), std::move(write)});
                return;
            }
            if (!step.result)
                taken_.push_back(std::move(write));
            completions.add(std::move(operation), step.result);
        });
}

void InMemoryUDPFlow::push(UDPReadResult result) {
    FlowCompletions completions;
    std::lock_guard lock{mutex_};
    if (readClosed_)
        return;
    if (pendingRead_) {
        completions.add(take(pendingRead_), std::move(result));
        changed();
        return;
    }
    readQueue_.push_back(std::move(result));
}

void InMemoryUDPFlow::pushDatagrams(std::vector<Bytes> datagrams, std::vector<Endpoint> endpoints) {
    push(UDPBatch{std::move(datagrams), std::move(endpoints)});
}
void InMemoryUDPFlow::pushEnd() {
    push(endOfDatagrams());
}
void InMemoryUDPFlow::pushReadError(std::error_code error) {
    push(UDPReadResult{error});
}
void InMemoryUDPFlow::pushReadResult(UDPReadResult result) {
    push(std::move(result));
}

void InMemoryUDPFlow::pushWriteResult(std::error_code result) {
    std::lock_guard lock{mutex_};
    writeSteps_.push_back({result, false});
}

void InMemoryUDPFlow::holdNextWrite() {
    std::lock_guard lock{mutex_};
    writeSteps_.push_back({{}, true});
}

bool InMemoryUDPFlow::releaseWrite(std::error_code result) {
    FlowCompletions completions;
    std::lock_guard lock{mutex_};
    if (!pendingWrite_)
        return false;
    auto pending = take(pendingWrite_);
    if (!result)
        taken_.push_back(std::move(pending.write));
    completions.add(std::move(pending.operation), result);
    changed();
    return true;
}

std::vector<DatagramWrite> InMemoryUDPFlow::writes() const {
    std::lock_guard lock{mutex_};
    return taken_;
}

bool InMemoryUDPFlow::waitForWrites(std::size_t count, Clock::duration timeout) const {
    return waitUntil(timeout, [&] { return taken_.size() >= count; });
}

void InMemoryUDPFlow::endPendingRead(FlowCompletions& completions) {
    readQueue_.clear();
    if (pendingRead_)
        completions.add(take(pendingRead_), endOfDatagrams());
}

void InMemoryUDPFlow::failPendingWrite(FlowCompletions& completions) {
    if (pendingWrite_)
        completions.add(take(pendingWrite_).operation, std::error_code{cancelled()});
}

}  // namespace kestrova
