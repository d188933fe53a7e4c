#include "platform/capture/KernelAttribution.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "platform/Pipe.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/capture/CaptureRules.hpp"
#include "platform/capture/SocketOwner.hpp"
#include "platform/capture/TransparentSockets.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/IsolatedNetwork.hpp"

namespace kestrova::capture {
namespace {

using ProcessInfo::AuditToken;
using Address = boost::asio::ip::address;

// Loading the programs needs root here (CAP_BPF, CAP_PERFMON); what they see is this test's own
// loopback traffic, inside the private network the test main made.
#define REQUIRE_KERNEL_PROGRAMS()                                                        \
    do {                                                                                 \
        if (::geteuid() != 0)                                                            \
            GTEST_SKIP() << "loading the kernel programs needs root";                    \
        ASSERT_TRUE(testing::networkIsolated()) << "root, but not in a private network"; \
    } while (false)

UdpEndpoint endpoint(const char* host, std::uint16_t port) {
    return UdpEndpoint(boost::asio::ip::make_address(host), port);
}

UniqueFd socketOf(int family, int type) {
    UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "socket");
    return fd;
}

// A loopback listener (TCP) or receiver (UDP) of `family`, and its address.
struct Server {
    UniqueFd fd;
    UdpEndpoint where;
};

Server serverOf(int family, int type) {
    Server server{socketOf(family, type), endpoint(family == AF_INET ? "127.0.0.1" : "::1", 0)};
    if (::bind(server.fd.get(), server.where.data(), static_cast<socklen_t>(server.where.size())) !=
        0) {
        throw std::system_error(errno, std::generic_category(), "bind");
    }
    if (type == SOCK_STREAM && ::listen(server.fd.get(), 16) != 0)
        throw std::system_error(errno, std::generic_category(), "listen");
    server.where = *localAddress(server.fd.get());
    return server;
}

// The flow of the application socket whose own address is `local`, toward `remote`.
FlowTuple tupleOf(int protocol, const UdpEndpoint& local, const UdpEndpoint& remote) {
    return {protocol, local.address(), local.port(), remote.address(), remote.port()};
}

// The cookie of the application socket the kernel finds for the flow; 0 when none.
std::uint64_t cookieOf(const FlowTuple& tuple) {
    const auto socket = findSocket(tuple);
    return socket ? socket->cookie : 0;
}

// A TCP connection accepted on `server`: the application side's address as the server sees it.
UdpEndpoint acceptedPeer(const Server& server) {
    const UniqueFd accepted(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted)
        throw std::system_error(errno, std::generic_category(), "accept");
    return *peerAddress(accepted.get());
}

std::shared_ptr<KernelAttribution> loaded() {
    return KernelAttribution::load();
}

// ---- the token of a live process ---------------------------------------------------------

struct LiveCase {
    const char* name;
    int family;
    int type;
    bool addressedSend;  // UDP: sendto without connecting
};

class KernelToken : public ::testing::TestWithParam<LiveCase> {};

TEST_P(KernelToken, OfALiveProcessIsTheOneProcGivesWordForWord) {
    REQUIRE_KERNEL_PROGRAMS();
    const LiveCase& c = GetParam();
    const auto kernel = loaded();
    Server server = serverOf(c.family, c.type);
    UniqueFd client = socketOf(c.family, c.type);
    if (c.addressedSend) {
        ASSERT_EQ(::sendto(client.get(), "x", 1, 0, server.where.data(),
                           static_cast<socklen_t>(server.where.size())),
                  1);
    } else {
        ASSERT_EQ(::connect(client.get(), server.where.data(),
                            static_cast<socklen_t>(server.where.size())),
                  0);
    }
    const auto local = localAddress(client.get());
    ASSERT_TRUE(local);
    const auto token = kernel->auditToken(
        cookieOf(tupleOf(c.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP, *local, server.where)));
    ASSERT_TRUE(token);
    const auto fromProc = ProcessInfo::auditToken(::getpid());
    ASSERT_TRUE(fromProc);
    EXPECT_EQ(token->words, fromProc->words);
}

INSTANTIATE_TEST_SUITE_P(Sockets, KernelToken,
                         ::testing::Values(LiveCase{"TCP4", AF_INET, SOCK_STREAM, false},
                                           LiveCase{"TCP6", AF_INET6, SOCK_STREAM, false},
                                           LiveCase{"ConnectedUDP4", AF_INET, SOCK_DGRAM, false},
                                           LiveCase{"AddressedUDP6", AF_INET6, SOCK_DGRAM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- processes that are gone or share a socket -------------------------------------------

// Waits for `child` to end without reaping it, so that its /proc entry (a zombie's) still tells
// its start time; then reaps it.
std::uint64_t startOfEnded(pid_t child) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0)
        throw std::system_error(errno, std::generic_category(), "waitid");
    const auto started = ProcessInfo::startTime(child);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!started)
        throw std::runtime_error("no start time");
    return *started;
}

TEST(KernelAttribution, NamesAClientThatConnectedAndExitedAtOnceWhereProcCannot) {
    REQUIRE_KERNEL_PROGRAMS();
    const auto kernel = loaded();
    const Server server = serverOf(AF_INET, SOCK_STREAM);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool connected =
            fd >= 0 &&
            ::connect(fd, server.where.data(), static_cast<socklen_t>(server.where.size())) == 0;
        ::_exit(connected ? 0 : 1);
    }
    const std::uint64_t started = startOfEnded(child);
    const UdpEndpoint application = acceptedPeer(server);
    const FlowTuple tuple = tupleOf(IPPROTO_TCP, application, server.where);

