#include "platform/capture/SocketOwner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ProcessInfo.hpp"
#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/IsolatedNetwork.hpp"

namespace kestrova::capture {
namespace {

namespace ip = boost::asio::ip;
using ProcessInfo::AuditToken;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::system_error(errno, std::system_category(), what);
}

// Loopback traffic only, and as root only inside the private network the test main made.
void requireIsolation() {
    if (::geteuid() == 0) {
        ASSERT_TRUE(testing::networkIsolated()) << "root, but not in a private network namespace";
    }
}

struct Endpoint {
    ip::address address;
    std::uint16_t port = 0;
};

Endpoint endpointOf(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
        return {ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return {ip::address_v6(bytes), ntohs(in6.sin6_port)};
}

// The address as a socket of `family` names it: an IPv4 address seen from an IPv6 socket is
// IPv4-mapped.
sockaddr_storage socketAddress(const ip::address& address, std::uint16_t port, int family) {
    sockaddr_storage storage{};
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(storage);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(address.to_v4().to_uint());
        return storage;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    const ip::address_v6 v6 =
        address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()) : address.to_v6();
    const auto bytes = v6.to_bytes();
    std::memcpy(&in6.sin6_addr, bytes.data(), bytes.size());
    return storage;
}

socklen_t lengthOf(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

Endpoint ownEndpoint(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0, "getsockname");
    return endpointOf(storage);
}

Endpoint peerEndpoint(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    check(::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0, "getpeername");
    return endpointOf(storage);
}

UniqueFd openSocket(int family, int type) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    check(fd.valid(), "socket");
    // A broken test fails instead of hanging.
    const timeval generous{20, 0};
    check(::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof generous) == 0,
          "rcvtimeo");
    if (family == AF_INET6) {
        const int dualStack = 0;
        check(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack) == 0,
              "v6only");
    }
    return fd;
}

void bindTo(int fd, const ip::address& address, std::uint16_t port, int family) {
    const auto where = socketAddress(address, port, family);
    check(::bind(fd, reinterpret_cast<const sockaddr*>(&where), lengthOf(family)) == 0, "bind");
}

void connectTo(int fd, const Endpoint& to, int family) {
    const auto where = socketAddress(to.address, to.port, family);
    check(::connect(fd, reinterpret_cast<const sockaddr*>(&where), lengthOf(family)) == 0,
          "connect");
}

std::uint64_t inodeOf(int fd) {
    struct stat info;
    check(::fstat(fd, &info) == 0, "fstat");
    return info.st_ino;
}

std::uint64_t cookieOf(int fd) {
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    check(::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0, "SO_COOKIE");
    return cookie;
}

ip::address mapped(const ip::address& address) {
    return address.is_v4() ? ip::address(ip::make_address_v6(ip::v4_mapped, address.to_v4()))
                           : address;
}

pid_t pidOfToken(const Bytes& token) {
    const auto words = AuditToken::fromBytes(std::span<const std::uint8_t, 32>(token.data(), 32));
    return ProcessInfo::auditTokenToPid(words);
}

// ---- a live flow: the application's socket and the server it talks to -------------------

enum class Kind { tcp, udpConnected, udpUnconnected };

const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::tcp:
            return "tcp";
        case Kind::udpConnected:
            return "udpConnected";
        case Kind::udpUnconnected:
            return "udpUnconnected";
    }
    return "?";
}

struct LiveFlow {
    UniqueFd server;       // the listener, or the receiving UDP socket
    UniqueFd accepted;     // TCP: the server's end
    UniqueFd application;  // the socket to be found
    FlowTuple tuple{};     // as the capture sees the flow: from the server's side
};

