#include "platform/capture/PolicyRouting.hpp"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/SystemCall.hpp"

namespace kestrova::capture {
namespace {

// rtnetlink answers while the request is sent; the time-out only stops a kernel that does not
// from blocking the capture's start for ever.
constexpr timeval replyTimeout{2, 0};

// A dump message is at most 32 KiB (the kernel sizes them to the reader's buffer up to that);
// a smaller buffer would truncate it.
constexpr std::size_t receiveBufferSize = 32768;

// Every request here is a header and a few 32-bit attributes.
constexpr std::size_t requestBufferSize = 512;

// Deleting leftovers one at a time: more than this many identical ones means something keeps
// adding them, and the add below will say so.
constexpr int maxLeftovers = 64;

constexpr std::uint32_t fullMask = 0xFFFF'FFFF;

constexpr std::array<std::uint8_t, 2> families{AF_INET, AF_INET6};

[[noreturn]] void fail(int error) {
    throw std::system_error(error, std::system_category());
}

struct SocketCloser {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

// One rtnetlink socket for one operation: requests are answered by an acknowledgement, dumps by
// messages up to NLMSG_DONE, all for this socket's own port.
class RouteSocket {
  public:
    RouteSocket() : socket_(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC)) {
        if (!socket_)
            fail(errno);
        if (mnl_socket_bind(socket_.get(), 0, MNL_SOCKET_AUTOPID) < 0)
            fail(errno);
        if (::setsockopt(mnl_socket_get_fd(socket_.get()), SOL_SOCKET, SO_RCVTIMEO, &replyTimeout,
                         sizeof replyTimeout) != 0) {
            fail(errno);
        }
        port_ = mnl_socket_get_portid(socket_.get());
    }

    // A new message in the request buffer, numbered for this socket.
    nlmsghdr* start(std::uint16_t type, std::uint16_t flags) {
        nlmsghdr* header = mnl_nlmsg_put_header(request_.data());
        header->nlmsg_type = type;
        header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        header->nlmsg_seq = ++sequence_;
        return header;
    }

    // Sends an acknowledged request; 0 or the kernel's errno.
    int request(nlmsghdr* header) {
        header->nlmsg_flags |= NLM_F_ACK;
        return exchange(header, nullptr, nullptr);
    }

    // Sends a dump request and hands every answer to `visit`; 0 or an errno.
    template <typename Visit>
    int dump(nlmsghdr* header, Visit& visit) {
        header->nlmsg_flags |= NLM_F_DUMP;
        return exchange(
            header,
            [](const nlmsghdr* message, void* data) {
                (*static_cast<Visit*>(data))(message);
                return static_cast<int>(MNL_CB_OK);
            },
            &visit);
    }

  private:
    int exchange(nlmsghdr* header, mnl_cb_t callback, void* data) {
        if (mnl_socket_sendto(socket_.get(), header, header->nlmsg_len) < 0)
            return errno;
        while (true) {
            const ssize_t received = retryOnInterrupt(
                [&] { return mnl_socket_recvfrom(socket_.get(), reply_.data(), reply_.size()); });
            if (received < 0)
                return errno;
            const int result = mnl_cb_run(reply_.data(), static_cast<std::size_t>(received),
                                          header->nlmsg_seq, port_, callback, data);
            if (result == MNL_CB_ERROR)
                return errno;
            if (result == MNL_CB_STOP)
                return 0;
        }
    }

