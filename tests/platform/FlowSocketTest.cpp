#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Limits.hpp"
#include "platform/flow/SocketFlow.hpp"
#include "tests/support/FlowResults.hpp"
#include "tests/support/Pattern.hpp"

namespace kestrova {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- the application's end of the socket, used with plain blocking calls

void check(bool ok, const char* what) {
    if (!ok)
        throw std::system_error(errno, std::system_category(), what);
}

// A broken test fails instead of hanging.
void boundWaits(int fd) {
    const timeval generous{20, 0};
    check(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof generous) == 0, "rcvtimeo");
    check(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &generous, sizeof generous) == 0, "sndtimeo");
}

void sendAll(int fd, ByteView data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        check(sent > 0, "send");
        data = data.subspan(static_cast<std::size_t>(sent));
    }
}

Bytes receiveExactly(int fd, std::size_t count) {
    Bytes data(count);
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = ::recv(fd, data.data() + have, count - have, 0);
        check(got > 0, "recv");
        have += static_cast<std::size_t>(got);
    }
    return data;
}

// 0 for an end of stream, -errno for an error, else the byte count.
ssize_t receiveOnce(int fd, std::size_t capacity = 65'536) {
    Bytes buffer(capacity);
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    return got < 0 ? -errno : got;
}

Bytes receiveDatagram(int fd) {
    Bytes buffer(70'000);
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    check(got >= 0, "recv datagram");
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
}

void sendDatagram(int fd, ByteView data) {
    check(::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()),
          "send datagram");
}

using testing::pattern;

struct SocketPair {
    UniqueFd flowSide;
    UniqueFd appSide;
};

