#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "base/Uuid.hpp"
#include "ipc/IPCRole.hpp"
#include "lifecycle/Configuration.hpp"
#include "lifecycle/HelperOperation.hpp"
#include "lifecycle/Status.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova {
namespace {

TEST(CaptureIdentity, FixedTexts) {
    EXPECT_EQ(CaptureIdentity::protocolVersion, 1);
    EXPECT_EQ(CaptureIdentity::helper.size(), 31u);
    EXPECT_EQ(CaptureIdentity::provider.size(), 41u);
    EXPECT_EQ(CaptureIdentity::owner.size(), 27u);
}

struct OperationText {
    const char* name;
    const char* input;
    std::optional<HelperOperation> expected;
};

void PrintTo(const OperationText& c, std::ostream* out) {
    *out << c.name;
}

const OperationText operationTexts[] = {
    {"prepare", "prepare", HelperOperation::prepare}, {"start", "start", HelperOperation::start},
    {"stop", "stop", HelperOperation::stop},          {"status", "status", HelperOperation::status},
    {"CapitalisedStart", "Start", std::nullopt},      {"Empty", "", std::nullopt},
    {"UpperCaseStop", "STOP", std::nullopt},          {"LeadingSpace", " stop", std::nullopt},
    {"TrailingSpace", "stop ", std::nullopt},         {"CapitalisedStatus", "Status", std::nullopt},
};

class HelperOperationText : public ::testing::TestWithParam<OperationText> {};

TEST_P(HelperOperationText, ExactTextsOnly) {
    const auto& c = GetParam();
    EXPECT_EQ(helperOperation(c.input), c.expected) << '"' << c.input << '"';
    if (c.expected) {
        EXPECT_EQ(text(*c.expected), c.input);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperOperationText, ::testing::ValuesIn(operationTexts),
                         testing::caseNameOf<OperationText>);

TEST(IPCRole, FromByte) {
    EXPECT_EQ(ipcRole(0), IPCRole::control);
    EXPECT_EQ(ipcRole(1), IPCRole::flow);
    EXPECT_EQ(ipcRole(2), std::nullopt);
    EXPECT_EQ(ipcRole(255), std::nullopt);
    EXPECT_EQ(byteOf(IPCRole::flow), 1);
}

struct Ownership {
    const char* name;
    std::string owner;
    std::string provider;
    bool owned;
};

void PrintTo(const Ownership& c, std::ostream* out) {
    *out << c.name;
}

const std::string owner(CaptureIdentity::owner);
const Ownership ownerships[] = {
    {"OwnerAndProvider", owner, std::string(CaptureIdentity::provider), true},
    {"ProviderIsTheHelper", owner, std::string(CaptureIdentity::helper), false},
    {"AnotherOwner", "kestrova-network-capture-v2", std::string(CaptureIdentity::provider), false},
    {"OwnerWithTrailingSpace", owner + " ", std::string(CaptureIdentity::provider), false},
    {"Neither", "", "", false},
};

class ConfigurationOwnership : public ::testing::TestWithParam<Ownership> {};

TEST_P(ConfigurationOwnership, OwnedOnlyWhenOwnerAndProviderBothMatch) {
    const auto& c = GetParam();
    const Uuid id = Uuid::random();
    const Configuration configuration{id, c.owner, c.provider, id, ConnectionState::connected};
    EXPECT_EQ(configuration.isOwned(), c.owned) << c.owner << " / " << c.provider;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationOwnership, ::testing::ValuesIn(ownerships),
                         testing::caseNameOf<Ownership>);

TEST(Status, EncodesCompactlyInTableOrder) {
    const Status clean{1, 0, false, true};
    EXPECT_EQ(clean.json(),
              R"({"protocolVersion":1,"configured":0,"connected":false,"verifiedStopped":true})");
}

struct StatusText {
    const char* name;
    std::string text;
    std::optional<Status> result;
};

void PrintTo(const StatusText& c, std::ostream* out) {
    *out << c.name;
}

const Status decoded{1, 3, true, false};
const std::string statusLine =
    R"({"protocolVersion":1,"configured":3,"connected":true,"verifiedStopped":false})";
const StatusText statusTexts[] = {
    {"MembersInAnotherOrder",
     R"({"verifiedStopped":false,"connected":true,"configured":3,"protocolVersion":1})", decoded},
    {"AnotherMemberBeside",
     R"({"protocolVersion":1,"configured":3,"connected":true,"verifiedStopped":false,"x":[]})",
     decoded},
    {"MemberMissing", R"({"protocolVersion":1,"configured":3,"connected":true})", std::nullopt},
    {"NumberForBoolean",
     R"({"protocolVersion":1,"configured":3,"connected":1,"verifiedStopped":false})", std::nullopt},
    {"FractionForInteger",
     R"({"protocolVersion":1.0,"configured":3,"connected":true,"verifiedStopped":false})",
     std::nullopt},
    {"StringForInteger",
     R"({"protocolVersion":"1","configured":3,"connected":true,"verifiedStopped":false})",
     std::nullopt},
    {"BooleanForInteger",
     R"({"protocolVersion":true,"configured":3,"connected":true,"verifiedStopped":false})",
     std::nullopt},
    {"Array", R"([1,3,true,false])", std::nullopt},
    {"Truncated", R"({"protocolVersion":1,)", std::nullopt},
    {"Empty", "", std::nullopt},
    // A NUL byte does not end the text: what follows it counts, and the NUL itself is no JSON.
    {"NulThenGarbage", statusLine + std::string("\0garbage", 8), std::nullopt},
    {"TrailingNul", statusLine + std::string(1, '\0'), std::nullopt},
    {"SecondValue", statusLine + " {}", std::nullopt},
    {"TrailingWhiteSpace", statusLine + " \n", decoded},
};

class StatusDecoding : public ::testing::TestWithParam<StatusText> {};

TEST_P(StatusDecoding, DecodesByNameAndRejectsWrongTypes) {
    const auto& c = GetParam();
    EXPECT_EQ(Status::decode(c.text), c.result) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusDecoding, ::testing::ValuesIn(statusTexts),
                         testing::caseNameOf<StatusText>);

TEST(Status, RoundTrips) {
    const Status status{1, 7, true, false};
    EXPECT_EQ(Status::decode(status.json()), status);
}

TEST(Uuid, ParsesEitherCaseAndFormatsBoth) {
    const auto parsed = Uuid::parse("AAAAAAAA-bbbb-4CCC-8ddd-eeeeeeeeeeee");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->lowercase(), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    EXPECT_EQ(parsed->uppercase(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
}

struct BadUuid {
    const char* name;
    const char* text;
};

void PrintTo(const BadUuid& c, std::ostream* out) {
    *out << c.name;
}

const BadUuid badUuids[] = {
    {"Empty", ""},
    {"InBraces", "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}"},
    {"OneDigitShort", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeee"},
    {"DashMoved", "aaaaaaaabbbb-4ccc-8ddd-eeeeeeeeeeeee"},
    {"NotHexadecimal", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeeg"},
};

class UuidRefuses : public ::testing::TestWithParam<BadUuid> {};

TEST_P(UuidRefuses, WhatIsNotOneInTheUsualForm) {
    EXPECT_FALSE(Uuid::parse(GetParam().text)) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, UuidRefuses, ::testing::ValuesIn(badUuids),
                         testing::caseNameOf<BadUuid>);

TEST(Uuid, RandomIsVersionFourAndFresh) {
    const Uuid a = Uuid::random();
    const Uuid b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.lowercase()[14], '4');
    EXPECT_EQ(Uuid::parse(a.lowercase()), a);
}

TEST(Errors, DomainsAndCodesArePositions) {
    EXPECT_EQ(errorObject(IPCError::unauthorized), (ErrorObject{"CaptureLifecycle.IPCError", 0}));
    EXPECT_EQ(errorObject(IPCError::timedOut), (ErrorObject{"CaptureLifecycle.IPCError", 3}));
    EXPECT_EQ(errorObject(RequestError::invalid),
              (ErrorObject{"CaptureLifecycle.RequestError", 0}));
    EXPECT_EQ(errorObject(LifecycleError::stopUnverified),
              (ErrorObject{"CaptureLifecycle.LifecycleError", 2}));
}

}  // namespace
}  // namespace kestrova