    const auto socket = findSocket(tuple);
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->inode, 0U) << "nobody holds the socket any more";
    SocketAttribution attribution;
    EXPECT_FALSE(attribution.auditToken(tuple)) << "/proc has no holder to name";

    const auto bytes = attribution.auditToken(tuple, kernel.get());
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), AuditToken::size);
    const auto token =
        AuditToken::fromBytes(std::span<const std::uint8_t, AuditToken::size>(bytes->data(), 32));
    EXPECT_EQ(ProcessInfo::auditTokenToPid(token), child);
    EXPECT_EQ(token.words[AuditToken::processIdVersion], static_cast<std::uint32_t>(started));
    EXPECT_EQ(token.words[AuditToken::realUid], ::getuid());
    EXPECT_FALSE(ProcessInfo::processOfToken(token)) << "an ended process is named, not found";
}

TEST(KernelAttribution, NamesTheForkedChildThatConnectedASocketItsParentMade) {
    REQUIRE_KERNEL_PROGRAMS();
    const auto kernel = loaded();
    const Server server = serverOf(AF_INET, SOCK_STREAM);
    // Inherited across the fork and the child's exec: no close-on-exec.
    UniqueFd shared(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(shared);
    Pipe execed = makePipe();  // close-on-exec: its end is the child's exec
    const std::string sleeper = std::filesystem::canonical("/bin/sleep");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execed.read.close();
        if (::connect(shared.get(), server.where.data(),
                      static_cast<socklen_t>(server.where.size())) != 0) {
            ::_exit(1);
        }
        ::execl(sleeper.c_str(), "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(2);
    }
    execed.write.close();
    char byte;
    ASSERT_EQ(::read(execed.read.get(), &byte, 1), 0) << "the child's exec";
    const UdpEndpoint application = acceptedPeer(server);

    const auto token =
        kernel->auditToken(cookieOf(tupleOf(IPPROTO_TCP, application, server.where)));
    std::optional<ProcessInfo::PinnedProcess> process;
    if (token)
        process = ProcessInfo::processOfToken(*token);
    std::array<char, 4096> path{};
    const int length = process ? process->path(path.data(), path.size()) : -1;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(token);
    EXPECT_EQ(ProcessInfo::auditTokenToPid(*token), child) << "the process that connected";
    ASSERT_TRUE(process) << "the token names the running child";
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(path.data()), sleeper);
}

