#include <gtest/gtest.h>

#include "lifecycle/CaptureIdentity.hpp"
#include "lifecycle/Configuration.hpp"
#include "lifecycle/Errors.hpp"
#include "lifecycle/HelperOperation.hpp"
#include "lifecycle/IPCRole.hpp"
#include "lifecycle/Status.hpp"
#include "lifecycle/Uuid.hpp"

namespace kestrova {
namespace {

TEST(CaptureIdentity, FixedTexts) {
    EXPECT_EQ(CaptureIdentity::protocolVersion, 1);
    EXPECT_EQ(CaptureIdentity::helper.size(), 31u);
    EXPECT_EQ(CaptureIdentity::provider.size(), 41u);
    EXPECT_EQ(CaptureIdentity::owner.size(), 27u);
}

TEST(HelperOperation, ExactTextsOnly) {
    const std::pair<const char*, std::optional<HelperOperation>> cases[] = {
        {"prepare", HelperOperation::prepare},
        {"start", HelperOperation::start},
        {"stop", HelperOperation::stop},
        {"status", HelperOperation::status},
        {"Start", std::nullopt},
        {"", std::nullopt},
        {"STOP", std::nullopt},
        {" stop", std::nullopt},
        {"stop ", std::nullopt},
        {"Status", std::nullopt},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(helperOperation(input), expected) << '"' << input << '"';
        if (expected) {
            EXPECT_EQ(text(*expected), input);
        }
    }
}

TEST(IPCRole, FromByte) {
    EXPECT_EQ(ipcRole(0), IPCRole::control);
    EXPECT_EQ(ipcRole(1), IPCRole::flow);
    EXPECT_EQ(ipcRole(2), std::nullopt);
    EXPECT_EQ(ipcRole(255), std::nullopt);
    EXPECT_EQ(byteOf(IPCRole::flow), 1);
}

TEST(Configuration, OwnedOnlyWhenOwnerAndProviderBothMatch) {
    const Uuid id = Uuid::random();
    const std::string owner(CaptureIdentity::owner);
    const struct {
        std::string owner;
        std::string provider;
        bool owned;
    } cases[] = {
        {owner, std::string(CaptureIdentity::provider), true},
        {owner, std::string(CaptureIdentity::helper), false},
        {"kestrova-network-capture-v2", std::string(CaptureIdentity::provider), false},
        {owner + " ", std::string(CaptureIdentity::provider), false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        const Configuration configuration{id, c.owner, c.provider, id, ConnectionState::connected};
        EXPECT_EQ(configuration.isOwned(), c.owned) << c.owner << " / " << c.provider;
    }
}

TEST(Status, EncodesCompactlyInTableOrder) {
    const Status clean{1, 0, false, true};
    EXPECT_EQ(clean.json(),
              R"({"protocolVersion":1,"configured":0,"connected":false,"verifiedStopped":true})");
}

TEST(Status, DecodesByNameAndRejectsWrongTypes) {
    const Status expected{1, 3, true, false};
    const std::string line =
        R"({"protocolVersion":1,"configured":3,"connected":true,"verifiedStopped":false})";
    const struct {
        std::string text;
        std::optional<Status> result;
    } cases[] = {
        {R"({"verifiedStopped":false,"connected":true,"configured":3,"protocolVersion":1})",
         expected},
        {R"({"protocolVersion":1,"configured":3,"connected":true,"verifiedStopped":false,"x":[]})",
         expected},
        {R"({"protocolVersion":1,"configured":3,"connected":true})", std::nullopt},
        {R"({"protocolVersion":1,"configured":3,"connected":1,"verifiedStopped":false})",
         std::nullopt},
        {R"({"protocolVersion":1.0,"configured":3,"connected":true,"verifiedStopped":false})",
         std::nullopt},
        {R"({"protocolVersion":"1","configured":3,"connected":true,"verifiedStopped":false})",
         std::nullopt},
        {R"({"protocolVersion":true,"configured":3,"connected":true,"verifiedStopped":false})",
         std::nullopt},
        {R"([1,3,true,false])", std::nullopt},
        {R"({"protocolVersion":1,)", std::nullopt},
        {"", std::nullopt},
        // A NUL byte does not end the text: what follows it counts, and the NUL itself is no JSON.
        {line + std::string("\0garbage", 8), std::nullopt},
        {line + std::string(1, '\0'), std::nullopt},
        {line + " {}", std::nullopt},
        {line + " \n", expected},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Status::decode(c.text), c.result) << c.text;
}

TEST(Status, RoundTrips) {
    const Status status{1, 7, true, false};
    EXPECT_EQ(Status::decode(status.json()), status);
}

TEST(Uuid, ParsesEitherCaseAndFormatsBoth) {
    const auto parsed = Uuid::parse("AAAAAAAA-bbbb-4CCC-8ddd-eeeeeeeeeeee");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->lowercase(), "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    EXPECT_EQ(parsed->uppercase(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    for (const char* bad :
         {"", "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeee",
          "aaaaaaaabbbb-4ccc-8ddd-eeeeeeeeeeeee", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeeg"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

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