// The application talks to `server` from a socket of `family`. The tuple is what arrives at the
// server (the source the kernel chose, the server's own address), as a capture sees it; with
// `mappedTuple` its IPv4 addresses come IPv4-mapped, as a dual-stack capture socket sees them.
LiveFlow openFlow(Kind kind, int family, const ip::address& server, bool mappedTuple,
                  bool boundToDevice = false) {
    LiveFlow flow;
    const bool serverV4 = server.is_v4() || server.to_v6().is_v4_mapped();
    const ip::address serverAddress =
        serverV4 && server.is_v6() ? ip::address(ip::make_address_v4(ip::v4_mapped, server.to_v6()))
                                   : server;
    const int serverFamily = serverV4 ? AF_INET : AF_INET6;
    const int type = kind == Kind::tcp ? SOCK_STREAM : SOCK_DGRAM;

    flow.server = openSocket(serverFamily, type);
    bindTo(flow.server.get(), serverAddress, 0, serverFamily);
    const Endpoint serverEnd = ownEndpoint(flow.server.get());
    flow.application = openSocket(family, type);
    if (boundToDevice) {
        check(::setsockopt(flow.application.get(), SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0,
              "SO_BINDTODEVICE");
    }

    Endpoint local;
    Endpoint remote;
    if (kind == Kind::tcp) {
        check(::listen(flow.server.get(), 4) == 0, "listen");
        connectTo(flow.application.get(), serverEnd, family);
        flow.accepted = UniqueFd(::accept4(flow.server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        check(flow.accepted.valid(), "accept");
        local = peerEndpoint(flow.accepted.get());
        remote = ownEndpoint(flow.accepted.get());
    } else {
        const char datagram = 'x';
        if (kind == Kind::udpConnected) {
            connectTo(flow.application.get(), serverEnd, family);
            check(::send(flow.application.get(), &datagram, 1, 0) == 1, "send");
        } else {
            const auto to = socketAddress(serverEnd.address, serverEnd.port, family);
            check(::sendto(flow.application.get(), &datagram, 1, 0,
                           reinterpret_cast<const sockaddr*>(&to), lengthOf(family)) == 1,
                  "sendto");
        }
        char received = 0;
        sockaddr_storage source{};
        socklen_t length = sizeof source;
        check(::recvfrom(flow.server.get(), &received, 1, 0, reinterpret_cast<sockaddr*>(&source),
                         &length) == 1,
              "recvfrom");
        local = endpointOf(source);
        remote = serverEnd;
    }
    if (mappedTuple) {
        local.address = mapped(local.address);
        remote.address = mapped(remote.address);
    }
    flow.tuple = FlowTuple{kind == Kind::tcp ? IPPROTO_TCP : IPPROTO_UDP, local.address, local.port,
                           remote.address, remote.port};
    return flow;
}

struct LiveCase {
    const char* name;
    Kind kind;
    int family;          // of the application's socket
    const char* server;  // where the application sends to
    bool mappedTuple;
    bool boundToDevice = false;  // SO_BINDTODEVICE to the loopback device
};

const LiveCase liveCases[] = {
    {"tcp4", Kind::tcp, AF_INET, "127.0.0.1", false},
    {"tcp6", Kind::tcp, AF_INET6, "::1", false},
    {"tcp4SeenMapped", Kind::tcp, AF_INET, "127.0.0.1", true},
    {"tcp6ToMapped", Kind::tcp, AF_INET6, "::ffff:127.0.0.1", false},
    {"tcp6ToMappedSeenMapped", Kind::tcp, AF_INET6, "::ffff:127.0.0.1", true},
    {"tcp4OtherLoopback", Kind::tcp, AF_INET, "127.0.0.2", false},
    {"udpConnected4", Kind::udpConnected, AF_INET, "127.0.0.1", false},
    {"udpConnected6", Kind::udpConnected, AF_INET6, "::1", false},
    {"udpConnected4SeenMapped", Kind::udpConnected, AF_INET, "127.0.0.1", true},
    {"udpConnected6ToMapped", Kind::udpConnected, AF_INET6, "::ffff:127.0.0.1", false},
    {"udpConnected6ToMappedSeenMapped", Kind::udpConnected, AF_INET6, "::ffff:127.0.0.1", true},
    {"udpUnconnected4", Kind::udpUnconnected, AF_INET, "127.0.0.1", false},
    {"udpUnconnected6", Kind::udpUnconnected, AF_INET6, "::1", false},
    {"udpUnconnected4SeenMapped", Kind::udpUnconnected, AF_INET, "127.0.0.1", true},
    {"udpUnconnected6ToMapped", Kind::udpUnconnected, AF_INET6, "::ffff:127.0.0.1", false},
    {"udpUnconnected6ToMappedSeenMapped", Kind::udpUnconnected, AF_INET6, "::ffff:127.0.0.1", true},
    {"tcp4BoundToDevice", Kind::tcp, AF_INET, "127.0.0.1", false, true},
    {"tcp6BoundToDevice", Kind::tcp, AF_INET6, "::1", false, true},
    {"udpConnected4BoundToDevice", Kind::udpConnected, AF_INET, "127.0.0.1", false, true},
    {"udpUnconnected6BoundToDevice", Kind::udpUnconnected, AF_INET6, "::1", false, true},
};

class LiveSocket : public ::testing::TestWithParam<LiveCase> {
  protected:
    void SetUp() override { requireIsolation(); }
};

TEST_P(LiveSocket, IsFoundAndAttributedToThisProcess) {
    const LiveCase& c = GetParam();
    if (c.boundToDevice && ::geteuid() != 0)
        GTEST_SKIP() << "binding to a device needs CAP_NET_RAW";
    const LiveFlow flow =
        openFlow(c.kind, c.family, ip::make_address(c.server), c.mappedTuple, c.boundToDevice);

    const auto socket = findSocket(flow.tuple);
    ASSERT_TRUE(socket) << flow.tuple.localAddress << ":" << flow.tuple.localPort << " -> "
                        << flow.tuple.remoteAddress << ":" << flow.tuple.remotePort;
    // The application's socket, not the server's end of the same connection.
    EXPECT_EQ(socket->inode, inodeOf(flow.application.get()));
    EXPECT_EQ(socket->cookie, cookieOf(flow.application.get()));
    EXPECT_EQ(socket->uid, ::geteuid());

    SocketOwners owners;
    EXPECT_EQ(owners.holder(*socket), ::getpid());

    SocketAttribution attribution;
    const auto token = attribution.auditToken(flow.tuple);
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), AuditToken::size);
    EXPECT_EQ(pidOfToken(*token), ::getpid());
    const auto own = ProcessInfo::auditToken(::getpid());
    ASSERT_TRUE(own);
    const auto ownBytes = own->bytes();
    EXPECT_EQ(*token, Bytes(ownBytes.begin(), ownBytes.end()));
}

INSTANTIATE_TEST_SUITE_P(Flows, LiveSocket, ::testing::ValuesIn(liveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- sockets that are gone, and tuples that name nobody's flow -----------------------------

struct GoneCase {
    const char* name;
    Kind kind;
    int family;
    const char* server;
    bool serverClosesFirst;  // TCP: the server's end closes before the application's
};

const GoneCase goneCases[] = {
    {"tcp4ApplicationClosedFirst", Kind::tcp, AF_INET, "127.0.0.1", false},
    {"tcp4ServerClosedFirst", Kind::tcp, AF_INET, "127.0.0.1", true},
    {"tcp6ApplicationClosedFirst", Kind::tcp, AF_INET6, "::1", false},
    {"udpConnected4", Kind::udpConnected, AF_INET, "127.0.0.1", false},
    {"udpUnconnected6", Kind::udpUnconnected, AF_INET6, "::1", false},
    {"udpUnconnected6ToMapped", Kind::udpUnconnected, AF_INET6, "::ffff:127.0.0.1", false},
};

class ClosedSocket : public ::testing::TestWithParam<GoneCase> {
  protected:
    void SetUp() override { requireIsolation(); }
};

TEST_P(ClosedSocket, GivesNoToken) {
    const GoneCase& c = GetParam();
    LiveFlow flow = openFlow(c.kind, c.family, ip::make_address(c.server), false);
    if (c.serverClosesFirst)
        flow.accepted.close();
    flow.application.close();

    // A closed TCP socket may linger in the kernel's table (FIN-WAIT, TIME-WAIT) but belongs to
    // no process any more: its inode is 0.
    const auto socket = findSocket(flow.tuple);
    if (c.kind == Kind::tcp)
        EXPECT_TRUE(!socket || socket->inode == 0) << socket->inode;
    else
        EXPECT_FALSE(socket);
    SocketAttribution attribution;
    EXPECT_FALSE(attribution.auditToken(flow.tuple));
}

INSTANTIATE_TEST_SUITE_P(Flows, ClosedSocket, ::testing::ValuesIn(goneCases),
                         [](const auto& info) { return std::string(info.param.name); });

class NobodysTuple : public ::testing::Test {
  protected:
    void SetUp() override { requireIsolation(); }

    static void expectNone(const FlowTuple& tuple) {
        EXPECT_FALSE(findSocket(tuple));
        SocketAttribution attribution;
        EXPECT_FALSE(attribution.auditToken(tuple));
    }

    const ip::address loopback4 = ip::make_address("127.0.0.1");
    const ip::address loopback6 = ip::make_address("::1");
};

TEST_F(NobodysTuple, GivesNone) {
    // A port nothing is bound to: bind one, learn it, let it go.
    std::uint16_t freePort = 0;
    {
        const UniqueFd probe = openSocket(AF_INET, SOCK_STREAM);
        bindTo(probe.get(), loopback4, 0, AF_INET);
        freePort = ownEndpoint(probe.get()).port;
    }
    for (const int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
        SCOPED_TRACE(protocol);
        expectNone(
            {protocol, loopback4, freePort, loopback4, static_cast<std::uint16_t>(freePort)});
        expectNone({protocol, loopback6, freePort, loopback6, freePort});
    }
}

TEST_F(NobodysTuple, AListenerOnTheLocalPortIsNotTheFlowsSocket) {
    // An exact TCP lookup falls back to a listener bound to the local port.
    const UniqueFd listener = openSocket(AF_INET, SOCK_STREAM);
    bindTo(listener.get(), loopback4, 0, AF_INET);
    check(::listen(listener.get(), 1) == 0, "listen");
    const std::uint16_t port = ownEndpoint(listener.get()).port;
    expectNone({IPPROTO_TCP, loopback4, port, loopback4, 9});
    expectNone({IPPROTO_TCP, mapped(loopback4), port, mapped(loopback4), 9});
}

TEST_F(NobodysTuple, AUdpSocketConnectedElsewhereIsNotTheFlowsSocket) {
    const UniqueFd peer = openSocket(AF_INET, SOCK_DGRAM);
    bindTo(peer.get(), loopback4, 0, AF_INET);
    const UniqueFd connected = openSocket(AF_INET, SOCK_DGRAM);
    bindTo(connected.get(), loopback4, 0, AF_INET);
    connectTo(connected.get(), ownEndpoint(peer.get()), AF_INET);
    const Endpoint local = ownEndpoint(connected.get());
    const std::uint16_t otherPort = static_cast<std::uint16_t>(ownEndpoint(peer.get()).port ^ 1);
    expectNone({IPPROTO_UDP, local.address, local.port, loopback4, otherPort});
}

TEST_F(NobodysTuple, MixedFamiliesAndOtherProtocolsGiveNone) {
    const LiveFlow flow = openFlow(Kind::tcp, AF_INET, loopback4, false);
    FlowTuple mixed = flow.tuple;
    mixed.remoteAddress = loopback6;
    expectNone(mixed);
    FlowTuple sctp = flow.tuple;
    sctp.protocol = IPPROTO_SCTP;
    expectNone(sctp);
}

// ---- a socket held by other processes --------------------------------------------------------

// Closes every descriptor above the standard streams except the three given.
void closeAllBut(std::array<int, 3> keep) {
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (const int fd : keep) {
        if (static_cast<unsigned>(fd) > from)
            ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = std::max(from, static_cast<unsigned>(fd) + 1);
    }
    ::close_range(from, UINT_MAX, 0);
}

// A forked child that holds one socket of its parent's (and nothing else past the standard
// streams) until it is told to end.
class HoldingChild {
  public:
    explicit HoldingChild(int socket) {
        int release[2];
        int ready[2];
        check(::pipe2(release, O_CLOEXEC) == 0 && ::pipe2(ready, O_CLOEXEC) == 0, "pipe");
        pid_ = ::fork();
        check(pid_ >= 0, "fork");
        if (pid_ == 0) {
            // Only async-signal-safe calls until _exit: the parent may have threads.
            closeAllBut({release[0], ready[1], socket});
            const char byte = 'r';
            (void)!::write(ready[1], &byte, 1);
            ::close(ready[1]);
            char ignored;
            retryOnInterrupt([&] { return ::read(release[0], &ignored, 1); });
            ::_exit(0);
        }
        ::close(release[0]);
        ::close(ready[1]);
        release_ = UniqueFd(release[1]);
        // Until the child has closed the rest of what it inherited it holds the parent's other
        // sockets too, and as the newest process it would be named for them.
        const UniqueFd readyRead(ready[0]);
        char byte;
        retryOnInterrupt([&] { return ::read(readyRead.get(), &byte, 1); });
    }
    ~HoldingChild() { end(); }
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;

    pid_t pid() const { return pid_; }

    // Ends and reaps the child; its sockets close with it.
    void end() {
        if (reaped_)
            return;
        release_.close();
        int status = 0;
        retryOnInterrupt([&] { return ::waitpid(pid_, &status, 0); });
        reaped_ = true;
    }

  private:
    pid_t pid_ = -1;
    UniqueFd release_;
    bool reaped_ = false;
};

class HeldByChild : public ::testing::Test {
  protected:
    void SetUp() override { requireIsolation(); }
};

TEST_F(HeldByChild, TheChildIsNamedNotTheParent) {
    LiveFlow flow = openFlow(Kind::tcp, AF_INET, ip::make_address("127.0.0.1"), false);
    HoldingChild child(flow.application.get());
    flow.application.close();

    SocketAttribution attribution;
    const auto token = attribution.auditToken(flow.tuple);
    ASSERT_TRUE(token);
    EXPECT_EQ(pidOfToken(*token), child.pid());

    // Once the holder has ended, the remembered holder is not taken for it.
    child.end();
    EXPECT_FALSE(attribution.auditToken(flow.tuple));
}

TEST_F(HeldByChild, EachOfTwoChildrenIsNamedForItsOwnSocketInAnyOrder) {
    LiveFlow first = openFlow(Kind::tcp, AF_INET6, ip::make_address("::1"), false);
    HoldingChild firstChild(first.application.get());
    first.application.close();
    LiveFlow second = openFlow(Kind::udpUnconnected, AF_INET, ip::make_address("127.0.0.1"), false);
    HoldingChild secondChild(second.application.get());
    second.application.close();

    // Both become recent holders; each lookup must still check that the holder it tries first
    // really holds the socket.
    SocketAttribution attribution;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto a = attribution.auditToken(first.tuple);
        const auto b = attribution.auditToken(second.tuple);
        const auto c = attribution.auditToken(first.tuple);
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(pidOfToken(*a), firstChild.pid());
        EXPECT_EQ(pidOfToken(*b), secondChild.pid());
        EXPECT_EQ(pidOfToken(*c), firstChild.pid());
    }
}

TEST_F(HeldByChild, ASocketSharedWithAChildIsAttributedToOneOfTheHolders) {
    const LiveFlow flow =
        openFlow(Kind::udpConnected, AF_INET, ip::make_address("127.0.0.1"), false);
    HoldingChild child(flow.application.get());
    SocketAttribution attribution;
    const auto token = attribution.auditToken(flow.tuple);
    ASSERT_TRUE(token);
    const pid_t holder = pidOfToken(*token);
    EXPECT_TRUE(holder == child.pid() || holder == ::getpid()) << holder;
}

TEST(SocketOwnersThreads, AProcessIsNamedByItsOwnIdNotByANewThreadsId) {
    requireIsolation();
    const LiveFlow flow = openFlow(Kind::tcp, AF_INET, ip::make_address("127.0.0.1"), false);
    // A thread started just now has the newest id of all, and /proc/ID answers for it too: its
    // descriptors are this process's.
    int wait[2];
    check(::pipe2(wait, O_CLOEXEC) == 0, "pipe");
    const UniqueFd waitRead(wait[0]);
    UniqueFd waitWrite(wait[1]);
    std::thread sleeper([&] {
        char byte;
        retryOnInterrupt([&] { return ::read(waitRead.get(), &byte, 1); });
    });
    SocketAttribution attribution;
    const auto first = attribution.auditToken(flow.tuple);
    const auto again = attribution.auditToken(flow.tuple);
    waitWrite.close();
    sleeper.join();
    ASSERT_TRUE(first && again);
    EXPECT_EQ(pidOfToken(*first), ::getpid());
    EXPECT_EQ(pidOfToken(*again), ::getpid());
}

TEST(SocketOwnersBudget, ANewScanWithNoTimeLeftFindsNothing) {
    requireIsolation();
    const LiveFlow flow = openFlow(Kind::tcp, AF_INET, ip::make_address("127.0.0.1"), false);
    const auto socket = findSocket(flow.tuple);
    ASSERT_TRUE(socket);
    SocketOwners spent(std::chrono::milliseconds(0));
    EXPECT_FALSE(spent.holder(*socket));
    SocketOwners generous(std::chrono::seconds(30));
    EXPECT_EQ(generous.holder(*socket), ::getpid());
}

TEST(SocketOwnersBudget, AnInodeOfZeroHasNoHolder) {
    SocketOwners owners;
    EXPECT_FALSE(owners.holder(SocketIdentity{0, ::geteuid(), 0}));
}

// ---- several threads at once ---------------------------------------------------------------

TEST(SocketAttributionConcurrency, ThreadsAttributingAtOnceEachGetTheirHolder) {
    requireIsolation();
    constexpr int threads = 6;
    constexpr int rounds = 20;
    std::vector<LiveFlow> flows;
    std::vector<std::unique_ptr<HoldingChild>> children;
    for (int i = 0; i < threads; ++i) {
        const Kind kind = i % 2 == 0 ? Kind::tcp : Kind::udpUnconnected;
        flows.push_back(openFlow(kind, i % 3 == 0 ? AF_INET6 : AF_INET,
                                 ip::make_address(i % 3 == 0 ? "::1" : "127.0.0.1"), false));
        // Half the sockets move to a child of their own, so that the shared list of recent
        // holders changes while other threads read it.
        if (i % 2 == 1) {
            children.push_back(std::make_unique<HoldingChild>(flows.back().application.get()));
            flows.back().application.close();
        } else {
            children.push_back(nullptr);
        }
    }

    SocketAttribution attribution;
    std::array<int, threads> wrong{};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            const pid_t expected = children[i] ? children[i]->pid() : ::getpid();
            for (int round = 0; round < rounds; ++round) {
                const auto token = attribution.auditToken(flows[i].tuple);
                if (!token || pidOfToken(*token) != expected)
                    ++wrong[i];
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    for (int i = 0; i < threads; ++i)
        EXPECT_EQ(wrong[i], 0) << "thread " << i << " ("
                               << nameOf(i % 2 == 0 ? Kind::tcp : Kind::udpUnconnected) << ")";
}

}  // namespace
}  // namespace kestrova::capture
