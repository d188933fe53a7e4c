#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/ProviderMessage.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova {
namespace {

const StartParameters parameters{
    *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
    "/private/tmp/kestrova-capture-501-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/engine.sock", 4242,
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};

std::string request(const std::string& members) {
    return "{" + members + "}";
}

const std::string version = R"("protocolVersion":1)";
const std::string operation = R"("operation":"quiesce")";
const std::string session = R"("session":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee")";
const std::string capability =
    R"("capability":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")";
const std::string valid = request(version + "," + operation + "," + session + "," + capability);

bool permits(const std::string& text, const std::optional<StartParameters>& p = parameters) {
    return ProviderMessage::permitsQuiesce(bytesOf(text), p);
}

TEST(ProviderMessage, SuccessReplyIsExact) {
    EXPECT_EQ(ProviderMessage::successReply.size(), 37u);
    EXPECT_EQ(ProviderMessage::successReply, "{\"protocolVersion\":1,\"quiesced\":true}");
}

struct ProviderMessagePermitsOnlyTheExactRequestCase {
    const char* name;
    std::string text;
    bool permitted;
};

void PrintTo(const ProviderMessagePermitsOnlyTheExactRequestCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ProviderMessagePermitsOnlyTheExactRequestCase>
providerMessagePermitsOnlyTheExactRequestCases() {
    return {
        {"Exact", valid, true},
        {"MembersInAnotherOrder",
         request(capability + "," + session + "," + operation + "," + version), true},
        {"ExtraMember",
         request(version + "," + operation + "," + session + "," + capability + R"(,"x":1)"),
         false},
        {"CapabilityMissing", request(version + "," + operation + "," + session), false},
        {"ProtocolVersion2",
         request(R"("protocolVersion":2,)" + operation + "," + session + "," + capability), false},
        {"ProtocolVersionReal",
         request(R"("protocolVersion":1.0,)" + operation + "," + session + "," + capability),
         false},
        {"ProtocolVersionText",
         request(R"("protocolVersion":"1",)" + operation + "," + session + "," + capability),
         false},
        {"AnotherOperation",
         request(version + R"(,"operation":"stop",)" + session + "," + capability), false},
        {"SessionInUpperCase",
         request(version + "," + operation +
                 R"(,"session":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",)" + capability),
         false},
        {"AnotherCapability",
         request(
             version + "," + operation + "," + session +
             R"(,"capability":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeef0")"),
         false},
        {"CapabilityNumber",
         request(version + "," + operation + "," + session + R"(,"capability":7)"), false},
        {"InAnArray", "[" + valid + "]", false},
        {"NotJson", "not json", false},
        {"Empty", "", false},
        {"Truncated", valid.substr(0, valid.size() - 1), false},
    };
}

class ProviderMessagePermitsOnlyTheExactRequest
    : public ::testing::TestWithParam<ProviderMessagePermitsOnlyTheExactRequestCase> {};

TEST_P(ProviderMessagePermitsOnlyTheExactRequest, PermitsOnlyTheExactRequest) {
    const auto& c = GetParam();
    EXPECT_EQ(permits(c.text), c.permitted) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProviderMessagePermitsOnlyTheExactRequest,
                         ::testing::ValuesIn(providerMessagePermitsOnlyTheExactRequestCases()),
                         testing::caseNameOf<ProviderMessagePermitsOnlyTheExactRequestCase>);

TEST(ProviderMessage, RefusesWithoutSession) {
    EXPECT_FALSE(permits(valid, std::nullopt));
}

TEST(ProviderMessage, SizeLimitComesBeforeParsing) {
    std::string padded = valid;
    padded.insert(1, 2048 - valid.size(), ' ');
    ASSERT_EQ(padded.size(), 2048u);
    EXPECT_TRUE(permits(padded));
    padded.insert(1, " ");
    EXPECT_FALSE(permits(padded));
}

}  // namespace
}  // namespace kestrova
