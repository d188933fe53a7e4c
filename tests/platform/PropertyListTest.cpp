#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/Limits.hpp"
#include "platform/PropertyList.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova {
namespace {

using Kind = PropertyList::Kind;

std::string nested(std::size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct PropertyListJsonRoundTripKeepsEveryKindCase {
    const char* name;
    const char* json;
    Kind kind;
};

void PrintTo(const PropertyListJsonRoundTripKeepsEveryKindCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<PropertyListJsonRoundTripKeepsEveryKindCase>
propertyListJsonRoundTripKeepsEveryKindCases() {
    return {
        {"One", "1", Kind::integer},
        {"MinusOne", "-1", Kind::integer},
        {"Zero", "0", Kind::integer},
        {"LargestInteger", "9223372036854775807", Kind::integer},
        {"SmallestInteger", "-9223372036854775808", Kind::integer},
        {"OnePointZero", "1.0", Kind::real},
        {"MinusHalf", "-0.5", Kind::real},
        {"Huge", "1e+300", Kind::real},
        {"TextOne", R"("1")", Kind::text},
        {"EmptyText", R"("")", Kind::text},
        {"TextWithEscape", R"("caf\u00e9")", Kind::text},
        {"True", "true", Kind::boolean},
        {"False", "false", Kind::boolean},
        {"EmptyArray", "[]", Kind::array},
        {"MixedArray", R"([1,1.0,"1",true])", Kind::array},
        {"EmptyDictionary", "{}", Kind::dictionary},
        {"NestedDictionary", R"({"a":{"b":[2,2.5,{"c":"d"}]},"enginePID":4242,"owner":"x"})",
         Kind::dictionary},
    };
}

class PropertyListJsonRoundTripKeepsEveryKind
    : public ::testing::TestWithParam<PropertyListJsonRoundTripKeepsEveryKindCase> {};

TEST_P(PropertyListJsonRoundTripKeepsEveryKind, JsonRoundTripKeepsEveryKind) {
    const auto& c = GetParam();
    const auto parsed = nlohmann::json::parse(c.json);
    const auto value = PropertyList::fromJson(parsed);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->kind(), c.kind);
    // Written back, the value must read as the same JSON, type for type.
    const auto back = value->toJson();
    EXPECT_EQ(back.type(), parsed.type() == nlohmann::json::value_t::number_unsigned
                               ? nlohmann::json::value_t::number_integer
                               : parsed.type());
    EXPECT_EQ(PropertyList::fromJson(nlohmann::json::parse(back.dump())), value);
    EXPECT_EQ(nlohmann::json::parse(back.dump()), parsed);
}

INSTANTIATE_TEST_SUITE_P(Cases, PropertyListJsonRoundTripKeepsEveryKind,
                         ::testing::ValuesIn(propertyListJsonRoundTripKeepsEveryKindCases()),
                         testing::caseNameOf<PropertyListJsonRoundTripKeepsEveryKindCase>);

TEST(PropertyList, RealStaysRealWhenWhole) {
    const auto value = PropertyList::real(1.0);
    EXPECT_EQ(value.toJson().dump(), "1.0");
    const auto reread = PropertyList::fromJson(nlohmann::json::parse(value.toJson().dump()));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->kind(), Kind::real);
    EXPECT_EQ(reread->asInteger(), std::nullopt);
}

TEST(PropertyList, KindsNeverMix) {
    const PropertyList values[] = {
        PropertyList::integer(1),
        PropertyList::real(1.0),
        PropertyList::text("1"),
        PropertyList::boolean(true),
        PropertyList::array({PropertyList::integer(1)}),
        PropertyList::dictionary({{"1", PropertyList::integer(1)}}),
    };
    for (std::size_t i = 0; i < std::size(values); ++i) {
        for (std::size_t j = 0; j < std::size(values); ++j) {
            EXPECT_EQ(values[i] == values[j], i == j) << i << " vs " << j;
        }
        const auto& v = values[i];
        EXPECT_EQ(v.asInteger().has_value(), v.kind() == Kind::integer);
        EXPECT_EQ(v.asReal().has_value(), v.kind() == Kind::real);
        EXPECT_EQ(v.asText() != nullptr, v.kind() == Kind::text);
        EXPECT_EQ(v.asBoolean().has_value(), v.kind() == Kind::boolean);
        EXPECT_EQ(v.asArray() != nullptr, v.kind() == Kind::array);
        EXPECT_EQ(v.asDictionary() != nullptr, v.kind() == Kind::dictionary);
    }
}

struct PropertyListRefusesWhatNoPropertyListHoldsCase {
    const char* what;
    nlohmann::json json;
    bool converts;
};

void PrintTo(const PropertyListRefusesWhatNoPropertyListHoldsCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<PropertyListRefusesWhatNoPropertyListHoldsCase>
propertyListRefusesWhatNoPropertyListHoldsCases() {
    const auto deepest = nested(Limits::propertyListDepthMax, "1");
    const auto tooDeep = nested(Limits::propertyListDepthMax + 1, "1");
    return {
        {"null", nullptr, false},
        {"null inside an array", nlohmann::json::parse("[1,null]"), false},
        {"null deep inside a dictionary", nlohmann::json::parse(R"({"a":{"b":[null]}})"), false},
        {"unsigned above the signed range", nlohmann::json::parse("9223372036854775808"), false},
        {"largest unsigned", nlohmann::json::parse("18446744073709551615"), false},
        {"unsigned above the signed range in a dictionary",
         nlohmann::json::parse(R"({"enginePID":9223372036854775808})"), false},
        {"binary", nlohmann::json::binary({1, 2, 3}), false},
        {"nesting at the limit", nlohmann::json::parse(deepest), true},
        {"nesting one deeper", nlohmann::json::parse(tooDeep), false},
    };
}

class PropertyListRefusesWhatNoPropertyListHolds
    : public ::testing::TestWithParam<PropertyListRefusesWhatNoPropertyListHoldsCase> {};

TEST_P(PropertyListRefusesWhatNoPropertyListHolds, RefusesWhatNoPropertyListHolds) {
    const auto& c = GetParam();
    EXPECT_EQ(PropertyList::fromJson(c.json).has_value(), c.converts);
}

INSTANTIATE_TEST_SUITE_P(Cases, PropertyListRefusesWhatNoPropertyListHolds,
                         ::testing::ValuesIn(propertyListRefusesWhatNoPropertyListHoldsCases()),
                         testing::caseNameOf<PropertyListRefusesWhatNoPropertyListHoldsCase>);

TEST(PropertyList, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    // A damaged or hostile record may nest far deeper than any stack allows.
    const auto json = nlohmann::json::parse(nested(200'000, ""));
    EXPECT_EQ(PropertyList::fromJson(json), std::nullopt);
}

TEST(PropertyList, NonFiniteRealHasNoJson) {
    for (const double value :
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(value);
        EXPECT_THROW(PropertyList::real(value).toJson(), nlohmann::json::out_of_range);
        const PropertyList::Dictionary dictionary{
            {"protocolVersion", PropertyList::array({PropertyList::real(value)})}};
        EXPECT_THROW(PropertyList::toJson(dictionary), nlohmann::json::out_of_range);
    }
}

struct PropertyListDictionaryFromJsonNeedsAnObjectCase {
    const char* name;
    const char* json;
    bool converts;
};

void PrintTo(const PropertyListDictionaryFromJsonNeedsAnObjectCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<PropertyListDictionaryFromJsonNeedsAnObjectCase>
propertyListDictionaryFromJsonNeedsAnObjectCases() {
    return {
        {"Object", R"({"owner":"kestrova-network-capture-v1","enginePID":42})", true},
        {"EmptyObject", "{}", true},
        {"Array", "[]", false},
        {"Text", R"("owner")", false},
        {"Number", "1", false},
        {"ObjectWithNull", R"({"owner":null})", false},
    };
}

class PropertyListDictionaryFromJsonNeedsAnObject
    : public ::testing::TestWithParam<PropertyListDictionaryFromJsonNeedsAnObjectCase> {};

TEST_P(PropertyListDictionaryFromJsonNeedsAnObject, DictionaryFromJsonNeedsAnObject) {
    const auto& c = GetParam();
    const auto dictionary = PropertyList::dictionaryFromJson(nlohmann::json::parse(c.json));
    EXPECT_EQ(dictionary.has_value(), c.converts);
    if (dictionary) {
        EXPECT_EQ(PropertyList::toJson(*dictionary), nlohmann::json::parse(c.json));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PropertyListDictionaryFromJsonNeedsAnObject,
                         ::testing::ValuesIn(propertyListDictionaryFromJsonNeedsAnObjectCases()),
                         testing::caseNameOf<PropertyListDictionaryFromJsonNeedsAnObjectCase>);

}  // namespace
}  // namespace kestrova
