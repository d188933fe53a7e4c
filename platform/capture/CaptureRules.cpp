#include "platform/capture/CaptureRules.hpp"

#include <boost/asio/ip/address.hpp>

namespace kestrova::capture {
namespace {

std::string hex(std::uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + text;
}

// "ip daddr 10.0.0.0/8" or "ip6 saddr fd00::/8"; the address is taken as written, since the
// settings were checked to be numeric.
std::string networkMatch(const HostEndpoint& network, int prefix, std::string_view side) {
    const auto address = boost::asio::ip::make_address(network.hostname);
    std::string text = address.is_v4() ? "ip " : "ip6 ";
    text += side;
    text += ' ';
    text += address.to_string();
    text += '/';
    text += std::to_string(prefix);
    return text;
}

}  // namespace

std::optional<std::string> ruleMatch(const NetworkRule& rule) {
    if (rule.direction == TrafficDirection::inbound)
        return std::nullopt;
    std::string match;
    auto add = [&match](const std::string& part) {
        if (!match.empty())
            match += ' ';
        match += part;
    };
    switch (rule.protocol) {
        case NetworkRuleProtocol::tcp:
            add("meta l4proto tcp");
            break;
        case NetworkRuleProtocol::udp:
            add("meta l4proto udp");
            break;
        case NetworkRuleProtocol::any:
            add("meta l4proto { tcp, udp }");
            break;
    }
    if (rule.remoteNetwork)
        add(networkMatch(*rule.remoteNetwork, rule.remotePrefix, "daddr"));
    if (rule.localNetwork)
        add(networkMatch(*rule.localNetwork, rule.localPrefix, "saddr"));
    return match;
}

std::string captureRuleset(const TransparentProxyNetworkSettings& settings, std::uint16_t port) {
    const std::string table = "inet " + std::string(tableName);
    const std::string mark = hex(captureMark);
    const std::string portText = std::to_string(port);
    // Declaring the table first makes the delete succeed when there is none, so the three
    // together replace a table in one transaction.
    // The declaration carries the owner flag too: an owner may not drop it.
    std::string text = "table " + table + " { flags owner; }\ndelete table " + table + "\n";
    text += "table " + table + " {\n";
    text += "  flags owner\n";
    text += "  chain output {\n";
    text += "    type route hook output priority mangle; policy accept;\n";
    text += "    meta l4proto != { tcp, udp } return\n";
    text += "    fib daddr type local return\n";
    text += "    meta mark " + hex(bypassMark) + " return\n";
    for (const auto& rule : settings.includedNetworkRules) {
        if (const auto match = ruleMatch(rule))
            text += "    " + *match + " meta mark set " + mark + "\n";
    }
    text += "  }\n";
    text += "  chain prerouting {\n";
    text += "    type filter hook prerouting priority mangle; policy accept;\n";
    text += "    meta mark != " + mark + " return\n";
    text += "    meta nfproto ipv4 meta l4proto { tcp, udp } tproxy ip to 127.0.0.1:" + portText +
            " accept\n";
    text += "    meta nfproto ipv6 meta l4proto { tcp, udp } tproxy ip6 to [::1]:" + portText +
            " accept\n";
    // Without a listener the packets would be lost: a TCP connect would hang, a datagram vanish.
    text += "    meta l4proto tcp reject with tcp reset\n";
    text += "    reject\n";
    text += "  }\n";
    text += "}\n";
    return text;
}

}  // namespace kestrova::capture
