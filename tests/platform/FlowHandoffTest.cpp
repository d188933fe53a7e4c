// The description of a handed flow as it crosses the extension's control socket.
#include <gtest/gtest.h>

#include <string>

#include "platform/netext/ControlChannel.hpp"
#include "platform/netext/FlowHandoff.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova::netext {
namespace {

using FlowHandoff::Request;
using FlowHandoff::Transport;

std::string describe(const HostEndpoint& endpoint) {
    const std::string host = endpoint.hostname.empty()                          ? "no host"
                             : endpoint.hostname.size() == FlowHandoff::hostMax ? "the longest host"
                                                                                : endpoint.hostname;
    return host + " port " + (endpoint.port.empty() ? "none" : endpoint.port);
}

// A description's test name from what it describes.
std::string requestName(const ::testing::TestParamInfo<Request>& info) {
    const Request& request = info.param;
    std::string text = request.transport == Transport::tcp ? "tcp" : "udp";
    text += " to " + describe(request.remote);
    if (request.local != HostEndpoint{})
        text += " from " + describe(request.local);
    return testing::caseName(text);
}

class FlowHandoffDescriptions : public ::testing::TestWithParam<Request> {};

TEST_P(FlowHandoffDescriptions, DescriptionsReadBackAsWritten) {
    const Request& request = GetParam();
    const auto payload = FlowHandoff::encode(request);
    ASSERT_TRUE(payload);
    EXPECT_LE(payload->size(), FlowHandoff::payloadMax);
    EXPECT_EQ(FlowHandoff::decode(*payload), request);
    // The control channel takes it as a flow request of that length.
    const auto frame = ControlChannel::encodeRequest(ControlChannel::RequestKind::flow, *payload);
    ASSERT_TRUE(frame);
    ControlChannel::Header header{};
    std::copy_n(frame->begin(), header.size(), header.begin());
    const auto decoded = ControlChannel::decodeRequestHeader(header);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->length, payload->size());
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowHandoffDescriptions,
                         ::testing::Values(Request{Transport::tcp, {"127.0.0.1", "443"}, {}},
                                           Request{Transport::udp, {"::1", "53"}, {"::1", "50000"}},
                                           Request{
                                               Transport::udp,
                                               {std::string(FlowHandoff::hostMax, 'h'), "65535"},
                                               {std::string(FlowHandoff::hostMax, 'l'), "1"}},
                                           Request{Transport::tcp, {"", ""}, {"", ""}}),
                         requestName);

TEST(FlowHandoffTest, AnythingButOneWholeDescriptionIsRefused) {
    const Bytes valid = *FlowHandoff::encode({Transport::udp, {"10.0.0.1", "53"}, {"h", "9"}});
    for (std::size_t length = 0; length < valid.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(FlowHandoff::decode(ByteView(valid.data(), length)));
    }
    Bytes trailing = valid;
    trailing.push_back(0);
    Bytes transport = valid;
    transport[0] = 1;
    Bytes longPort = *FlowHandoff::encode({Transport::tcp, {"h", "1"}, {}});
    longPort[4] = 6;  // the remote port's length byte, past the limit
    longPort.insert(longPort.begin() + 5, 5, '1');
    for (const Bytes& refused : {trailing, transport, longPort})
        EXPECT_FALSE(FlowHandoff::decode(refused));

    EXPECT_FALSE(FlowHandoff::encode(
        {Transport::tcp, {std::string(FlowHandoff::hostMax + 1, 'h'), "1"}, {}}));
    EXPECT_FALSE(FlowHandoff::encode({Transport::tcp, {"h", "123456"}, {}}));

    ControlChannel::Header empty{static_cast<std::uint8_t>(ControlChannel::RequestKind::flow), 0, 0,
                                 0, 0};
    EXPECT_FALSE(ControlChannel::decodeRequestHeader(empty));
    const auto tooLong = static_cast<std::uint32_t>(FlowHandoff::payloadMax + 1);
    ControlChannel::Header over{static_cast<std::uint8_t>(ControlChannel::RequestKind::flow), 0,
                                static_cast<std::uint8_t>(tooLong >> 16),
                                static_cast<std::uint8_t>(tooLong >> 8),
                                static_cast<std::uint8_t>(tooLong)};
    EXPECT_FALSE(ControlChannel::decodeRequestHeader(over));
}

TEST(FlowHandoffTest, VerdictsAreOneByteOfTwoValues) {
    using FlowHandoff::Verdict;
    for (const Verdict verdict : {Verdict::left, Verdict::taken})
        EXPECT_EQ(FlowHandoff::decodeVerdict(FlowHandoff::encodeVerdict(verdict)), verdict);
    const Bytes refused[] = {{}, {2}, {1, 1}};
    for (const Bytes& bytes : refused)
        EXPECT_FALSE(FlowHandoff::decodeVerdict(bytes));
}

}  // namespace
}  // namespace kestrova::netext