// Exits with `code` after writing `value` whole to `fd`, from a forked child.
template <typename T>
[[noreturn]] void reportAndExit(int fd, const T& value, int code) {
    const bool whole = ::write(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    ::_exit(whole ? code : 100);
}

// What two processes that had the same id one after the other, in a pid namespace of their
// own, were given.
struct Reused {
    static Reused failed(int step) {
        Reused result;
        result.failedStep = step;
        return result;
    }

    int failedStep = 0;  // 0: every step worked
    pid_t pids[2] = {0, 0};
    std::uint64_t started[2] = {0, 0};
    AuditToken tokens[2];
    bool found[2] = {false, false};
};

// Runs as the first process of a new pid namespace (with its own /proc), which makes the id of
// its next child with ns_last_pid: two clients, one after the other, get the same id.
Reused reuseOneId() {
    Reused result;
    std::shared_ptr<KernelAttribution> kernel;
    try {
        kernel = loaded();
    } catch (const std::system_error&) {
        result.failedStep = 1;
        return result;
    }
    const Server server = serverOf(AF_INET, SOCK_STREAM);
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            // Two processes started within one clock tick have the same start time in /proc's
            // form: the second starts in a later tick, as a recycled id on a machine does.
            const std::uint64_t ticksPerSecond = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
            const std::uint64_t nextTick =
                (result.started[0] + 1) * (1'000'000'000 / ticksPerSecond);
            timespec until{static_cast<time_t>(nextTick / 1'000'000'000),
                           static_cast<long>(nextTick % 1'000'000'000)};
            while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
            }
        }
        const UniqueFd last(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
        if (!last || ::write(last.get(), "99", 2) != 2) {
            result.failedStep = 2;
            return result;
        }
        const pid_t client = ::fork();
        if (client < 0) {
            result.failedStep = 3;
            return result;
        }
        if (client == 0) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            ::_exit(fd >= 0 && ::connect(fd, server.where.data(),
                                         static_cast<socklen_t>(server.where.size())) == 0
                        ? 0
                        : 1);
        }
        result.pids[round] = client;
        result.started[round] = startOfEnded(client);
        const UdpEndpoint application = acceptedPeer(server);
        const auto token =
            kernel->auditToken(cookieOf(tupleOf(IPPROTO_TCP, application, server.where)));
        result.found[round] = token.has_value();
        if (token)
            result.tokens[round] = *token;
    }
    return result;
}

TEST(KernelAttribution, TwoProcessesWithOneIdAtDifferentTimesGetDifferentTokens) {
    REQUIRE_KERNEL_PROGRAMS();
    Pipe report = makePipe();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        report.read.close();
        Reused result;
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
            reportAndExit(report.write.get(), Reused::failed(10), 0);
        const pid_t first = ::fork();
        if (first < 0)
            reportAndExit(report.write.get(), Reused::failed(11), 0);
        if (first == 0) {
            // The namespace's first process, with a /proc of its own namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                reportAndExit(report.write.get(), Reused::failed(12), 0);
            }
            try {
                result = reuseOneId();
            } catch (...) {
                result.failedStep = 13;
            }
            reportAndExit(report.write.get(), result, 0);
        }
        int status = 0;
        ::waitpid(first, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 101);
    }
    report.write.close();
    Reused result;
    const ssize_t got = ::read(report.read.get(), &result, sizeof result);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
    ASSERT_EQ(result.failedStep, 0);
    EXPECT_EQ(result.pids[0], 100);
    ASSERT_EQ(result.pids[1], result.pids[0]) << "the second process took the first one's id";
    ASSERT_TRUE(result.found[0] && result.found[1]);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ProcessInfo::auditTokenToPid(result.tokens[i]), result.pids[i])
            << "the id in the namespace the programs were loaded from";
        EXPECT_EQ(result.tokens[i].words[AuditToken::processIdVersion],
                  static_cast<std::uint32_t>(result.started[i]));
    }
    EXPECT_NE(result.tokens[0], result.tokens[1]);
}

// ---- exclusion ----------------------------------------------------------------------------

std::uint32_t markOf(int fd) {
    std::uint32_t mark = 0;
    socklen_t length = sizeof mark;
    ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &length);
    return mark;
}

