// The engine's pieces without a process: options, flow faults, handshake
// answer, frames, destinations, output lines and the session folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Errors.hpp"
#include "ipc/IPCAuthentication.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/TempDir.hpp"
#include "tools/engine/Destination.hpp"
#include "tools/engine/FlowFaults.hpp"
#include "tools/engine/FlowLog.hpp"
#include "tools/engine/Frames.hpp"
#include "tools/engine/Lines.hpp"
#include "tools/engine/Options.hpp"
#include "tools/engine/ServerHandshake.hpp"
#include "tools/engine/SessionFolder.hpp"

namespace kestrova::engine {
namespace {

using testing::TempDir;

Options parse(std::vector<std::string_view> arguments) {
    return parseOptions(arguments);
}

TEST(EngineOptions, DefaultsServeTheRealSession) {
    const Options options = parse({});
    EXPECT_EQ(options.base, "/private/tmp");
    EXPECT_FALSE(options.printStartInput);
    EXPECT_EQ(options.actions, Actions::intercept);
    EXPECT_FALSE(options.closeControlAfter);
    EXPECT_FALSE(options.stall);
    EXPECT_FALSE(options.allowAnyDestination);
    EXPECT_EQ(options.maxConnections, Limits::engineConnectionsMax);
}

TEST(EngineOptions, ValuesAreTaken) {
    const Options options = parse({"--base", "/tmp/x//", "--print-start-input", "--actions", "bad",
                                   "--close-control-after", "250", "--stall",
                                   "--allow-any-destination", "--max-connections", "7"});
    EXPECT_EQ(options.base, "/tmp/x");
    EXPECT_TRUE(options.printStartInput);
    EXPECT_EQ(options.actions, Actions::bad);
    EXPECT_EQ(options.closeControlAfter, std::chrono::milliseconds(250));
    EXPECT_TRUE(options.stall);
    EXPECT_TRUE(options.allowAnyDestination);
    EXPECT_EQ(options.maxConnections, 7u);

    EXPECT_EQ(parse({"--actions", "empty"}).actions, Actions::empty);
    EXPECT_EQ(parse({"--no-intercept"}).actions, Actions::none);
    EXPECT_EQ(parse({"--close-control-after", "0"}).closeControlAfter,
              std::chrono::milliseconds(0));
    // The root as base: the session folder goes straight under it, not under "//".
    EXPECT_EQ(parse({"--base", "/"}).base, "");
}

struct EngineOptionsMistakeCase {
    const char* name;
    std::vector<std::string_view> arguments;
};

void PrintTo(const EngineOptionsMistakeCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineOptionsMistakeCase> engineOptionsMistakeCases() {
    return {
        {"an unknown option", {"--bogus"}},
        {"an argument", {"extra"}},
        {"a base without a value", {"--base"}},
        {"a relative base", {"--base", "relative/dir"}},
        {"an empty base", {"--base", ""}},
        {"unknown actions", {"--actions", "maybe"}},
        {"actions without a value", {"--actions"}},
        {"a negative close", {"--close-control-after", "-1"}},
        {"a fraction of a millisecond", {"--close-control-after", "1.5"}},
        {"a close after more than a day", {"--close-control-after", "86400001"}},
        {"an empty close", {"--close-control-after", ""}},
        {"no connections", {"--max-connections", "0"}},
        {"too many connections", {"--max-connections", "1025"}},
        {"connections with a unit", {"--max-connections", "12x"}},
        {"no interception with actions", {"--no-intercept", "--actions", "empty"}},
        {"a helper without a value", {"--helper"}},
        {"a cut of port 0", {"--cut-flows-to", "0"}},
        {"a cut beyond the ports", {"--cut-flows-to", "65536"}},
        {"a cut of a service name", {"--cut-flows-to", "http"}},
        {"a cut without a port", {"--cut-flows-to"}},
        {"a pause of a negative port", {"--pause-flows-to", "-80"}},
        {"a pause of a port beyond 64 bits", {"--pause-flows-to", "99999999999999999999999"}},
        {"faults after 0 bytes", {"--fault-after", "0"}},
        {"faults after more than a gibibyte", {"--fault-after", "1073741825"}},
        {"faults after bytes with a unit", {"--fault-after", "64k"}},
        {"a pause of 0 ms", {"--pause-ms", "0"}},
        {"a pause of more than ten minutes", {"--pause-ms", "600001"}},
        {"a pause with a blank before it", {"--pause-ms", " 5"}},
        {"two cuts", {"--cut-flows-to", "80", "--cut-flows-to", "81"}},
        {"the same pause twice", {"--pause-flows-to", "80", "--pause-flows-to", "80"}},
        {"the same threshold twice", {"--fault-after", "10", "--fault-after", "10"}},
        {"two pause times", {"--pause-ms", "10", "--pause-ms", "20"}},
        {"a cut and a pause of one port", {"--cut-flows-to", "80", "--pause-flows-to", "80"}},
    };
}

class EngineOptionsMistake : public ::testing::TestWithParam<EngineOptionsMistakeCase> {};

TEST_P(EngineOptionsMistake, MistakesAreUsageErrors) {
    const auto& arguments = GetParam().arguments;
    std::string text;
    for (const auto argument : arguments)
        text += std::string(argument) + " ";
    EXPECT_THROW(parse(arguments), UsageError) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineOptionsMistake,
                         ::testing::ValuesIn(engineOptionsMistakeCases()),
                         testing::caseNameOf<EngineOptionsMistakeCase>);

struct EngineFlowFaultOptionsCase {
    const char* name;
    std::vector<std::string_view> arguments;
    std::optional<std::uint16_t> cut;
    std::optional<std::uint16_t> pause;
    std::uint64_t after;
    std::chrono::milliseconds pauseFor;
};

void PrintTo(const EngineFlowFaultOptionsCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineFlowFaultOptionsCase> engineFlowFaultOptionsCases() {
    using std::chrono::milliseconds;
    return {
        {"none", {}, std::nullopt, std::nullopt, 65'536, milliseconds(1'000)},
        {"a cut", {"--cut-flows-to", "1"}, 1, std::nullopt, 65'536, milliseconds(1'000)},
        {"the longest pause of the last port",
         {"--pause-flows-to", "65535", "--pause-ms", "600000"},
         std::nullopt,
         65'535,
         65'536,
         milliseconds(600'000)},
        {"everything, at the smallest",
         {"--cut-flows-to", "8080", "--pause-flows-to", "8081", "--fault-after", "1", "--pause-ms",
          "1"},
         8'080,
         8'081,
         1,
         milliseconds(1)},
        // The threshold and the rest may come first, and without a fault to use them.
        {"the largest threshold first",
         {"--fault-after", "1073741824", "--cut-flows-to", "443"},
         443,
         std::nullopt,
         1'073'741'824,
         milliseconds(1'000)},
        {"a pause time without a pause",
         {"--pause-ms", "250"},
         std::nullopt,
         std::nullopt,
         65'536,
         milliseconds(250)},
    };
}

class EngineFlowFaultOptions : public ::testing::TestWithParam<EngineFlowFaultOptionsCase> {};

TEST_P(EngineFlowFaultOptions, FlowFaultsAreTaken) {
    const auto& c = GetParam();
    std::string text;
    for (const auto argument : c.arguments)
        text += std::string(argument) + " ";
    SCOPED_TRACE(text);
    const Options options = parse(c.arguments);
    EXPECT_EQ(options.cutFlowsTo, c.cut);
    EXPECT_EQ(options.pauseFlowsTo, c.pause);
    EXPECT_EQ(options.faultAfter, c.after);
    EXPECT_EQ(options.pauseFor, c.pauseFor);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineFlowFaultOptions,
                         ::testing::ValuesIn(engineFlowFaultOptionsCases()),
                         testing::caseNameOf<EngineFlowFaultOptionsCase>);

// The steps one flow's faults give for a sequence of relayed pieces.
struct EngineFlowFaultsPiece {
    std::uint16_t port;
    std::size_t bytes;
    std::size_t untilDue;  // before the piece
    FlowFaults::Kind step;
};

constexpr auto neverDue = std::numeric_limits<std::size_t>::max();

struct EngineFlowFaultsCase {
    const char* name;
    std::vector<EngineFlowFaultsPiece> pieces;
};

void PrintTo(const EngineFlowFaultsCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineFlowFaultsCase> engineFlowFaultsCases() {
    using Kind = FlowFaults::Kind;
    constexpr auto none = neverDue;
    return {
        {"cut at exactly the threshold", {{7'000, 99, 100, Kind::none}, {7'000, 1, 1, Kind::cut}}},
        {"cut by a piece that goes past it",
         {{7'000, 60, 100, Kind::none}, {7'000, 60, 40, Kind::cut}}},
        {"pause once, then nothing more",
         {{7'001, 100, 100, Kind::pause},
          {7'001, 100, none, Kind::none},
          {7'001, 1'000, none, Kind::none}}},
        {"other ports neither count nor strike",
         {{7'002, 1'000, none, Kind::none},
          {7'000, 50, 100, Kind::none},
          {7'001, 50, 100, Kind::none},
          {7'002, 1'000, none, Kind::none},
          {7'000, 50, 50, Kind::cut}}},
        {"each port counts its own bytes",
         {{7'001, 99, 100, Kind::none},
          {7'000, 99, 100, Kind::none},
          {7'001, 1, 1, Kind::pause},
          {7'000, 1, 1, Kind::cut}}},
        {"empty pieces change nothing",
         {{7'000, 0, 100, Kind::none}, {7'000, 100, 100, Kind::cut}}},
    };
}

class EngineFlowFaults : public ::testing::TestWithParam<EngineFlowFaultsCase> {};

TEST_P(EngineFlowFaults, EachFaultStrikesOnceAtItsThresholdOnItsPortOnly) {
    using Kind = FlowFaults::Kind;
    Options options;
    options.cutFlowsTo = 7'000;
    options.pauseFlowsTo = 7'001;
    options.faultAfter = 100;
    options.pauseFor = std::chrono::milliseconds(42);
    const auto& pieces = GetParam().pieces;
    FlowFaults faults(options);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& piece = pieces[i];
        EXPECT_EQ(faults.untilDue(piece.port), piece.untilDue);
        const auto step = faults.relayed(piece.port, piece.bytes);
        EXPECT_EQ(step.kind, piece.step);
        if (step.kind == Kind::pause) {
            EXPECT_EQ(step.pause, std::chrono::milliseconds(42));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineFlowFaults, ::testing::ValuesIn(engineFlowFaultsCases()),
                         testing::caseNameOf<EngineFlowFaultsCase>);

TEST(EngineFlowFaultsWithoutOptions, NothingIsEverDue) {
    const Options defaults;
    FlowFaults plain(defaults);
    EXPECT_EQ(plain.untilDue(7'000), neverDue);
    EXPECT_EQ(plain.relayed(7'000, std::size_t{1} << 40).kind, FlowFaults::Kind::none);
}

// A client's response as the extension builds it.
Bytes response(IPCRole roleByte, IPCRole proofRole, const std::string& capability,
               const Bytes& server) {
    const Bytes client = ServerHandshake::challenge();
    const Bytes proof = IPCAuthentication::clientResponse(capability, proofRole, server, client);
    // Reserved and appended rather than built from a list: g++ 12 at -O3 takes
    // the insert into a one-byte vector for an overflow.
    Bytes out;
    out.reserve(1 + proof.size());
    out.push_back(byteOf(roleByte));
    out.insert(out.end(), proof.begin(), proof.end());
    return out;
}

class EngineHandshakeRole : public ::testing::TestWithParam<IPCRole> {};

TEST_P(EngineHandshakeRole, AnswersBothRolesWithAProofTheClientAccepts) {
    const IPCRole role = GetParam();
    const std::string capability = ServerHandshake::capability();
    const Bytes server = ServerHandshake::challenge();
    const Bytes sent = response(role, role, capability, server);
    const auto answer = ServerHandshake::answer(sent, capability, server);
    EXPECT_EQ(answer.role, role);
    const ByteView client = ByteView(sent).subspan(1, IPCAuthentication::challengeBytes);
    EXPECT_NO_THROW(
        IPCAuthentication::verifyServer(answer.proof, capability, role, server, client));
}

INSTANTIATE_TEST_SUITE_P(Roles, EngineHandshakeRole,
                         ::testing::Values(IPCRole::control, IPCRole::flow), [](const auto& info) {
                             return std::string(info.param == IPCRole::control ? "Control"
                                                                               : "Flow");
                         });

// One capability and challenge, and the good response to them, that each case spoils in a way.
struct EngineHandshakeRefusal {
    const std::string capability = ServerHandshake::capability();
    const std::string other = ServerHandshake::capability();
    const Bytes server = ServerHandshake::challenge();
    const Bytes good = response(IPCRole::flow, IPCRole::flow, capability, server);
};

struct EngineHandshakeRefusalCase {
    const char* name;
    std::function<Bytes(const EngineHandshakeRefusal&)> sent;
    bool otherCapability;
    IPCError error;
};

void PrintTo(const EngineHandshakeRefusalCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EngineHandshakeRefusalCase> engineHandshakeRefusalCases() {
    using H = EngineHandshakeRefusal;
    return {
        {"another capability", [](const H& h) { return h.good; }, true, IPCError::unauthorized},
        {"proof made for the other role",
         [](const H& h) {
             return response(IPCRole::flow, IPCRole::control, h.capability, h.server);
         },
         false, IPCError::unauthorized},
        {"one proof bit changed",
         [](const H& h) {
             Bytes tampered = h.good;
             tampered.back() ^= 0x01;
             return tampered;
         },
         false, IPCError::unauthorized},
        {"role byte naming no role",
         [](const H& h) {
             Bytes unknownRole = h.good;
             unknownRole[0] = 2;
             return unknownRole;
         },
         false, IPCError::invalidFrame},
        {"one byte short", [](const H& h) { return Bytes(h.good.begin(), h.good.end() - 1); },
         false, IPCError::invalidFrame},
        {"no role byte", [](const H& h) { return Bytes(h.good.begin() + 1, h.good.end()); }, false,
         IPCError::invalidFrame},
    };
}

class EngineHandshakeRefuses : public ::testing::TestWithParam<EngineHandshakeRefusalCase> {
  protected:
    EngineHandshakeRefusal handshake;
};

TEST_P(EngineHandshakeRefuses, RefusesWhatTheCapabilityDoesNotCover) {
    const auto& c = GetParam();
    const Bytes sent = c.sent(handshake);
    const std::string& capability = c.otherCapability ? handshake.other : handshake.capability;
    try {
        ServerHandshake::answer(sent, capability, handshake.server);
        ADD_FAILURE() << c.name << ": accepted";
    } catch (IPCError error) {
        EXPECT_EQ(error, c.error) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineHandshakeRefuses,
                         ::testing::ValuesIn(engineHandshakeRefusalCases()),
                         testing::caseNameOf<EngineHandshakeRefusalCase>);

// A response to another challenge is a replay.
TEST(EngineHandshake, RefusesAResponseToAnotherChallenge) {
    const EngineHandshakeRefusal handshake;
    EXPECT_THROW(
        ServerHandshake::answer(handshake.good, handshake.capability, ServerHandshake::challenge()),
        IPCError);
}

TEST(EngineHandshake, CapabilitiesAreFreshLowercaseHex) {
    const std::string first = ServerHandshake::capability();
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, ServerHandshake::capability());
    EXPECT_NE(ServerHandshake::challenge(), ServerHandshake::challenge());
}

struct HeaderCase {
    const char* name;
    Frames::Header header;
    std::optional<std::size_t> length;
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

const HeaderCase headerCases[] = {
    {"Zero", {0, 0, 0, 0}, 0},
    {"BigEndian", {0, 0, 1, 2}, 258},
    {"TheLimit", {0x00, 0x10, 0x00, 0x00}, Limits::maxFrame},
    {"OneOverTheLimit", {0x00, 0x10, 0x00, 0x01}, std::nullopt},
    {"HighByteSet", {0x01, 0x00, 0x00, 0x00}, std::nullopt},
    {"AllOnes", {0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
};

class EngineFrameHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(EngineFrameHeader, HeaderIsBigEndianLengthWithinTheLimit) {
    const auto& c = GetParam();
    EXPECT_EQ(Frames::payloadLength(c.header), c.length)
        << int(c.header[0]) << " " << int(c.header[1]) << " " << int(c.header[2]) << " "
        << int(c.header[3]);
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineFrameHeader, ::testing::ValuesIn(headerCases),
                         testing::caseNameOf<HeaderCase>);

TEST(EngineFrames, FrameIsHeaderThenPayloadUpToTheLimit) {
    const Bytes payload = bytesOf("abc");
    EXPECT_EQ(Frames::frame(payload), (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(Frames::frame({}), (Bytes{0, 0, 0, 0}));
    const Bytes largest(Limits::maxFrame, 7);
    const Bytes framed = Frames::frame(largest);
    EXPECT_EQ(framed.size(), Limits::maxFrame + 4);
    EXPECT_EQ(Frames::payloadLength({framed[0], framed[1], framed[2], framed[3]}),
              Limits::maxFrame);
    const Bytes tooLarge(Limits::maxFrame + 1, 7);
    EXPECT_THROW(Frames::frame(tooLarge), IPCError);
}

struct DestinationCase {
    const char* name;
    std::string host;
    bool literal;
    bool loopback;
};

void PrintTo(const DestinationCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<DestinationCase> destinationCases() {
    return {
        {"Loopback4", "127.0.0.1", true, true},
        {"LoopbackNetEnd", "127.255.255.254", true, true},
        {"Loopback6", "::1", true, true},
        {"MappedLoopback", "::ffff:127.0.0.1", true, true},
        {"AboveTheLoopbackNet", "128.0.0.1", true, false},
        {"BelowTheLoopbackNet", "126.255.255.255", true, false},
        {"Private4", "10.0.0.1", true, false},
        {"Any4", "0.0.0.0", true, false},
        {"Any6", "::", true, false},
        {"MappedPrivate", "::ffff:10.0.0.1", true, false},
        {"NextToLoopback6", "::2", true, false},
        {"Documentation6", "2001:db8::1", true, false},
        {"HostName", "localhost", false, false},
        {"ShortForm", "127.1", false, false},
        {"LeadingBlank", " 127.0.0.1", false, false},
        {"NulInside", std::string("127.0.0.1\0.evil", 15), false, false},
        {"WithScope", "fe80::1%lo", false, false},
        {"Empty", "", false, false},
        {"TooLong", std::string(46, '1'), false, false},
    };
}

class EngineDestinationHost : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(EngineDestinationHost, OnlyLoopbackAddressesWrittenOut) {
    const auto& c = GetParam();
    const auto address = Destination::literal(c.host);
    EXPECT_EQ(address.has_value(), c.literal) << c.host;
    if (address) {
        EXPECT_EQ(Destination::isLoopback(*address), c.loopback) << c.host;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineDestinationHost, ::testing::ValuesIn(destinationCases()),
                         testing::caseNameOf<DestinationCase>);

TEST(EngineDestination, PortsFrom1To65535) {
    EXPECT_FALSE(Destination::port(0));
    EXPECT_EQ(Destination::port(1), 1);
    EXPECT_EQ(Destination::port(65'535), 65'535);
    EXPECT_FALSE(Destination::port(65'536));
    EXPECT_FALSE(Destination::port(0xFFFF'FFFF));
}

TEST(EngineLines, StartLineKeepsTheSecretUnlessAsked) {
    const Lines::StartInput input{*Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
                                  "/private/tmp/kestrova-capture-501-aaaaaaaa-bbbb-4ccc-8ddd-"
                                  "eeeeeeeeeeee/engine.sock",
                                  4242, std::string(64, 'c')};
    const auto full = nlohmann::json::parse(Lines::startLine(input, true));
    EXPECT_EQ(full, (nlohmann::json{{"protocolVersion", 1},
                                    {"session", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
                                    {"socket", input.socket},
                                    {"enginePID", 4242},
                                    {"capability", input.capability}}));
    const std::string without = Lines::startLine(input, false);
    EXPECT_EQ(without.find(input.capability), std::string::npos);
    auto expected = full;
    expected.erase("capability");
    EXPECT_EQ(nlohmann::json::parse(without), expected);
    EXPECT_EQ(without.find('\n'), std::string::npos);
}

// The flow log on clocks of the test's own: the wall clock at 2026-12-19T11:00:00.250Z, the
// steady one advanced by the test.
class FlowLogTest : public ::testing::Test {
  protected:
    std::unique_ptr<FlowLog> makeLog(FlowLogFormat format) {
        return std::make_unique<FlowLog>(
            format, [this](const std::string& line) { lines.push_back(line); },
            FlowLog::Clocks{[this] { return wall; }, [this] { return steady; }});
    }
    nlohmann::json json(std::size_t i) const { return nlohmann::json::parse(lines.at(i)); }

    std::chrono::system_clock::time_point wall =
        std::chrono::system_clock::from_time_t(1'797'678'000) + std::chrono::milliseconds(250);
    std::chrono::steady_clock::time_point steady{};
    std::vector<std::string> lines;

    static ZuzovidevIpc_NewFlow tcpFlow() {
        ZuzovidevIpc_NewFlow tcp;
        tcp.mutable_tcp()->mutable_remote_address()->set_host("127.0.0.1");
        tcp.mutable_tcp()->mutable_remote_address()->set_port(8080);
        tcp.mutable_tcp()->mutable_tunnel_info()->set_pid(123);
        tcp.mutable_tcp()->mutable_tunnel_info()->set_process_name("/usr/bin/curl \"x\"\n");
        return tcp;
    }
    static ZuzovidevIpc_NewFlow udpFlow() {
        ZuzovidevIpc_NewFlow udp;
        udp.mutable_udp()->mutable_local_address()->set_host("::1");
        udp.mutable_udp()->mutable_local_address()->set_port(5353);
        udp.mutable_udp()->mutable_tunnel_info()->set_pid(0);
        return udp;
    }
};

TEST_F(FlowLogTest, OneStartLinePerAnnouncedFlow) {
    ZuzovidevIpc_NewFlow noPath = tcpFlow();
    noPath.mutable_tcp()->mutable_tunnel_info()->clear_process_name();
    ZuzovidevIpc_NewFlow bare;
    bare.mutable_udp();

    struct Case {
        const char* name;
        ZuzovidevIpc_NewFlow flow;
        std::optional<std::uint32_t> uid;
        nlohmann::json line;  // without time and event
    };
    const std::vector<Case> cases{
        {"tcp",
         tcpFlow(),
         1000,
         {{"flow", 1},
          {"transport", "tcp"},
          {"pid", 123},
          {"executable", "/usr/bin/curl \"x\"\n"},
          {"uid", 1000},
          {"remote", {{"host", "127.0.0.1"}, {"port", 8080}}}}},
        {"tcp without executable or uid",
         noPath,
         std::nullopt,
         {{"flow", 2},
          {"transport", "tcp"},
          {"pid", 123},
          {"remote", {{"host", "127.0.0.1"}, {"port", 8080}}}}},
        {"udp with pid 0",
         udpFlow(),
         0,
         {{"flow", 3},
          {"transport", "udp"},
          {"pid", 0},
          {"uid", 0},
          {"local", {{"host", "::1"}, {"port", 5353}}}}},
        {"udp with nothing set", bare, std::nullopt, {{"flow", 4}, {"transport", "udp"}}},
    };
    // One loop, not a test per case: the cases start their flows in one log, one after the other,
    // and each line's id is the next one.
    const auto log = makeLog(FlowLogFormat::json);
    std::vector<std::unique_ptr<FlowLog::Flow>> flows;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flows.push_back(log->start(c.flow, c.uid));
        ASSERT_TRUE(flows.back());
        ASSERT_EQ(lines.size(), flows.size());
        EXPECT_EQ(lines.back().find('\n'), std::string::npos);
        auto expected = nlohmann::json{{"time", "2026-12-19T11:00:00.250Z"}, {"event", "start"}};
        expected.update(c.line);
        EXPECT_EQ(json(lines.size() - 1), expected);
    }
    // Neither transport: no flow, no line, no id used up.
    EXPECT_FALSE(log->start(ZuzovidevIpc_NewFlow{}, 1));
    EXPECT_EQ(lines.size(), cases.size());
}

TEST_F(FlowLogTest, TheEndLineCountsBothWaysAndSaysHowTheFlowEnded) {
    const auto log = makeLog(FlowLogFormat::json);
    auto tcp = log->start(tcpFlow(), 1000);
    auto udp = log->start(udpFlow(), 1000);
    tcp->local({"127.0.0.1", 40000});
    tcp->toRemote(100);
    tcp->toRemote(23);
    tcp->fromRemote(4096);
    const std::vector<std::pair<FlowEndpoint, std::uint64_t>> sent{
        {{"127.0.0.1", 53}, 40}, {{"::1", 53}, 0}, {{"127.0.0.1", 53}, 60}};
    for (const auto& [to, bytes] : sent) {
        udp->remote(to);
        udp->toRemote(bytes);
    }
    udp->fromRemote(512);
    steady += std::chrono::milliseconds(1'234);
    wall += std::chrono::seconds(2);

    // The first reason noted stands over later ones and over the default.
    tcp->endAs(FlowEnd::refused);
    tcp->endAs(FlowEnd::engineFault);
    tcp->finish(FlowEnd::clean);
    tcp->finish(FlowEnd::reset);  // once only
    udp->finish(FlowEnd::sessionEnd);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(json(2), (nlohmann::json{{"time", "2026-12-19T11:00:02.250Z"},
                                       {"event", "end"},
                                       {"flow", 1},
                                       {"transport", "tcp"},
                                       {"pid", 123},
                                       {"executable", "/usr/bin/curl \"x\"\n"},
                                       {"uid", 1000},
                                       {"local", {{"host", "127.0.0.1"}, {"port", 40000}}},
                                       {"remote", {{"host", "127.0.0.1"}, {"port", 8080}}},
                                       {"bytesOut", 123},
                                       {"bytesIn", 4096},
                                       {"durationMs", 1234},
                                       {"end", "refused"}}));
    EXPECT_EQ(
        json(3),
        (nlohmann::json{
            {"time", "2026-12-19T11:00:02.250Z"},
            {"event", "end"},
            {"flow", 2},
            {"transport", "udp"},
            {"pid", 0},
            {"uid", 1000},
            {"local", {{"host", "::1"}, {"port", 5353}}},
            {"remotes", {{{"host", "127.0.0.1"}, {"port", 53}}, {{"host", "::1"}, {"port", 53}}}},
            {"bytesOut", 100},
            {"bytesIn", 512},
            {"datagramsOut", 3},
            {"datagramsIn", 1},
            {"durationMs", 1234},
            {"end", "session-end"}}));

    log->summary();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(json(4), (nlohmann::json{{"time", "2026-12-19T11:00:02.250Z"},
                                       {"event", "summary"},
                                       {"flows", 2},
                                       {"tcp", 1},
                                       {"udp", 1},
                                       {"bytesOut", 223},
                                       {"bytesIn", 4608},
                                       {"ends",
                                        {{"clean", 0},
                                         {"reset", 0},
                                         {"refused", 1},
                                         {"engine-fault", 0},
                                         {"session-end", 1}}}}));
    // After the summary the log is over: nothing more is written.
    auto late = log->start(tcpFlow(), 1);
    EXPECT_FALSE(late);
    log->summary();
    EXPECT_EQ(lines.size(), 5u);
}

TEST_F(FlowLogTest, TextLinesAreAlignedColumnsUnderOneHeader) {
    const auto log = makeLog(FlowLogFormat::text);
    auto tcp = log->start(tcpFlow(), 1000);
    auto udp = log->start(udpFlow(), std::nullopt);
    udp->remote({"::1", 53});
    udp->toRemote(7);
    tcp->toRemote(5);
    steady += std::chrono::milliseconds(52);
    tcp->finish(FlowEnd::clean);
    udp->finish(FlowEnd::reset);
    log->summary();
    ASSERT_EQ(lines.size(), 6u);
    const std::string& header = lines[0];
    EXPECT_TRUE(header.starts_with("TIME ")) << header;
    for (const auto& line : lines)
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // Each value starts under its heading.
    const auto under = [&](const std::string& line, const std::string& heading,
                           const std::string& value) {
        EXPECT_EQ(line.find(value, header.find(heading)), header.find(heading))
            << "'" << value << "' not under " << heading << ":\n"
            << header << "\n"
            << line;
    };
    under(lines[1], "EVENT", "start");
    under(lines[1], "PID", "123");
    under(lines[1], "UID", "1000");
    under(lines[1], "REMOTE", "127.0.0.1:8080");
    under(lines[2], "UID", "-");
    under(lines[2], "LOCAL", "[::1]:5353");
    under(lines[3], "OUT", "5 B");
    under(lines[3], "DURATION", "0.052 s");
    under(lines[3], "END", "clean");
    under(lines[4], "REMOTE", "[::1]:53");
    under(lines[4], "OUT", "1 dg 7 B");
    under(lines[4], "END", "reset");
    EXPECT_NE(lines[5].find("summary: 2 flows (1 tcp, 1 udp)"), std::string::npos) << lines[5];
}

TEST_F(FlowLogTest, AFileGetsTheSameLines) {
    TempDir dir;
    const auto file = dir.path() / "flows.log";
    {
        std::ofstream earlier(file);
        earlier << "kept\n";
    }
    const auto log = makeLog(FlowLogFormat::json);
    log->alsoTo(file);
    log->start(tcpFlow(), 1)->finish(FlowEnd::clean);
    log->summary();
    std::ifstream in(file);
    std::vector<std::string> written;
    for (std::string line; std::getline(in, line);)
        written.push_back(line);
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0], "kept") << "the log appends";
    EXPECT_EQ(std::vector<std::string>(written.begin() + 1, written.end()), lines);

    EXPECT_THROW(log->alsoTo(dir.path() / "missing" / "flows.log"), std::system_error);
}

class EngineSessionFolder : public ::testing::Test {
  protected:
    TempDir dir;
    std::string base = dir.path().string();
    Uuid session = Uuid::random();
    std::uint32_t uid = static_cast<std::uint32_t>(::getuid());
};

TEST_F(EngineSessionFolder, PrivateFolderAndSocketGoAway) {
    std::string folder;
    std::string socket;
    {
        SessionFolder made(base, uid, session);
        folder = made.folder();
        socket = made.socketPath();
        EXPECT_EQ(folder,
                  base + "/kestrova-capture-" + std::to_string(uid) + "-" + session.lowercase());
        EXPECT_EQ(socket, folder + "/engine.sock");

        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, ::getuid());
        ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_uid, ::getuid());

        // The listener is live: a client connects before anyone accepts.
        const UniqueFd listener = made.takeListener();
        ASSERT_TRUE(listener);
        EXPECT_NE(::fcntl(listener.get(), F_GETFD) & FD_CLOEXEC, 0);
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
        EXPECT_EQ(
            ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
    }
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(EngineSessionFolder, ModesDoNotDependOnTheUmask) {
    const mode_t previous = ::umask(0277);  // takes even the owner's write bit
    SessionFolder made(base, uid, session);
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::lstat(made.folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(made.socketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(EngineSessionFolder, AnExistingFolderIsRefusedAndLeftAlone) {
    const std::string folder =
        base + "/kestrova-capture-" + std::to_string(uid) + "-" + session.lowercase();
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string marker = folder + "/kept";
    ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0);
    EXPECT_THROW(SessionFolder(base, uid, session), std::system_error);
    EXPECT_TRUE(std::filesystem::exists(marker));

    // A link where the folder would be is refused too, and not followed.
    const Uuid other = Uuid::random();
    const std::string linked =
        base + "/kestrova-capture-" + std::to_string(uid) + "-" + other.lowercase();
    std::filesystem::create_directory_symlink(marker, linked);
    EXPECT_THROW(SessionFolder(base, uid, other), std::system_error);
    EXPECT_TRUE(std::filesystem::is_empty(marker));
}

TEST_F(EngineSessionFolder, NoBaseOrNoRoomLeavesNothing) {
    EXPECT_THROW(SessionFolder(base + "/missing", uid, session), std::system_error);
    const std::string deep = base + "/" + std::string(60, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    EXPECT_THROW(SessionFolder(deep, uid, session), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_empty(deep));
}

}  // namespace
}  // namespace kestrova::engine
