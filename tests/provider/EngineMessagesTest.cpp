#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/Errors.hpp"
#include "platform/Limits.hpp"
#include "provider/EngineMessages.hpp"
#include "provider/Limits.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova {
namespace {

// Bytes from a readable description: hexadecimal bytes separated by spaces,
// and text in single quotes taken byte for byte.
Bytes wire(std::string_view description) {
    Bytes bytes;
    std::size_t i = 0;
    while (i < description.size()) {
        const char c = description[i];
        if (c == ' ') {
            ++i;
        } else if (c == '\'') {
            const std::size_t close = description.find('\'', i + 1);
            const std::string_view text = description.substr(i + 1, close - i - 1);
            bytes.insert(bytes.end(), text.begin(), text.end());
            i = close + 1;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(
                std::stoul(std::string(description.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    return bytes;
}

std::string hexOf(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

std::string hexOf(std::string_view description) {
    return hexOf(wire(description));
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes varint(std::uint64_t value) {
    Bytes bytes;
    while (value >= 0x80) {
        bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

Bytes lengthDelimited(std::uint8_t tag, const Bytes& content) {
    return Bytes{tag} + varint(content.size()) + content;
}

// `depth` unknown groups (field 3) inside one another.
Bytes nestedGroups(int depth) {
    return Bytes(static_cast<std::size_t>(depth), 0x1B) +
           Bytes(static_cast<std::size_t>(depth), 0x1C);
}

ZuzovidevIpc_Address address(const std::string& host, std::uint32_t port) {
    ZuzovidevIpc_Address a;
    a.set_host(host);
    a.set_port(port);
    return a;
}

ZuzovidevIpc_TunnelInfo tunnel(std::optional<std::uint32_t> pid,
                               std::optional<std::string> processName) {
    ZuzovidevIpc_TunnelInfo t;
    if (pid) {
        t.set_pid(*pid);
    }
    if (processName) {
        t.set_process_name(*processName);
    }
    return t;
}

ZuzovidevIpc_UdpPacket udpPacket(const std::string& data,
                                 std::optional<ZuzovidevIpc_Address> remote) {
    ZuzovidevIpc_UdpPacket p;
    p.set_data(data);
    if (remote) {
        *p.mutable_remote_address() = *remote;
    }
    return p;
}

ZuzovidevIpc_NewFlow tcpFlow(const ZuzovidevIpc_Address& remote,
                             const ZuzovidevIpc_TunnelInfo& info) {
    ZuzovidevIpc_NewFlow flow;
    *flow.mutable_tcp()->mutable_remote_address() = remote;
    *flow.mutable_tcp()->mutable_tunnel_info() = info;
    return flow;
}

ZuzovidevIpc_InterceptConf interceptConf(const std::vector<std::string>& actions) {
    ZuzovidevIpc_InterceptConf conf;
    for (const auto& action : actions) {
        conf.add_actions(action);
    }
    return conf;
}

// A NewFlow for a TCP flow to example.com:443 from pid 1234, /usr/bin/curl.
constexpr std::string_view tcpNewFlowWire =
    "0a 26"                                    // tcp, 38 bytes
    "  0a 10 0a 0b 'example.com' 10 bb 03"     // remote_address
    "  12 12 08 d2 09 12 0d '/usr/bin/curl'";  // tunnel_info

template <class F>
std::optional<IPCError> ipcErrorOf(F&& f) {
    try {
        f();
    } catch (IPCError e) {
        return e;
    }
    return std::nullopt;
}

template <class M>
bool decodes(ByteView bytes) {
    return decode<M>(bytes).has_value();
}

template <class M>
std::optional<Bytes> reencoded(ByteView bytes) {
    const auto message = decode<M>(bytes);
    if (!message) {
        return std::nullopt;
    }
    return encode(*message);
}

TEST(EngineMessagesEncoding, WritesTheStandardBytes) {
    ZuzovidevIpc_NewFlow udpNewFlow;
    *udpNewFlow.mutable_udp()->mutable_local_address() = address("127.0.0.1", 5353);
    *udpNewFlow.mutable_udp()->mutable_tunnel_info() = tunnel(42, std::nullopt);
    ZuzovidevIpc_NewFlow emptyTcp;
    emptyTcp.mutable_tcp();
    ZuzovidevIpc_FromProxy emptyConf;
    emptyConf.mutable_intercept_conf();
    ZuzovidevIpc_FromProxy packet;
    packet.mutable_packet()->set_data("x");
    ZuzovidevIpc_PacketWithMeta withMeta;
    withMeta.set_data("x");
    *withMeta.mutable_tunnel_info() = tunnel(1, std::nullopt);

    const struct {
        const char* name;
        Bytes encoded;
        std::string_view wire;
    } cases[] = {
        {"address with defaults", encode(address("", 0)), ""},
        {"address", encode(address("::1", 53)), "0a 03 '::1' 10 35"},
        {"tunnel info with nothing set", encode(tunnel(std::nullopt, std::nullopt)), ""},
        {"pid 0 is written", encode(tunnel(0, std::nullopt)), "08 00"},
        {"empty process name is written", encode(tunnel(std::nullopt, "")), "12 00"},
        {"tunnel info", encode(tunnel(300, "/a")), "08 ac 02 12 02 '/a'"},
        {"empty udp packet", encode(udpPacket("", std::nullopt)), ""},
        {"empty address is written", encode(udpPacket("", address("", 0))), "12 00"},
        {"udp packet", encode(udpPacket("hi", address("::1", 53))),
         "0a 02 'hi' 12 07 0a 03 '::1' 10 35"},
        {"tcp new flow",
         encode(tcpFlow(address("example.com", 443), tunnel(1234, "/usr/bin/curl"))),
         tcpNewFlowWire},
        {"udp new flow: tunnel_info is number 3", encode(udpNewFlow),
         "12 14 0a 0e 0a 09 '127.0.0.1' 10 e9 29 1a 02 08 2a"},
        {"new flow with an empty member", encode(emptyTcp), "0a 00"},
        {"new flow without a member", encode(ZuzovidevIpc_NewFlow{}), ""},
        {"intercept conf without actions", encode(interceptConf({})), ""},
        {"one record per action", encode(interceptConf({"!1234", "", "curl"})),
         "0a 05 '!1234' 0a 00 0a 04 'curl'"},
        {"from proxy with an empty intercept conf", encode(emptyConf), "12 00"},
        {"from proxy with a packet", encode(packet), "0a 03 0a 01 'x'"},
        {"packet with meta", encode(withMeta), "0a 01 'x' 12 02 08 01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(c.encoded), hexOf(c.wire)) << c.name;
    }
}

TEST(EngineMessagesEncoding, RefusesWhatAPeerMustRejectWithInvalidFrame) {
    const ZuzovidevIpc_NewFlow badHost = tcpFlow(address("a\xFF", 1), tunnel(1, std::nullopt));
    ZuzovidevIpc_NewFlow badPath;
    *badPath.mutable_udp()->mutable_tunnel_info() = tunnel(1, "/bin/\xC0\x80");
    const ZuzovidevIpc_InterceptConf badAction = interceptConf({"!1", "\xED\xA0\x80"});
    const ZuzovidevIpc_UdpPacket badRemote = udpPacket("", address("\xF4\x90\x80\x80", 1));
    ZuzovidevIpc_Address knownNumber = address("h", 1);
    knownNumber.GetReflection()->MutableUnknownFields(&knownNumber)->AddVarint(1, 5);

    const struct {
        const char* name;
        const google::protobuf::Message* message;
    } cases[] = {
        {"host", &badHost},
        {"process name", &badPath},
        {"second action", &badAction},
        {"remote address host", &badRemote},
        {"unknown record under a known number", &knownNumber},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ipcErrorOf([&] { encode(*c.message); }), IPCError::invalidFrame) << c.name;
    }
}

TEST(EngineMessagesEncoding, LargeDatagramRoundTrips) {
    std::string data;
    while (data.size() < Limits::datagramLimit - 1) {
        data += static_cast<char>(data.size() % 256);
    }
    const Bytes bytes = encode(udpPacket(data, address("10.0.0.1", 65535)));
    EXPECT_EQ(hexOf(ByteView(bytes).first(4)), "0a ff ff 03");

    const auto back = decode<ZuzovidevIpc_UdpPacket>(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data(), data);
    EXPECT_EQ(back->remote_address().host(), "10.0.0.1");
    EXPECT_EQ(back->remote_address().port(), 65535u);
}

TEST(EngineMessagesDecoding, ReadsTheTcpNewFlow) {
    const auto flow = decode<ZuzovidevIpc_NewFlow>(wire(tcpNewFlowWire));
    ASSERT_TRUE(flow);
    ASSERT_EQ(flow->message_case(), ZuzovidevIpc_NewFlow::kTcp);
    EXPECT_FALSE(flow->has_udp());
    ASSERT_TRUE(flow->tcp().has_remote_address());
    EXPECT_EQ(flow->tcp().remote_address().host(), "example.com");
    EXPECT_EQ(flow->tcp().remote_address().port(), 443u);
    ASSERT_TRUE(flow->tcp().has_tunnel_info());
    EXPECT_EQ(flow->tcp().tunnel_info().pid(), 1234u);
    EXPECT_EQ(flow->tcp().tunnel_info().process_name(), "/usr/bin/curl");
}

TEST(EngineMessagesDecoding, EmptyPayload) {
    const auto packet = decode<ZuzovidevIpc_UdpPacket>({});
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->data().empty());
    EXPECT_FALSE(packet->has_remote_address());

    const auto conf = decode<ZuzovidevIpc_InterceptConf>({});
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->actions_size(), 0);
}

TEST(EngineMessagesDecoding, EmptyAddressIsPresent) {
    const auto packet = decode<ZuzovidevIpc_UdpPacket>(wire("12 00"));
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->has_remote_address());
    EXPECT_EQ(packet->remote_address().host(), "");
    EXPECT_EQ(packet->remote_address().port(), 0u);
}

struct EngineMessagesDecodingTunnelInfoPresenceCase {
    const char* name;
    std::string_view wire;
    bool hasPid;
    bool hasProcessName;
    std::uint32_t pid;
    std::string processName;
};

void PrintTo(const EngineMessagesDecodingTunnelInfoPresenceCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineMessagesDecodingTunnelInfoPresenceCase>
engineMessagesDecodingTunnelInfoPresenceCases() {
    return {
        {"Neither", "", false, false, 0, ""},
        {"PidZero", "08 00", true, false, 0, ""},
        {"EmptyProcessName", "12 00", false, true, 0, ""},
        {"Both", "08 07 12 02 '/a'", true, true, 7, "/a"},
    };
}

class EngineMessagesDecodingTunnelInfoPresence
    : public ::testing::TestWithParam<EngineMessagesDecodingTunnelInfoPresenceCase> {};

TEST_P(EngineMessagesDecodingTunnelInfoPresence, TunnelInfoPresence) {
    const auto& c = GetParam();
    const auto info = decode<ZuzovidevIpc_TunnelInfo>(wire(c.wire));
    ASSERT_TRUE(info) << c.wire;
    EXPECT_EQ(info->has_pid(), c.hasPid) << c.wire;
    EXPECT_EQ(info->has_process_name(), c.hasProcessName) << c.wire;
    EXPECT_EQ(info->pid(), c.pid) << c.wire;
    EXPECT_EQ(info->process_name(), c.processName) << c.wire;
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineMessagesDecodingTunnelInfoPresence,
                         ::testing::ValuesIn(engineMessagesDecodingTunnelInfoPresenceCases()),
                         testing::caseNameOf<EngineMessagesDecodingTunnelInfoPresenceCase>);

TEST(EngineMessagesDecoding, UdpFlowNumberTwoIsAnUnknownField) {
    const Bytes bytes = wire("12 02 08 07");
    const auto flow = decode<ZuzovidevIpc_UdpFlow>(bytes);
    ASSERT_TRUE(flow);
    EXPECT_FALSE(flow->has_tunnel_info());
    EXPECT_FALSE(flow->has_local_address());
    const auto& unknown = flow->GetReflection()->GetUnknownFields(*flow);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 2);
    EXPECT_EQ(hexOf(encode(*flow)), hexOf(bytes));

    const auto numberThree = decode<ZuzovidevIpc_UdpFlow>(wire("1a 02 08 07"));
    ASSERT_TRUE(numberThree);
    ASSERT_TRUE(numberThree->has_tunnel_info());
    EXPECT_EQ(numberThree->tunnel_info().pid(), 7u);
}

// Every later record and every unknown one, observed through the value's own
// encoding: known fields in number order, then the unknown ones as read.
struct EngineMessagesDecodingRecordsInTheOrderTheyComeCase {
    const char* name;
    std::optional<Bytes> (*reencode)(ByteView);
    std::string_view in;
    std::string_view out;
};

void PrintTo(const EngineMessagesDecodingRecordsInTheOrderTheyComeCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineMessagesDecodingRecordsInTheOrderTheyComeCase>
engineMessagesDecodingRecordsInTheOrderTheyComeCases() {
    return {
        {"a later scalar replaces", reencoded<ZuzovidevIpc_Address>, "10 01 10 02", "10 02"},
        {"a later message merges", reencoded<ZuzovidevIpc_UdpPacket>,
         "12 02 10 05 12 05 0a 03 '::1'", "12 07 0a 03 '::1' 10 05"},
        {"the oneof member read last wins", reencoded<ZuzovidevIpc_NewFlow>, "0a 00 12 00",
         "12 00"},
        {"the oneof member read last wins, reversed", reencoded<ZuzovidevIpc_NewFlow>,
         "12 00 0a 00", "0a 00"},
        {"a repeated string appends", reencoded<ZuzovidevIpc_InterceptConf>,
         "0a 01 'a' 0a 00 0a 01 'b'", "0a 01 'a' 0a 00 0a 01 'b'"},
        {"a port takes any 32-bit value", reencoded<ZuzovidevIpc_Address>, "10 ff ff ff ff 0f",
         "10 ff ff ff ff 0f"},
        {"unknown fields of every wire type are kept", reencoded<ZuzovidevIpc_UdpPacket>,
         "18 01 0a 01 'a' 21 01 02 03 04 05 06 07 08 2a 01 'z' 12 00 33 08 01 34 3d 01 02 03 04",
         "0a 01 'a' 12 00 18 01 21 01 02 03 04 05 06 07 08 2a 01 'z' 33 08 01 34 3d 01 02 03 04"},
        {"unknown fields inside a known message are kept", reencoded<ZuzovidevIpc_NewFlow>,
         "12 04 0a 02 18 09", "12 04 0a 02 18 09"},
        {"the largest field number", reencoded<ZuzovidevIpc_InterceptConf>, "f8 ff ff ff 0f 01",
         "f8 ff ff ff 0f 01"},
    };
}

class EngineMessagesDecodingRecordsInTheOrderTheyCome
    : public ::testing::TestWithParam<EngineMessagesDecodingRecordsInTheOrderTheyComeCase> {};

TEST_P(EngineMessagesDecodingRecordsInTheOrderTheyCome, RecordsInTheOrderTheyCome) {
    const auto& c = GetParam();
    const auto out = c.reencode(wire(c.in));
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(hexOf(*out), hexOf(c.out)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineMessagesDecodingRecordsInTheOrderTheyCome,
    ::testing::ValuesIn(engineMessagesDecodingRecordsInTheOrderTheyComeCases()),
    testing::caseNameOf<EngineMessagesDecodingRecordsInTheOrderTheyComeCase>);

struct FailingCase {
    const char* name;
    bool (*decodes)(ByteView);
    Bytes bytes;
};

std::vector<FailingCase> failingCases() {
    return {
        // Truncated.
        {"length beyond the end", decodes<ZuzovidevIpc_UdpPacket>, wire("0a 05 'abc'")},
        {"nested length beyond its message", decodes<ZuzovidevIpc_UdpPacket>,
         wire("12 03 0a 05 'a'")},
        {"varint cut short", decodes<ZuzovidevIpc_Address>, wire("10 ff")},
        {"tag cut short", decodes<ZuzovidevIpc_Address>, wire("80")},
        {"fixed32 cut short", decodes<ZuzovidevIpc_UdpPacket>, wire("2d 01 02")},
        {"fixed64 cut short", decodes<ZuzovidevIpc_UdpPacket>, wire("29 01 02 03 04")},
        {"group never ended", decodes<ZuzovidevIpc_UdpPacket>, wire("1b 08 01")},
        // Bad varints.
        {"varint of eleven bytes", decodes<ZuzovidevIpc_Address>,
         wire("10 ff ff ff ff ff ff ff ff ff ff 01")},
        {"tag varint too long", decodes<ZuzovidevIpc_Address>, wire("ff ff ff ff ff ff 01")},
        {"length varint of eleven bytes", decodes<ZuzovidevIpc_UdpPacket>,
         wire("0a ff ff ff ff ff ff ff ff ff ff 01")},
        // Wire types that do not match the known field.
        {"host as varint", decodes<ZuzovidevIpc_Address>, wire("08 05")},
        {"port as bytes", decodes<ZuzovidevIpc_Address>, wire("12 01 'a'")},
        {"port as fixed32", decodes<ZuzovidevIpc_Address>, wire("15 01 00 00 00")},
        {"host as a group", decodes<ZuzovidevIpc_Address>, wire("0b 0c")},
        {"data as varint", decodes<ZuzovidevIpc_UdpPacket>, wire("08 01")},
        {"remote address as varint", decodes<ZuzovidevIpc_UdpPacket>, wire("10 01")},
        {"host as varint inside the remote address", decodes<ZuzovidevIpc_UdpPacket>,
         wire("12 02 08 05")},
        {"actions as fixed64", decodes<ZuzovidevIpc_InterceptConf>,
         wire("09 00 00 00 00 00 00 00 00")},
        {"pid as bytes", decodes<ZuzovidevIpc_TunnelInfo>, wire("0a 00")},
        {"tcp member as varint", decodes<ZuzovidevIpc_NewFlow>, wire("08 00")},
        {"udp tunnel_info as varint", decodes<ZuzovidevIpc_NewFlow>, wire("12 02 18 01")},
        // Records that no message may hold.
        {"wire type 6", decodes<ZuzovidevIpc_UdpPacket>, wire("1e 00")},
        {"wire type 7", decodes<ZuzovidevIpc_UdpPacket>, wire("1f 00")},
        {"field number 0", decodes<ZuzovidevIpc_UdpPacket>, wire("02 00")},
        {"end of a group never started", decodes<ZuzovidevIpc_UdpPacket>, wire("1c")},
        {"field number above the largest", decodes<ZuzovidevIpc_UdpPacket>,
         wire("80 80 80 80 10 01")},
        // Strings that are not UTF-8.
        {"host", decodes<ZuzovidevIpc_UdpPacket>, wire("12 03 0a 01 ff")},
        {"host deep in a new flow", decodes<ZuzovidevIpc_NewFlow>, wire("0a 05 0a 03 0a 01 c3")},
        {"first action", decodes<ZuzovidevIpc_InterceptConf>, wire("0a 02 c0 80")},
        {"a later action", decodes<ZuzovidevIpc_InterceptConf>, wire("0a 02 '!1' 0a 03 ed a0 80")},
        {"process name", decodes<ZuzovidevIpc_TunnelInfo>, wire("12 04 f4 90 80 80")},
        {"process name of a udp flow", decodes<ZuzovidevIpc_NewFlow>, wire("12 05 1a 03 12 01 80")},
        // Nesting beyond the limit.
        {"unknown groups one too deep", decodes<ZuzovidevIpc_UdpPacket>,
         nestedGroups(Limits::messageNestingMax + 1)},
        {"unknown groups one too deep below a message", decodes<ZuzovidevIpc_UdpPacket>,
         lengthDelimited(0x12, nestedGroups(Limits::messageNestingMax))},
    };
}

void PrintTo(const FailingCase& c, std::ostream* out) {
    *out << c.name;
}

class EngineMessagesMalformed : public ::testing::TestWithParam<FailingCase> {};

TEST_P(EngineMessagesMalformed, MalformedInputFails) {
    EXPECT_FALSE(GetParam().decodes(GetParam().bytes)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineMessagesMalformed, ::testing::ValuesIn(failingCases()),
                         testing::caseNameOf<FailingCase>);

// The messages of the schema nest at most three deep, so only records the
// parser descends into without knowing them can reach the limit: unknown
// groups. An unknown length-delimited record is kept as bytes and never
// parsed, however much it seems to nest.
TEST(EngineMessagesDecoding, NestingUpToTheLimitIsKept) {
    Bytes deepBytes;
    for (int i = 0; i < 2 * Limits::messageNestingMax; ++i) {
        deepBytes = lengthDelimited(0x2A, deepBytes);
    }

    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"unknown groups at the limit", nestedGroups(Limits::messageNestingMax)},
        {"unknown groups at the limit below a message",
         lengthDelimited(0x12, nestedGroups(Limits::messageNestingMax - 1))},
        {"length-delimited records twice the limit deep", deepBytes},
    };
    for (const auto& c : cases) {
        const auto out = reencoded<ZuzovidevIpc_UdpPacket>(c.bytes);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(hexOf(*out), hexOf(c.bytes)) << c.name;
    }
}

// Encoding and decoding must draw the same line, or the system could write
// what its own peer refuses.
struct EngineMessagesStringsCase {
    const char* name;
    std::string_view bytes;
    bool valid;
};

void PrintTo(const EngineMessagesStringsCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineMessagesStringsCase> engineMessagesStringsCases() {
    return {
        {"ascii", "/usr/bin/curl", true},
        {"nul", std::string_view("a\0b", 3), true},
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"U+D7FF", "\xED\x9F\xBF", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation", "\x80", false},
        {"lead at the end", "a\xC3", false},
        {"three bytes cut short", "\xE2\x82", false},
        {"four bytes cut short", "\xF0\x9F\x98", false},
        {"lead followed by ascii", "\xC3(", false},
        {"third byte not a continuation", "\xE2\x82(", false},
        {"fourth byte not a continuation", "\xF0\x9F\x98(", false},
        {"overlong two bytes", "\xC0\x80", false},
        {"overlong two bytes, C1", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x80\x80", false},
        {"overlong four bytes", "\xF0\x80\x80\x80", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead F5", "\xF5\x80\x80\x80", false},
        {"byte FF", "\xFF", false},
    };
}

class EngineMessagesStrings : public ::testing::TestWithParam<EngineMessagesStringsCase> {};

TEST_P(EngineMessagesStrings, EncodeAndDecodeAgreeOnUtf8) {
    const auto& c = GetParam();
    const std::string text(c.bytes);
    const Bytes record = lengthDelimited(0x12, Bytes(text.begin(), text.end()));
    const auto decoded = decode<ZuzovidevIpc_TunnelInfo>(record);
    if (c.valid) {
        EXPECT_EQ(hexOf(encode(tunnel(std::nullopt, text))), hexOf(record)) << c.name;
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(decoded->process_name(), text) << c.name;
    } else {
        EXPECT_EQ(ipcErrorOf([&] { encode(tunnel(std::nullopt, text)); }), IPCError::invalidFrame)
            << c.name;
        EXPECT_FALSE(decoded) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineMessagesStrings,
                         ::testing::ValuesIn(engineMessagesStringsCases()),
                         testing::caseNameOf<EngineMessagesStringsCase>);

std::vector<std::string>* recordedLog = nullptr;

void recordLog(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    recordedLog->push_back(message);
}

// Without the silence the runtime reports a rejected string: the check below
// would otherwise pass for want of anything to print.
TEST(EngineMessagesLog, RuntimeReportsInvalidUtf8ToItsHandler) {
    silenceProtobufLog();
    std::vector<std::string> recorded;
    recordedLog = &recorded;
    auto* const previous = google::protobuf::SetLogHandler(&recordLog);
    ZuzovidevIpc_Address raw;
    EXPECT_FALSE(raw.ParseFromString(std::string("\x0a\x01\xff", 3)));
    google::protobuf::SetLogHandler(previous);
    recordedLog = nullptr;
    EXPECT_FALSE(recorded.empty());
}

// Runs in a fresh process, so the first use of the runtime is a failing
// decode: nothing may reach its standard error.
TEST(EngineMessagesLog, FailingDecodesPrintNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool anyDecoded = false;
            for (const auto& c : failingCases()) {
                anyDecoded = anyDecoded || c.decodes(c.bytes);
            }
            try {
                encode(tunnel(std::nullopt, "\xFF"));
                anyDecoded = true;
            } catch (IPCError) {
            }
            std::_Exit(anyDecoded ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kestrova