TEST(KernelAttribution, GivesTheBypassMarkToTheExcludedProcessesSocketsOnly) {
    REQUIRE_KERNEL_PROGRAMS();
    const auto kernel = loaded();
    const Server stream = serverOf(AF_INET6, SOCK_STREAM);
    const Server datagrams = serverOf(AF_INET, SOCK_DGRAM);
    struct Marks {
        std::uint32_t connected = 0, addressed = 0;
    };
    const auto marks = [&] {
        Marks seen;
        UniqueFd tcp = socketOf(AF_INET6, SOCK_STREAM);
        if (::connect(tcp.get(), stream.where.data(),
                      static_cast<socklen_t>(stream.where.size())) == 0) {
            seen.connected = markOf(tcp.get());
        }
        UniqueFd udp = socketOf(AF_INET, SOCK_DGRAM);
        if (::sendto(udp.get(), "x", 1, 0, datagrams.where.data(),
                     static_cast<socklen_t>(datagrams.where.size())) == 1) {
            seen.addressed = markOf(udp.get());
        }
        return seen;
    };
    // In a child, not excluded, while this process is.
    const auto childMarks = [&] {
        Pipe report = makePipe();
        const pid_t child = ::fork();
        if (child == 0) {
            report.read.close();
            reportAndExit(report.write.get(), marks(), 0);
        }
        report.write.close();
        Marks seen{~0U, ~0U};
        EXPECT_EQ(::read(report.read.get(), &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
        int status = 0;
        ::waitpid(child, &status, 0);
        return seen;
    };

    Marks before = marks();
    EXPECT_EQ(before.connected, 0U);
    EXPECT_EQ(before.addressed, 0U);
    kernel->exclude(::getpid());
    const Marks excluded = marks();
    EXPECT_EQ(excluded.connected, bypassMark);
    EXPECT_EQ(excluded.addressed, bypassMark);
    const Marks other = childMarks();
    EXPECT_EQ(other.connected, 0U) << "another process of the same user";
    EXPECT_EQ(other.addressed, 0U);
    kernel->exclude(std::nullopt);
    const Marks after = marks();
    EXPECT_EQ(after.connected, 0U);
    EXPECT_EQ(after.addressed, 0U);
}

// ---- without the capabilities -------------------------------------------------------------

// Leaves this (single-threaded) process exactly `kept`, permitted and effective.
bool keepOnly(std::initializer_list<cap_value_t> kept) {
    cap_t caps = cap_init();
    if (caps == nullptr)
        return false;
    const std::vector<cap_value_t> values(kept);
    const int count = static_cast<int>(values.size());
    const bool ok = cap_set_flag(caps, CAP_PERMITTED, count, values.data(), CAP_SET) == 0 &&
                    cap_set_flag(caps, CAP_EFFECTIVE, count, values.data(), CAP_SET) == 0 &&
                    cap_set_proc(caps) == 0;
    cap_free(caps);
    return ok;
}

TEST(KernelAttribution, CannotBeLoadedWithoutCapBpf) {
    REQUIRE_KERNEL_PROGRAMS();
    Pipe report = makePipe();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        report.read.close();
        int outcome = 0;
        // What a root-run extension keeps (Privileges.hpp), less CAP_BPF: CAP_SYS_ADMIN, which
        // would stand in for it, is not among them.
        if (!keepOnly({CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE, CAP_PERFMON,
                       CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH})) {
            outcome = 1;
        } else {
            try {
                loaded();
                outcome = 2;
            } catch (const std::system_error& error) {
                outcome = error.code() == std::errc::operation_not_permitted ? 0 : 3;
            }
        }
        reportAndExit(report.write.get(), outcome, 0);
    }
    report.write.close();
    int outcome = -1;
    EXPECT_EQ(::read(report.read.get(), &outcome, sizeof outcome),
              static_cast<ssize_t>(sizeof outcome));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(outcome, 0);
}

// ---- the pieces of the token ----------------------------------------------------------------

struct KernelAttributionStartTimesBecomeProcsClockTicksCase {
    const char* name;
    std::uint64_t boottime;
    std::int64_t offset;
    std::uint64_t ticks;
};

void PrintTo(const KernelAttributionStartTimesBecomeProcsClockTicksCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<KernelAttributionStartTimesBecomeProcsClockTicksCase>
kernelAttributionStartTimesBecomeProcsClockTicksCases() {
    const std::uint64_t perTick =
        1'000'000'000ULL / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    return {
        {"Zero", 0, 0, 0},
        {"JustBelowOneTick", perTick - 1, 0, 0},
        {"OneTick", perTick, 0, 1},
        {"ManyTicksAndSome", 123 * perTick + 5, 0, 123},
        {"LaterTimeNamespace", 10 * perTick, 5 * static_cast<std::int64_t>(perTick),
         15},  // a later time namespace
        {"BeforeItsBoot", 10 * perTick, -20 * static_cast<std::int64_t>(perTick),
         0},  // before its boot
    };
}

class KernelAttributionStartTimesBecomeProcsClockTicks
    : public ::testing::TestWithParam<KernelAttributionStartTimesBecomeProcsClockTicksCase> {};

TEST_P(KernelAttributionStartTimesBecomeProcsClockTicks, StartTimesBecomeProcsClockTicks) {
    const auto& c = GetParam();
    EXPECT_EQ(startTicks(c.boottime, c.offset), c.ticks) << c.boottime << " " << c.offset;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelAttributionStartTimesBecomeProcsClockTicks,
    ::testing::ValuesIn(kernelAttributionStartTimesBecomeProcsClockTicksCases()),
    testing::caseNameOf<KernelAttributionStartTimesBecomeProcsClockTicksCase>);

TEST(KernelAttribution, FindsTheCgroup2HierarchyFromMountinfo) {
    const auto root = cgroup2Root();
    if (!root)
        GTEST_SKIP() << "no cgroup2 hierarchy here";
    struct statfs info {};
    ASSERT_EQ(::statfs(root->c_str(), &info), 0) << *root;
    EXPECT_EQ(info.f_type, CGROUP2_SUPER_MAGIC);
}

}  // namespace
}  // namespace kestrova::capture