SocketPair unixPair(int type) {
    int fds[2];
    check(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    SocketPair pair{UniqueFd{fds[0]}, UniqueFd{fds[1]}};
    boundWaits(pair.appSide.get());
    return pair;
}

sockaddr_storage loopback(int family) {
    sockaddr_storage address{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto& in = reinterpret_cast<sockaddr_in6&>(address);
        in.sin6_family = AF_INET6;
        in.sin6_addr = in6addr_loopback;
    }
    return address;
}

socklen_t lengthOf(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

sockaddr_storage boundAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
    return address;
}

HostEndpoint endpointOf(int fd) {
    const auto address = boundAddress(fd);
    return *numericHostEndpoint(reinterpret_cast<const sockaddr*>(&address),
                                lengthOf(address.ss_family));
}

// The flow side is the connection as a listener accepted it.
SocketPair loopbackTCPPair() {
    UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    check(listener.valid(), "socket");
    auto address = loopback(AF_INET);
    check(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), lengthOf(AF_INET)) == 0,
          "bind");
    check(::listen(listener.get(), 1) == 0, "listen");
    address = boundAddress(listener.get());
    UniqueFd app{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    check(::connect(app.get(), reinterpret_cast<sockaddr*>(&address), lengthOf(AF_INET)) == 0,
          "connect");
    UniqueFd accepted{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    check(accepted.valid(), "accept");
    boundWaits(app.get());
    return {std::move(accepted), std::move(app)};
}

// Two UDP sockets on loopback, each connected to the other.
SocketPair loopbackUDPPair(int family) {
    UniqueFd a{::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    UniqueFd b{::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    check(a.valid() && b.valid(), "socket");
    auto address = loopback(family);
    check(::bind(a.get(), reinterpret_cast<sockaddr*>(&address), lengthOf(family)) == 0, "bind");
    check(::bind(b.get(), reinterpret_cast<sockaddr*>(&address), lengthOf(family)) == 0, "bind");
    auto aAddress = boundAddress(a.get());
    auto bAddress = boundAddress(b.get());
    check(::connect(a.get(), reinterpret_cast<sockaddr*>(&bAddress), lengthOf(family)) == 0,
          "connect");
    check(::connect(b.get(), reinterpret_cast<sockaddr*>(&aAddress), lengthOf(family)) == 0,
          "connect");
    boundWaits(b.get());
    return {std::move(a), std::move(b)};
}

bool holdsSocket(int fd, ino_t inode) {
    struct stat status {};
    return ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &status) == 0 &&
           status.st_ino == inode;
}

ino_t inodeOf(int fd) {
    struct stat status {};
    check(::fstat(fd, &status) == 0, "fstat");
    return status.st_ino;
}

// ---- the data path's end: coroutines on a pool

// Flows run on `pool_`. The test's own coroutines run on the one thread of
// `sequence_`, so the operations a test starts one after the other reach a
// flow in that order: once a later one has completed, an earlier one that has
// not is pending there.
class SocketFlowTest : public ::testing::Test {
  protected:
    template <class T>
    std::future<T> start(asio::awaitable<T> operation) {
        return asio::co_spawn(sequence_, std::move(operation), asio::use_future);
    }

    template <class T>
    std::future<T> startOnPool(asio::awaitable<T> operation) {
        return asio::co_spawn(pool_, std::move(operation), asio::use_future);
    }

    template <class T>
    static T result(std::future<T>& future) {
        if (future.wait_for(20s) != std::future_status::ready) {
            throw std::runtime_error("flow operation never completed");
        }
        return future.get();
    }

    template <class T>
    T run(asio::awaitable<T> operation) {
        auto future = start(std::move(operation));
        return result(future);
    }

    // Each pool's threads touch the other pool for a moment after the operation they ran has
    // completed: a flow's strand still holds work of the awaiting executor, and a caller thread
    // may still be returning from its post into the flows' pool. Both pools finish all their work
    // before either is destroyed.
    ~SocketFlowTest() override {
        sequence_.join();
        pool_.join();
    }

    asio::thread_pool sequence_{1};
    asio::thread_pool pool_{4};
};

const Endpoint remote = endpointWithHostname("example.com", "443");
const std::error_code brokenPipe = std::make_error_code(std::errc::broken_pipe);
const TCPReadResult end{};

TCPReadResult bytesRead(std::string_view text) {
    return TCPChunk{bytesOf(text)};
}

struct StreamTransport {
    const char* name;
    SocketPair (*make)();
    // What the flow's next read gives after the application vanished: the
    // peer's close of a Unix socket is an end; an aborted TCP connection resets.
    std::optional<std::errc> readAfterAbort;
};

class SocketTCPFlowTest : public SocketFlowTest,
                          public ::testing::WithParamInterface<StreamTransport> {
  protected:
    std::shared_ptr<SocketTCPFlow> makeFlow(std::size_t readChunk = Limits::flowReadChunk) {
        auto pair = GetParam().make();
        app_ = std::move(pair.appSide);
        flowInode_ = inodeOf(pair.flowSide.get());
        flowFd_ = pair.flowSide.get();
        return SocketTCPFlow::create(pool_.get_executor(), std::move(pair.flowSide),
                                     {remote, bytesOf("token"), readChunk});
    }

    UniqueFd app_;
    int flowFd_ = -1;
    ino_t flowInode_ = 0;
};

struct Transfer {
    Bytes data;
    std::size_t largestRead = 0;
    std::error_code error;
};

asio::awaitable<Transfer> readToEnd(std::shared_ptr<SocketTCPFlow> flow) {
    Transfer transfer;
    for (;;) {
        auto read = co_await flow->read();
        if (!read) {
            transfer.error = readError(read);
            co_return transfer;
        }
        if (!read->data || read->data->empty())
            co_return transfer;
        transfer.largestRead = std::max(transfer.largestRead, read->data->size());
        transfer.data.insert(transfer.data.end(), read->data->begin(), read->data->end());
    }
}

asio::awaitable<std::error_code> writeInPieces(std::shared_ptr<SocketTCPFlow> flow, Bytes data,
                                               std::size_t piece) {
    for (std::size_t offset = 0; offset < data.size(); offset += piece) {
        const auto last = std::min(data.size(), offset + piece);
        if (auto error = co_await flow->write(Bytes(data.begin() + offset, data.begin() + last))) {
            co_return error;
        }
    }
    co_return std::error_code{};
}

TEST_P(SocketTCPFlowTest, MovesBytesBothWaysAtOnce) {
    auto flow = makeFlow();
    EXPECT_EQ(run(flow->open()), std::error_code{});
    EXPECT_EQ(flow->remoteEndpoint(), remote);
    EXPECT_EQ(flow->sourceAuditToken(), bytesOf("token"));

    const Bytes inbound = pattern(3 * 1024 * 1024 + 17, 1);
    const Bytes outbound = pattern(2 * 1024 * 1024 + 5, 2);
    // One read and one write in flight on the flow at the same time, as the
    // two directions of the data path run them.
    auto reader = startOnPool(readToEnd(flow));
    auto writer = startOnPool(writeInPieces(flow, outbound, 100'000));
    std::thread application{[&] {
        sendAll(app_.get(), inbound);
        ::shutdown(app_.get(), SHUT_WR);
    }};
    const Bytes received = receiveExactly(app_.get(), outbound.size());
    application.join();

    const auto transfer = result(reader);
    EXPECT_EQ(transfer.error, std::error_code{});
    EXPECT_TRUE(transfer.data == inbound);
    EXPECT_LE(transfer.largestRead, Limits::flowReadChunk);
    EXPECT_EQ(result(writer), std::error_code{});
    EXPECT_TRUE(received == outbound);
}

TEST_P(SocketTCPFlowTest, ReadsNoMoreThanTheChunkSize) {
    auto flow = makeFlow(10);
    sendAll(app_.get(), pattern(25, 3));
    ::shutdown(app_.get(), SHUT_WR);
    const auto transfer = run(readToEnd(flow));
    EXPECT_EQ(transfer.data, pattern(25, 3));
    EXPECT_EQ(transfer.largestRead, 10u);
}

TEST_P(SocketTCPFlowTest, ApplicationEndsFirstAndStillReceives) {
    auto flow = makeFlow();
    sendAll(app_.get(), bytesOf("request"));
    ::shutdown(app_.get(), SHUT_WR);
    EXPECT_EQ(run(readToEnd(flow)).data, bytesOf("request"));
    EXPECT_EQ(run(flow->read()), end);  // and again: the end stays

    EXPECT_EQ(run(flow->write(bytesOf("response"))), std::error_code{});
    EXPECT_EQ(receiveExactly(app_.get(), 8), bytesOf("response"));
    flow->closeWrite();
    EXPECT_EQ(receiveOnce(app_.get()), 0);
}

TEST_P(SocketTCPFlowTest, FlowEndsFirstAndStillReads) {
    auto flow = makeFlow();
    flow->closeWrite();
    flow->closeWrite();
    EXPECT_EQ(receiveOnce(app_.get()), 0);  // the application sees its end at once
    EXPECT_EQ(run(flow->write(bytesOf("late"))), brokenPipe);

    sendAll(app_.get(), bytesOf("more"));
    ::shutdown(app_.get(), SHUT_WR);
    EXPECT_EQ(run(readToEnd(flow)).data, bytesOf("more"));
}

TEST_P(SocketTCPFlowTest, ClosingTheReadSideEndsAPendingRead) {
    auto flow = makeFlow();
    auto pending = start(flow->read());
    // Done after the read started: the read now waits in the flow.
    EXPECT_EQ(run(flow->write(bytesOf("x"))), std::error_code{});
    flow->closeRead();
    EXPECT_EQ(result(pending), end);
    EXPECT_EQ(run(flow->read()), end);

    EXPECT_EQ(run(flow->write(bytesOf("y"))), std::error_code{});
    EXPECT_EQ(receiveExactly(app_.get(), 2), bytesOf("xy"));
}

TEST_P(SocketTCPFlowTest, ClosingTheWriteSideFailsAPendingWrite) {
    auto flow = makeFlow();
    // Far more than the socket buffers hold while the application reads nothing.
    auto pending = start(flow->write(Bytes(32 * 1024 * 1024, 0x42)));
    auto read = start(flow->read());
    sendAll(app_.get(), bytesOf("z"));
    EXPECT_EQ(result(read), bytesRead("z"));  // so the write has started

    flow->closeWrite();
    EXPECT_TRUE(result(pending));
    EXPECT_EQ(run(flow->write(bytesOf("late"))), brokenPipe);

    sendAll(app_.get(), bytesOf("still"));
    EXPECT_EQ(result(read = start(flow->read())), bytesRead("still"));
}

TEST_P(SocketTCPFlowTest, OnlyTheSecondCloseReleasesTheDescriptor) {
    struct Case {
        bool closeRead;
        bool closeWrite;
    };
    for (const auto c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        auto flow = makeFlow();
        if (c.closeRead)
            flow->closeRead();
        if (c.closeWrite)
            flow->closeWrite();
        // The closes hand their cancellation and release to the flow's own
        // sequence of operations; one more operation waits for them.
        if (c.closeRead) {
            EXPECT_EQ(run(flow->read()), end);
        } else {
            EXPECT_EQ(run(flow->write(bytesOf("w"))), brokenPipe);
        }
        EXPECT_EQ(holdsSocket(flowFd_, flowInode_), !(c.closeRead && c.closeWrite))
            << c.closeRead << c.closeWrite;
        EXPECT_EQ(run(flow->open()), std::errc::operation_canceled);
    }
}

TEST_P(SocketTCPFlowTest, FailsOnceTheApplicationVanishes) {
    auto flow = makeFlow();
    const linger abort{1, 0};  // a TCP close that resets
    ::setsockopt(app_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    app_.close();

    const auto read = run(flow->read());
    if (const auto expected = GetParam().readAfterAbort) {
        EXPECT_EQ(readError(read), *expected);
    } else {
        EXPECT_EQ(read, end);
    }
    EXPECT_EQ(run(flow->read()), read);  // and stays
    const auto written = run(flow->write(bytesOf("nobody")));
    EXPECT_TRUE(written);
    EXPECT_EQ(run(flow->write(bytesOf("again"))), written);
}

TEST_P(SocketTCPFlowTest, CloseWithErrorEndsPendingOperationsAndReleasesTheDescriptor) {
    auto flow = makeFlow();
    auto pendingWrite = start(flow->write(Bytes(32 * 1024 * 1024, 0x42)));
    auto pendingRead = start(flow->read());
    EXPECT_EQ(run(flow->open()), std::error_code{});  // both operations now wait in the flow
    flow->closeWithError();
    flow->closeWithError();
    EXPECT_EQ(result(pendingRead), end);
    EXPECT_TRUE(result(pendingWrite));
    EXPECT_EQ(run(flow->read()), end);
    EXPECT_EQ(run(flow->write(bytesOf("late"))), brokenPipe);
    EXPECT_FALSE(holdsSocket(flowFd_, flowInode_));
    flow->closeRead();
    flow->closeWrite();
}

// Once both sides were closed cleanly the descriptor is no longer the flow's:
// a late closeWithError must not touch it, and the application keeps its end.
TEST_P(SocketTCPFlowTest, CloseWithErrorAfterBothClosesChangesNothing) {
    auto flow = makeFlow();
    flow->closeRead();
    flow->closeWrite();
    EXPECT_EQ(run(flow->read()), end);  // the release has run
    flow->closeWithError();
    EXPECT_EQ(receiveOnce(app_.get()), 0);
}

// A connection armed to reset when it closes (as the capture arms the connections it takes, so that
// the application sees a reset should the extension die) still closes in order once both sides
// were closed cleanly: every byte the application had not taken yet reaches it, then the end.
TEST_F(SocketFlowTest, ACleanCloseOfAConnectionArmedToResetDeliversEverything) {
    auto pair = loopbackTCPPair();
    const int small = 64 * 1024;
    const int large = 8 * 1024 * 1024;
    check(::setsockopt(pair.appSide.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0,
          "SO_RCVBUF");
    check(::setsockopt(pair.flowSide.get(), SOL_SOCKET, SO_SNDBUF, &large, sizeof large) == 0,
          "SO_SNDBUF");
    const linger reset{1, 0};
    check(::setsockopt(pair.flowSide.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0,
          "SO_LINGER");
    auto flow = SocketTCPFlow::create(pool_.get_executor(), std::move(pair.flowSide),
                                      {remote, std::nullopt});
    // Taken by the kernel, most of it not yet by the application.
    const Bytes data = pattern(256 * 1024, 7);
    EXPECT_EQ(run(flow->write(data)), std::error_code{});
    flow->closeRead();
    flow->closeWrite();
    EXPECT_EQ(run(flow->read()), end);  // the release has run
    Bytes received;
    Bytes buffer(65'536);
    for (;;) {
        const ssize_t n = ::recv(pair.appSide.get(), buffer.data(), buffer.size(), 0);
        ASSERT_GE(n, 0) << std::strerror(errno) << " after " << received.size() << " bytes";
        if (n == 0)
            break;
        received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_TRUE(received == data) << received.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Transports, SocketTCPFlowTest,
    ::testing::Values(StreamTransport{"unix", [] { return unixPair(SOCK_STREAM); }, std::nullopt},
                      StreamTransport{"tcp", loopbackTCPPair, std::errc::connection_reset}),
    [](const auto& info) { return std::string{info.param.name}; });

// What the application's next operation gives once the flow was closed with
// an error, as far as its socket's kind can tell it: a TCP connection is
// reset; a Unix socket fails only when bytes the application sent were still
// unread in the flow, and otherwise shows what a plain close shows.
struct AbortCase {
    const char* name;
    int type;                       // SOCK_STREAM or SOCK_DGRAM
    bool tcp;                       // a loopback TCP connection instead of a Unix pair
    bool applicationSentFirst;      // unread in the flow when it is closed
    bool applicationSends;          // its next operation is a send, not a receive
    std::vector<ssize_t> expected;  // one of these: -errno, or 0 for an end of stream
};

void PrintTo(const AbortCase& c, std::ostream* out) {
    *out << c.name;
}

::testing::AssertionResult isOneOf(ssize_t seen, const std::vector<ssize_t>& expected) {
    if (std::find(expected.begin(), expected.end(), seen) != expected.end())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "saw " << seen << ", expected one of " << ::testing::PrintToString(expected);
}

const AbortCase abortCases[] = {
    {"TcpIsReset", SOCK_STREAM, true, false, false, {-ECONNRESET}},
    {"TcpWithUnreadBytesIsReset", SOCK_STREAM, true, true, false, {-ECONNRESET}},
    {"UnixStreamWithUnreadBytesFails", SOCK_STREAM, false, true, false, {-ECONNRESET}},
    {"UnixStreamOtherwiseEnds", SOCK_STREAM, false, false, false, {0}},
    {"UnixDatagramsWithUnreadOnesFail", SOCK_DGRAM, false, true, false, {-ECONNRESET}},
    // Refused instead once the flow's descriptor is gone.
    {"UnixDatagramsOtherwiseFailTheNextSend",
     SOCK_DGRAM,
     false,
     false,
     true,
     {-EPIPE, -ECONNREFUSED}},
};

class CloseWithErrorTest : public SocketFlowTest,
                           public ::testing::WithParamInterface<AbortCase> {};

TEST_P(CloseWithErrorTest, TheApplicationSeesWhatItsSocketCanTell) {
    const auto& c = GetParam();
    auto pair = c.tcp ? loopbackTCPPair() : unixPair(c.type);
    std::shared_ptr<AppProxyFlow> flow;
    if (c.type == SOCK_STREAM) {
        flow = SocketTCPFlow::create(pool_.get_executor(), std::move(pair.flowSide),
                                     {remote, std::nullopt});
    } else {
        flow = SocketUDPFlow::create(pool_.get_executor(), std::move(pair.flowSide),
                                     {std::nullopt, remote, std::nullopt});
    }
    if (c.applicationSentFirst) {
        if (c.type == SOCK_STREAM) {
            sendAll(pair.appSide.get(), bytesOf("unread"));
        } else {
            sendDatagram(pair.appSide.get(), bytesOf("unread"));
        }
    }
    flow->closeWithError();
    if (c.applicationSends) {
        const ssize_t sent = ::send(pair.appSide.get(), "x", 1, MSG_NOSIGNAL);
        EXPECT_TRUE(isOneOf(sent < 0 ? -errno : sent, c.expected));
    } else {
        EXPECT_TRUE(isOneOf(receiveOnce(pair.appSide.get()), c.expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseWithErrorTest, ::testing::ValuesIn(abortCases),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(SocketFlowTest, RefusesWhatItCannotCarry) {
    EXPECT_THROW(SocketTCPFlow::create(pool_.get_executor(), unixPair(SOCK_DGRAM).flowSide, {}),
                 std::system_error);
    EXPECT_THROW(SocketTCPFlow::create(pool_.get_executor(),
                                       UniqueFd{::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)}, {}),
                 std::system_error);
    for (const std::size_t chunk : {std::size_t{0}, Limits::flowReadChunkMax + 1}) {
        EXPECT_THROW(SocketTCPFlow::create(pool_.get_executor(), unixPair(SOCK_STREAM).flowSide,
                                           {remote, std::nullopt, chunk}),
                     std::invalid_argument);
    }
    EXPECT_NO_THROW(SocketTCPFlow::create(pool_.get_executor(), unixPair(SOCK_STREAM).flowSide,
                                          {remote, std::nullopt, Limits::flowReadChunkMax}));

    EXPECT_THROW(SocketUDPFlow::create(pool_.get_executor(), unixPair(SOCK_STREAM).flowSide,
                                       {std::nullopt, remote, std::nullopt}),
                 std::system_error);
    // A Unix socket has no original destinations to report.
    EXPECT_THROW(SocketUDPFlow::create(pool_.get_executor(), unixPair(SOCK_DGRAM).flowSide, {}),
                 std::invalid_argument);
}

// ---- UDP

struct DatagramTransport {
    const char* name;
    int family;  // AF_UNIX, AF_INET, AF_INET6
    bool fixedDestination;
};

const Endpoint fixedDestination = endpointWithHostname("198.51.100.1", "5353");
const Endpoint application = endpointWithHostname("192.0.2.9", "40000");

struct DatagramFlow {
    std::shared_ptr<SocketUDPFlow> flow;
    UniqueFd app;
    Endpoint destination;  // what every datagram of the application must read with
};

DatagramFlow makeDatagramFlow(asio::thread_pool& pool, const DatagramTransport& transport) {
    auto pair =
        transport.family == AF_UNIX ? unixPair(SOCK_DGRAM) : loopbackUDPPair(transport.family);
    Endpoint destination =
        transport.fixedDestination ? fixedDestination : Endpoint{endpointOf(pair.flowSide.get())};
    auto flow = SocketUDPFlow::create(
        pool.get_executor(), std::move(pair.flowSide),
        {application, transport.fixedDestination ? std::optional{destination} : std::nullopt,
         bytesOf("token")});
    return {std::move(flow), std::move(pair.appSide), std::move(destination)};
}

const UDPReadResult datagramsEnd{UDPBatch{std::vector<Bytes>{}, std::vector<Endpoint>{}}};

class SocketUDPFlowTest : public SocketFlowTest,
                          public ::testing::WithParamInterface<DatagramTransport> {
  protected:
    void SetUp() override {
        try {
            flow_ = makeDatagramFlow(pool_, GetParam());
        } catch (const std::system_error& error) {
            if (GetParam().family == AF_INET6)
                GTEST_SKIP() << "no IPv6 loopback: " << error.what();
            throw;
        }
    }

    // Reads batches until `count` datagrams came.
    UDPReadResult readDatagrams(std::size_t count) {
        UDPBatch all{std::vector<Bytes>{}, std::vector<Endpoint>{}};
        while (all.datagrams->size() < count) {
            auto batch = run(flow_.flow->readDatagrams());
            if (!batch || !batch->datagrams || !batch->endpoints)
                return batch;
            all.datagrams->insert(all.datagrams->end(), batch->datagrams->begin(),
                                  batch->datagrams->end());
            all.endpoints->insert(all.endpoints->end(), batch->endpoints->begin(),
                                  batch->endpoints->end());
        }
        return all;
    }

    DatagramFlow flow_;
};

TEST_P(SocketUDPFlowTest, MovesDatagramsBothWaysWithTheirDestinations) {
    auto& flow = *flow_.flow;
    EXPECT_EQ(run(flow.open()), std::error_code{});
    EXPECT_EQ(flow.localEndpoint(), application);
    EXPECT_EQ(flow.sourceAuditToken(), bytesOf("token"));

    const std::vector<Bytes> sent{bytesOf("first"), Bytes{}, pattern(1'200, 4)};
    for (const auto& datagram : sent)
        sendDatagram(flow_.app.get(), datagram);
    EXPECT_EQ(readDatagrams(sent.size()),
              (UDPBatch{sent, std::vector<Endpoint>(sent.size(), flow_.destination)}));

    const std::vector<Bytes> replies{bytesOf("reply"), Bytes{}, pattern(900, 5)};
    EXPECT_EQ(run(flow.writeDatagrams(replies, std::vector<Endpoint>(3, fixedDestination))),
              std::error_code{});
    for (const auto& reply : replies)
        EXPECT_EQ(receiveDatagram(flow_.app.get()), reply);
}

TEST_P(SocketUDPFlowTest, MismatchedListsSendNothing) {
    EXPECT_EQ(run(flow_.flow->writeDatagrams({bytesOf("a"), bytesOf("b")}, {fixedDestination})),
              std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(run(flow_.flow->writeDatagrams({bytesOf("c")}, {fixedDestination})),
              std::error_code{});
    EXPECT_EQ(receiveDatagram(flow_.app.get()), bytesOf("c"));
}

TEST_P(SocketUDPFlowTest, ClosingTheReadSideEndsAPendingRead) {
    auto pending = start(flow_.flow->readDatagrams());
    EXPECT_EQ(run(flow_.flow->writeDatagrams({bytesOf("x")}, {fixedDestination})),
              std::error_code{});
    flow_.flow->closeRead();
    flow_.flow->closeRead();
    EXPECT_EQ(result(pending), datagramsEnd);
    sendDatagram(flow_.app.get(), bytesOf("ignored"));
    EXPECT_EQ(run(flow_.flow->readDatagrams()), datagramsEnd);
    EXPECT_EQ(run(flow_.flow->open()), std::errc::operation_canceled);

    EXPECT_EQ(run(flow_.flow->writeDatagrams({bytesOf("y")}, {fixedDestination})),
              std::error_code{});
    EXPECT_EQ(receiveDatagram(flow_.app.get()), bytesOf("x"));
    EXPECT_EQ(receiveDatagram(flow_.app.get()), bytesOf("y"));
}

TEST_P(SocketUDPFlowTest, FailsOnceTheApplicationVanishes) {
    flow_.app.close();
    // A Unix peer refuses the datagram at once; UDP learns of it from the
    // ICMP reply, which fails the next operation.
    const auto written = run(flow_.flow->writeDatagrams({bytesOf("nobody")}, {fixedDestination}));
    if (GetParam().family == AF_UNIX) {
        EXPECT_EQ(written, std::errc::connection_refused);
    } else {
        EXPECT_EQ(written, std::error_code{});
        const auto read = run(flow_.flow->readDatagrams());
        EXPECT_EQ(readError(read), std::errc::connection_refused);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, SocketUDPFlowTest,
                         ::testing::Values(DatagramTransport{"unix", AF_UNIX, true},
                                           DatagramTransport{"udp4", AF_INET, true},
                                           DatagramTransport{"udp4_original", AF_INET, false},
                                           DatagramTransport{"udp6_original", AF_INET6, false}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(SocketFlowTest, ABatchTakesAtMost64QueuedDatagrams) {
    auto flow = makeDatagramFlow(pool_, {"udp4_original", AF_INET, false});
    UniqueFd probe{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    auto probeAddress = loopback(AF_INET);
    check(::bind(probe.get(), reinterpret_cast<sockaddr*>(&probeAddress), lengthOf(AF_INET)) == 0,
          "bind");
    probeAddress = boundAddress(probe.get());
    boundWaits(probe.get());

    // Loopback delivers in order what one CPU sends, so once the probe that
    // follows the 65 datagrams has arrived, all 65 are queued on the flow.
    cpu_set_t previous;
    const bool pinned = ::pthread_getaffinity_np(::pthread_self(), sizeof previous, &previous) == 0;
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(::sched_getcpu(), &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    }
    for (int i = 0; i < 65; ++i)
        sendDatagram(flow.app.get(), bytesOf(std::to_string(i)));
    check(::sendto(flow.app.get(), "p", 1, 0, reinterpret_cast<sockaddr*>(&probeAddress),
                   lengthOf(AF_INET)) == 1,
          "sendto probe");
    if (pinned)
        ::pthread_setaffinity_np(::pthread_self(), sizeof previous, &previous);
    EXPECT_EQ(receiveDatagram(probe.get()), bytesOf("p"));

    const auto first = run(flow.flow->readDatagrams());
    ASSERT_EQ(readError(first), std::error_code{});
    ASSERT_EQ(first->datagrams->size(), 64u);
    EXPECT_EQ(*first->endpoints, std::vector<Endpoint>(64, flow.destination));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ((*first->datagrams)[i], bytesOf(std::to_string(i)));
    EXPECT_EQ(run(flow.flow->readDatagrams()),
              (UDPBatch{std::vector<Bytes>{bytesOf("64")}, std::vector{flow.destination}}));
}

TEST_F(SocketFlowTest, TheLargestDatagramsPassWhole) {
    // A Unix datagram socket carries the 65,535 bytes the data path allows;
    // IP caps a UDP payload below that (65,507 over IPv4, 65,527 over IPv6).
    struct Case {
        DatagramTransport transport;
        std::size_t size;
    };
    for (const auto& c :
         {Case{{"unix", AF_UNIX, true}, 65'535},
          Case{{"unix", AF_UNIX, true}, Limits::datagramLimit},
          Case{{"udp4", AF_INET, true}, 65'507}, Case{{"udp6", AF_INET6, false}, 65'527}}) {
        auto flow = makeDatagramFlow(pool_, c.transport);
        const Bytes datagram = pattern(c.size, 6);
        sendDatagram(flow.app.get(), datagram);
        EXPECT_EQ(run(flow.flow->readDatagrams()),
                  (UDPBatch{std::vector<Bytes>{datagram}, std::vector{flow.destination}}))
            << c.transport.name << " " << c.size;
        EXPECT_EQ(run(flow.flow->writeDatagrams({datagram}, {fixedDestination})),
                  std::error_code{});
        EXPECT_TRUE(receiveDatagram(flow.app.get()) == datagram) << c.transport.name;
    }
}

TEST_F(SocketFlowTest, ADatagramTooLongFailsTheReadInsteadOfArrivingCut) {
    auto flow = makeDatagramFlow(pool_, {"unix", AF_UNIX, true});
    for (const auto& datagram :
         {bytesOf("before"), Bytes(Limits::datagramLimit + 1, 0x17), bytesOf("after")}) {
        sendDatagram(flow.app.get(), datagram);
    }
    const std::vector destination{flow.destination};
    EXPECT_EQ(run(flow.flow->readDatagrams()),
              (UDPBatch{std::vector<Bytes>{bytesOf("before")}, destination}));
    EXPECT_EQ(run(flow.flow->readDatagrams()),
              UDPReadResult{std::make_error_code(std::errc::message_size)});
    EXPECT_EQ(run(flow.flow->readDatagrams()),
              (UDPBatch{std::vector<Bytes>{bytesOf("after")}, destination}));
}

TEST_F(SocketFlowTest, ClosingTheWriteSideFailsAPendingDatagramWrite) {
    auto flow = makeDatagramFlow(pool_, {"unix", AF_UNIX, true});
    // A Unix datagram peer queues only a few datagrams: the rest must wait.
    auto pending = start(flow.flow->writeDatagrams(std::vector<Bytes>(200, Bytes(512, 1)),
                                                   std::vector<Endpoint>(200, fixedDestination)));
    auto read = start(flow.flow->readDatagrams());
    sendDatagram(flow.app.get(), bytesOf("z"));
    EXPECT_EQ(result(read),
              (UDPBatch{std::vector<Bytes>{bytesOf("z")}, std::vector{flow.destination}}));

    flow.flow->closeWrite();
    EXPECT_EQ(result(pending), std::make_error_code(std::errc::operation_canceled));
    EXPECT_EQ(run(flow.flow->writeDatagrams({bytesOf("late")}, {fixedDestination})), brokenPipe);
}

}  // namespace
}  // namespace kestrova