    std::unique_ptr<mnl_socket, SocketCloser> socket_;
    unsigned port_ = 0;
    unsigned sequence_ = 0;
    alignas(nlmsghdr) std::array<char, requestBufferSize> request_{};
    alignas(nlmsghdr) std::array<char, receiveBufferSize> reply_{};
};

// Tables above 255 travel in the attribute only; the header's byte says "see the attribute".
std::uint8_t headerTable(std::uint32_t table) {
    return table < 256 ? static_cast<std::uint8_t>(table)
                       : static_cast<std::uint8_t>(RT_TABLE_UNSPEC);
}

unsigned loopbackIndex() {
    const unsigned index = ::if_nametoindex("lo");
    if (index == 0)
        fail(errno != 0 ? errno : ENODEV);
    return index;
}

// ---- rules ---------------------------------------------------------------------------------

nlmsghdr* ruleMessage(RouteSocket& socket, std::uint16_t type, std::uint16_t flags,
                      std::uint8_t family, const RoutingSpec& spec) {
    nlmsghdr* header = socket.start(type, flags);
    auto* rule =
        static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(header, sizeof(fib_rule_hdr)));
    rule->family = family;
    rule->action = FR_ACT_TO_TBL;
    rule->table = headerTable(spec.table);
    mnl_attr_put_u32(header, FRA_PRIORITY, spec.priority);
    mnl_attr_put_u32(header, FRA_TABLE, spec.table);
    return header;
}

int addRule(RouteSocket& socket, std::uint8_t family, const RoutingSpec& spec) {
    nlmsghdr* header = ruleMessage(socket, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, family, spec);
    mnl_attr_put_u32(header, FRA_FWMARK, spec.mark);
    mnl_attr_put_u32(header, FRA_FWMASK, fullMask);
    return socket.request(header);
}

// Without a mark the kernel deletes the first rule at the priority that points to the table,
// whatever mark it has: a leftover of an earlier run with another mark goes too.
int deleteRules(RouteSocket& socket, std::uint8_t family, const RoutingSpec& spec,
                bool onlyThisMark) {
    for (int i = 0; i < maxLeftovers; ++i) {
        nlmsghdr* header = ruleMessage(socket, RTM_DELRULE, 0, family, spec);
        if (onlyThisMark) {
            mnl_attr_put_u32(header, FRA_FWMARK, spec.mark);
            mnl_attr_put_u32(header, FRA_FWMASK, fullMask);
        }
        const int error = socket.request(header);
        if (error == ENOENT)
            return 0;
        if (error != 0)
            return error;
    }
    return 0;
}

// ---- routes --------------------------------------------------------------------------------

nlmsghdr* routeMessage(RouteSocket& socket, std::uint16_t type, std::uint16_t flags,
                       std::uint8_t family, const RoutingSpec& spec, std::uint8_t scope) {
    nlmsghdr* header = socket.start(type, flags);
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
    route->rtm_family = family;
    route->rtm_dst_len = 0;  // default
    route->rtm_table = headerTable(spec.table);
    route->rtm_type = RTN_LOCAL;
    route->rtm_scope = scope;
    mnl_attr_put_u32(header, RTA_TABLE, spec.table);
    return header;
}

int addRoute(RouteSocket& socket, std::uint8_t family, const RoutingSpec& spec, unsigned lo) {
    nlmsghdr* header =
        routeMessage(socket, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, family, spec, RT_SCOPE_HOST);
    reinterpret_cast<rtmsg*>(mnl_nlmsg_get_payload(header))->rtm_protocol = RTPROT_BOOT;
    mnl_attr_put_u32(header, RTA_OIF, lo);
    return socket.request(header);
}

int deleteRoutes(RouteSocket& socket, std::uint8_t family, const RoutingSpec& spec) {
    for (int i = 0; i < maxLeftovers; ++i) {
        // Scope "nowhere" on a delete means any scope.
        nlmsghdr* header = routeMessage(socket, RTM_DELROUTE, 0, family, spec, RT_SCOPE_NOWHERE);
        const int error = socket.request(header);
        // IPv4 and IPv6 both answer ESRCH for a missing route, or for a table never made.
        if (error == ESRCH || error == ENOENT)
            return 0;
        if (error != 0)
            return error;
    }
    return 0;
}

// ---- state ---------------------------------------------------------------------------------

struct Attributes {
    static constexpr std::uint16_t count = 32;
    std::array<const nlattr*, count> values{};

