#include "platform/capture/PolicyRouting.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>

#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/IsolatedNetwork.hpp"

namespace kestrova::capture {

// How a state shows in a failed expectation.
void PrintTo(const RoutingState& s, std::ostream* out) {
    *out << "{rule4 " << s.rule4 << ", rule6 " << s.rule6 << ", route4 " << s.route4 << ", route6 "
         << s.route6 << "}";
}

bool operator==(const RoutingState& a, const RoutingState& b) {
    return a.rule4 == b.rule4 && a.rule6 == b.rule6 && a.route4 == b.route4 && a.route6 == b.route6;
}

namespace {

constexpr RoutingState everything{true, true, true, true};
constexpr RoutingState nothing{false, false, false, false};

constexpr RoutingSpec capture{0x1, 100, 100};

// What a child reports through its exit status.
enum Outcome : int {
    threwExpected = 0,
    didNotThrow = 1,
    threwOther = 2,
    leftSomething = 3,
    setupFailed = 4,
};

// Runs `body` in a forked child and gives its exit status: for what must not touch this test
// process itself (dropped capabilities, a network namespace of its own).
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = setupFailed;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int installFailsWith(int error, const RoutingSpec& spec) {
    try {
        installPolicyRouting(spec);
    } catch (const std::system_error& e) {
        if (e.code().value() != error)
            return threwOther;
        // Undone, whatever got as far as the kernel.
        return policyRoutingState(spec) == nothing ? threwExpected : leftSomething;
    }
    return didNotThrow;
}

bool dropNetAdmin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    const unsigned word = CAP_NET_ADMIN / 32;
    const unsigned bit = 1U << (CAP_NET_ADMIN % 32);
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

bool writeFile(const char* path, const char* text) {
    const UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    const auto length = static_cast<ssize_t>(std::strlen(text));
    return fd && ::write(fd.get(), text, static_cast<std::size_t>(length)) == length;
}

bool loopbackUp() {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0)
        return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

// Every case acts on the private network namespace of this test process (made by the test main)
// and leaves it as it found it.
class PolicyRoutingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "policy routing needs root";
        ASSERT_TRUE(testing::networkIsolated()) << "root, but not in a private network namespace";
        ASSERT_EQ(policyRoutingState(capture), nothing);
    }
    void TearDown() override {
        for (const RoutingSpec& spec : cleanUp)
            removePolicyRouting(spec);
    }

    std::vector<RoutingSpec> cleanUp{capture};
};

class InstallSpec : public PolicyRoutingTest, public ::testing::WithParamInterface<RoutingSpec> {};

TEST_P(InstallSpec, ShowsBothRulesAndBothRoutesAndRemoveTakesThemAway) {
    const RoutingSpec spec = GetParam();
    cleanUp.push_back(spec);
    installPolicyRouting(spec);
    EXPECT_EQ(policyRoutingState(spec), everything);
    // The state names exactly this rule: another mark, table or priority is not it.
    EXPECT_EQ(policyRoutingState({spec.mark + 1, spec.table, spec.priority}),
              (RoutingState{false, false, true, true}));
    EXPECT_EQ(policyRoutingState({spec.mark, spec.table, spec.priority + 1}),
              (RoutingState{false, false, true, true}));
    EXPECT_EQ(policyRoutingState({spec.mark, spec.table + 1, spec.priority}), nothing);

    removePolicyRouting(spec);
    EXPECT_EQ(policyRoutingState(spec), nothing);
}

INSTANTIATE_TEST_SUITE_P(Specs, InstallSpec,
                         ::testing::Values(capture,
                                           // A table above 255 travels in the attribute only.
                                           RoutingSpec{0x4b00, 1000, 32000},
                                           RoutingSpec{0xFFFF'FFFF, 77, 1}));

TEST_F(PolicyRoutingTest, InstallingTwiceReplacesInsteadOfFailingWithFileExists) {
    installPolicyRouting(capture);
    EXPECT_NO_THROW(installPolicyRouting(capture));
    EXPECT_EQ(policyRoutingState(capture), everything);
    removePolicyRouting(capture);
    EXPECT_EQ(policyRoutingState(capture), nothing);
}

TEST_F(PolicyRoutingTest, AStaleRuleOfAnEarlierRunIsReplaced) {
    // An earlier run installed with another mark and ended without removing anything.
    const RoutingSpec stale{0x7, capture.table, capture.priority};
    ASSERT_EQ(inChild([&] {
                  installPolicyRouting(stale);
                  return 0;
              }),
              0);
    ASSERT_EQ(policyRoutingState(stale), everything);

    installPolicyRouting(capture);
    EXPECT_EQ(policyRoutingState(capture), everything);
    EXPECT_FALSE(policyRoutingState(stale).rule4);
    EXPECT_FALSE(policyRoutingState(stale).rule6);
}

TEST_F(PolicyRoutingTest, ARuleAtAnotherPriorityIsNotTouched) {
    const RoutingSpec other{capture.mark, capture.table, capture.priority + 50};
    cleanUp.push_back(other);
    installPolicyRouting(other);
    installPolicyRouting(capture);
    EXPECT_EQ(policyRoutingState(capture), everything);
    EXPECT_EQ(policyRoutingState(other), everything);
    removePolicyRouting(capture);
    EXPECT_TRUE(policyRoutingState(other).rule4);
    EXPECT_TRUE(policyRoutingState(other).rule6);
}

TEST_F(PolicyRoutingTest, RemovingWhatIsNotThereIsFine) {
    removePolicyRouting(capture);
    removePolicyRouting(capture);
    removePolicyRouting({0x4b00, 1000, 32000});
    EXPECT_EQ(policyRoutingState(capture), nothing);
}

TEST_F(PolicyRoutingTest, WithoutNetAdminInstallThrowsPermissionDeniedAndLeavesNothing) {
    EXPECT_EQ(inChild([] {
                  if (!dropNetAdmin())
                      return static_cast<int>(setupFailed);
                  return installFailsWith(EPERM, capture);
              }),
              threwExpected);
    EXPECT_EQ(policyRoutingState(capture), nothing);
}

TEST_F(PolicyRoutingTest, AFailureHalfwayUndoesWhatWasAdded) {
    // In a network of its own whose loopback refuses IPv6, the IPv4 route goes in and the IPv6
    // route fails: the IPv4 route must be gone again afterwards.
    EXPECT_EQ(inChild([] {
                  if (::unshare(CLONE_NEWNET) != 0 || !loopbackUp() ||
                      !writeFile("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1")) {
                      return static_cast<int>(setupFailed);
                  }
                  return installFailsWith(EACCES, capture);
              }),
              threwExpected);
}

struct RefusedCase {
    const char* name;
    RoutingSpec spec;
};

class RefusedSpec : public PolicyRoutingTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSpec, IsRefusedBeforeAnythingChanges) {
    const RoutingSpec spec = GetParam().spec;
    try {
        installPolicyRouting(spec);
        ADD_FAILURE() << "installed";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EINVAL);
    }
    EXPECT_EQ(policyRoutingState({spec.mark == 0 ? 1 : spec.mark, spec.table, spec.priority}),
              nothing);
}

INSTANTIATE_TEST_SUITE_P(Specs, RefusedSpec,
                         ::testing::Values(RefusedCase{"markZero", {0, 100, 100}},
                                           RefusedCase{"tableUnspecified", {1, 0, 100}},
                                           RefusedCase{"tableDefault", {1, 253, 100}},
                                           RefusedCase{"tableMain", {1, 254, 100}},
                                           RefusedCase{"tableLocal", {1, 255, 100}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::capture