    std::optional<std::uint32_t> u32(std::uint16_t type) const {
        if (type >= count || values[type] == nullptr)
            return std::nullopt;
        return mnl_attr_get_u32(values[type]);
    }
};

// Keeps the attributes of known types whose length is that of a 32-bit value; the rest are of
// no interest here and are not trusted.
int keepAttribute(const nlattr* attribute, void* data) {
    auto& attributes = *static_cast<Attributes*>(data);
    const std::uint16_t type = mnl_attr_get_type(attribute);
    if (type < Attributes::count && mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
        attributes.values[type] = attribute;
    return MNL_CB_OK;
}

bool ruleShown(RouteSocket& socket, std::uint8_t family, const RoutingSpec& spec) {
    bool found = false;
    auto visit = [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWRULE ||
            mnl_nlmsg_get_payload_len(message) < sizeof(fib_rule_hdr)) {
            return;
        }
        const auto* rule = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(message));
        Attributes attributes;
        if (mnl_attr_parse(message, sizeof(fib_rule_hdr), keepAttribute, &attributes) < 0)
            return;
        const std::uint32_t table = attributes.u32(FRA_TABLE).value_or(rule->table);
        found = found ||
                (rule->family == family && rule->action == FR_ACT_TO_TBL && table == spec.table &&
                 attributes.u32(FRA_PRIORITY).value_or(0) == spec.priority &&
                 attributes.u32(FRA_FWMARK) == spec.mark &&
                 attributes.u32(FRA_FWMASK).value_or(fullMask) == fullMask);
    };
    nlmsghdr* header = socket.start(RTM_GETRULE, 0);
    static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(header, sizeof(fib_rule_hdr)))->family =
        family;
    if (const int error = socket.dump(header, visit); error != 0)
        fail(error);
    return found;
}

bool routeShown(RouteSocket& socket, std::uint8_t family, const RoutingSpec& spec, unsigned lo) {
    bool found = false;
    auto visit = [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE ||
            mnl_nlmsg_get_payload_len(message) < sizeof(rtmsg)) {
            return;
        }
        const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
        Attributes attributes;
        if (mnl_attr_parse(message, sizeof(rtmsg), keepAttribute, &attributes) < 0)
            return;
        const std::uint32_t table = attributes.u32(RTA_TABLE).value_or(route->rtm_table);
        found = found ||
                (route->rtm_family == family && route->rtm_type == RTN_LOCAL &&
                 route->rtm_dst_len == 0 && table == spec.table && attributes.u32(RTA_OIF) == lo);
    };
    nlmsghdr* header = socket.start(RTM_GETROUTE, 0);
    static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)))->rtm_family = family;
    if (const int error = socket.dump(header, visit); error != 0)
        fail(error);
    return found;
}

void checkSpec(const RoutingSpec& spec) {
    const bool reservedTable = spec.table == RT_TABLE_UNSPEC ||
                               (spec.table >= RT_TABLE_COMPAT && spec.table <= RT_TABLE_LOCAL);
    if (spec.mark == 0 || reservedTable)
        fail(EINVAL);
}

}  // namespace

void installPolicyRouting(const RoutingSpec& spec) {
    checkSpec(spec);
    const unsigned lo = loopbackIndex();
    RouteSocket socket;
    for (const std::uint8_t family : families) {
        if (const int error = deleteRules(socket, family, spec, false); error != 0)
            fail(error);
        if (const int error = deleteRoutes(socket, family, spec); error != 0)
            fail(error);
    }

    // Routes before rules: a marked packet never meets a rule whose table is still empty.
    struct Added {
        bool rule;
        std::uint8_t family;
    };
    std::vector<Added> added;
    auto undo = [&] {
        for (auto at = added.rbegin(); at != added.rend(); ++at) {
            if (at->rule)
                deleteRules(socket, at->family, spec, true);
            else
                deleteRoutes(socket, at->family, spec);
        }
    };
    for (const bool rule : {false, true}) {
        for (const std::uint8_t family : families) {
            const int error =
                rule ? addRule(socket, family, spec) : addRoute(socket, family, spec, lo);
            if (error != 0) {
                undo();
                fail(error);
            }
            added.push_back({rule, family});
        }
    }
}

void removePolicyRouting(const RoutingSpec& spec) noexcept {
    try {
        RouteSocket socket;
        for (const std::uint8_t family : families) {
            deleteRules(socket, family, spec, false);
            deleteRoutes(socket, family, spec);
        }
    } catch (...) {
        // Nothing can be removed without a socket; there is nothing else to do about it.
    }
}

RoutingState policyRoutingState(const RoutingSpec& spec) {
    const unsigned lo = loopbackIndex();
    RouteSocket socket;
    RoutingState state{};
    state.rule4 = ruleShown(socket, AF_INET, spec);
    state.rule6 = ruleShown(socket, AF_INET6, spec);
    state.route4 = routeShown(socket, AF_INET, spec, lo);
    state.route6 = routeShown(socket, AF_INET6, spec, lo);
    return state;
}

}  // namespace kestrova::capture
