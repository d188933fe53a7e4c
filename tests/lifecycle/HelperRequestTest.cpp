#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Errors.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova {
namespace {

constexpr const char* sessionText = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* capabilityText =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::int32_t enginePID = 4242;
constexpr std::uint32_t user = 501;
const std::string socketText =
    "/private/tmp/kestrova-capture-501-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/engine.sock";

std::string quoted(const std::string& text) {
    return '"' + text + '"';
}

// Members as raw JSON text, so that a case can put any JSON value in any place.
using Members = std::vector<std::pair<std::string, std::string>>;

Members validMembers() {
    return {
        {"protocolVersion", "1"},
        {"session", quoted(sessionText)},
        {"socket", quoted(socketText)},
        {"enginePID", std::to_string(enginePID)},
        {"capability", quoted(capabilityText)},
    };
}

std::string object(const Members& members) {
    std::string text = "{";
    for (const auto& [name, value] : members) {
        if (text.size() > 1)
            text += ',';
        text += quoted(name) + ':' + value;
    }
    return text + '}';
}

std::string with(const std::string& name, const std::string& value) {
    auto members = validMembers();
    for (auto& member : members) {
        if (member.first == name)
            member.second = value;
    }
    return object(members);
}

std::string without(const std::string& name) {
    auto members = validMembers();
    std::erase_if(members, [&](const auto& member) { return member.first == name; });
    return object(members);
}

std::string plus(const std::string& name, const std::string& value) {
    auto members = validMembers();
    members.emplace_back(name, value);
    return object(members);
}

const std::string valid = object(validMembers());

// Blanks after the opening brace keep the object valid at any length.
std::string paddedTo(std::size_t length) {
    std::string text = valid;
    text.insert(1, length - valid.size(), ' ');
    return text;
}

std::string socketFor(const std::string& uid, const std::string& session) {
    return quoted("/private/tmp/kestrova-capture-" + uid + "-" + session + "/engine.sock");
}

enum class Outcome { accepted, invalid, unauthorized, readerError };

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
    constexpr const char* names[] = {"accepted", "invalid", "unauthorized", "reader error"};
    return out << names[static_cast<int>(outcome)];
}

struct Result {
    Outcome outcome;
    std::optional<StartParameters> parameters;
};

Result run(const std::string& input, std::int32_t parentPID, std::uint32_t uid) {
    try {
        return {Outcome::accepted, HelperRequest::start(bytesOf(input), parentPID, uid)};
    } catch (RequestError error) {
        return {error == RequestError::invalid ? Outcome::invalid : Outcome::unauthorized, {}};
    } catch (const nlohmann::json::parse_error&) {
        return {Outcome::readerError, {}};
    }
}

struct StartCase {
    const char* what;
    std::string input;
    Outcome outcome;
    std::int32_t parentPID = enginePID;
    std::uint32_t uid = user;
};

std::vector<StartCase> startCases() {
    const std::string zeroSession = "00000000-0000-0000-0000-000000000000";
    const std::string largestUidSocket = socketFor("4294967295", sessionText);

    return {
        {"the five members", valid, Outcome::accepted},
        {"members in another order",
         object({{"capability", quoted(capabilityText)},
                 {"enginePID", "4242"},
                 {"socket", quoted(socketText)},
                 {"session", quoted(sessionText)},
                 {"protocolVersion", "1"}}),
         Outcome::accepted},
        {"blanks around everything", " \n\t" + valid + "\r\n ", Outcome::accepted},

        // Size comes before reading: at the limit the text is read, one byte
        // more is refused even when it is not JSON at all.
        {"exactly 4096 bytes", paddedTo(4096), Outcome::accepted},
        {"4097 bytes", paddedTo(4097), Outcome::invalid},
        {"4097 bytes that are not JSON", std::string(4097, 'x'), Outcome::invalid},
        {"4096 bytes that are not JSON", std::string(4096, 'x'), Outcome::readerError},

        // Text that is not a JSON object or array is the reader's failure.
        {"empty input", "", Outcome::readerError},
        {"not JSON", "not json", Outcome::readerError},
        {"truncated object", valid.substr(0, valid.size() - 1), Outcome::readerError},
        {"trailing garbage", valid + "}", Outcome::readerError},
        {"bare number", "42", Outcome::readerError},
        {"bare string", quoted(sessionText), Outcome::readerError},
        {"bare boolean", "true", Outcome::readerError},
        {"bare null", " null ", Outcome::readerError},
        {"string that is not UTF-8", with("session", "\"\xff\xfe\""), Outcome::readerError},
        {"comment", "/* start */" + valid, Outcome::readerError},
        // A NUL byte is no JSON text: the reader must not take it for the end of the input.
        {"NUL and garbage after the object", valid + std::string("\0garbage", 8),
         Outcome::readerError},
        {"NUL right after the object", valid + std::string(1, '\0'), Outcome::readerError},
        {"NUL between blanks after the object", valid + std::string(" \0 ", 3),
         Outcome::readerError},
        {"NUL before the object", std::string(1, '\0') + valid, Outcome::readerError},
        {"NUL inside a member's text",
         with("capability",
              quoted(std::string(32, 'a') + std::string(1, '\0') + std::string(31, 'a'))),
         Outcome::readerError},
        {"a second value after the object", valid + " {}", Outcome::readerError},

        {"array holding the object", "[" + valid + "]", Outcome::invalid},
        {"empty array", "[]", Outcome::invalid},

        {"sixth member", plus("extra", "1"), Outcome::invalid},
        {"missing capability", without("capability"), Outcome::invalid},
        {"empty object", "{}", Outcome::invalid},
        {"member name in another case",
         object({{"protocolVersion", "1"},
                 {"session", quoted(sessionText)},
                 {"socket", quoted(socketText)},
                 {"EnginePID", "4242"},
                 {"capability", quoted(capabilityText)}}),
         Outcome::invalid},
        // The reader keeps only the last of repeated members; a text that names
        // a member twice is not five members and is refused whatever it repeats.
        {"member repeated with the same value", plus("socket", quoted(socketText)),
         Outcome::invalid},
        {"member repeated, last value valid",
         object({{"socket", socketFor("0", sessionText)},
                 {"protocolVersion", "1"},
                 {"session", quoted(sessionText)},
                 {"socket", quoted(socketText)},
                 {"enginePID", "4242"},
                 {"capability", quoted(capabilityText)}}),
         Outcome::invalid},

        {"protocolVersion 2", with("protocolVersion", "2"), Outcome::invalid},
        {"protocolVersion 0", with("protocolVersion", "0"), Outcome::invalid},
        {"protocolVersion as text", with("protocolVersion", R"("1")"), Outcome::invalid},
        {"protocolVersion as real", with("protocolVersion", "1.0"), Outcome::invalid},
        {"protocolVersion true", with("protocolVersion", "true"), Outcome::invalid},
        {"protocolVersion null", with("protocolVersion", "null"), Outcome::invalid},
        {"protocolVersion beyond 64 bits", with("protocolVersion", "18446744073709551617"),
         Outcome::invalid},

        {"session in upper case", with("session", R"("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE")"),
         Outcome::invalid},
        // The same with a socket path that matches the given text, so that only
        // the canonical form of the session can decide.
        {"session and socket in upper case",
         object({{"protocolVersion", "1"},
                 {"session", quoted("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE")},
                 {"socket", socketFor("501", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE")},
                 {"enginePID", "4242"},
                 {"capability", quoted(capabilityText)}}),
         Outcome::invalid},
        {"session and socket in braces",
         object({{"protocolVersion", "1"},
                 {"session", quoted("{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}")},
                 {"socket", socketFor("501", "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}")},
                 {"enginePID", "4242"},
                 {"capability", quoted(capabilityText)}}),
         Outcome::invalid},
        {"session in mixed case", with("session", R"("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeeE")"),
         Outcome::invalid},
        {"session in braces", with("session", R"("{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}")"),
         Outcome::invalid},
        {"session that is no UUID", with("session", R"("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeeg")"),
         Outcome::invalid},
        {"session as a number", with("session", "7"), Outcome::invalid},
        {"session null", with("session", "null"), Outcome::invalid},
        {"all-zero session",
         object({{"protocolVersion", "1"},
                 {"session", quoted(zeroSession)},
                 {"socket", socketFor("501", zeroSession)},
                 {"enginePID", "4242"},
                 {"capability", quoted(capabilityText)}}),
         Outcome::accepted},

        {"socket of user 0 for user 501", with("socket", socketFor("0", sessionText)),
         Outcome::invalid},
        {"socket of user 501 for user 0", valid, Outcome::invalid, enginePID, 0},
        {"socket with '/' appended", with("socket", quoted(socketText + "/")), Outcome::invalid},
        {"socket with the session in upper case",
         with("socket", socketFor("501", "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE")),
         Outcome::invalid},
        {"socket with a leading zero in the user", with("socket", socketFor("0501", sessionText)),
         Outcome::invalid},
        {"socket as a number", with("socket", "501"), Outcome::invalid},
        // The longest path the rule can build (10-digit user id) is 89 bytes,
        // well under the 103-byte limit, so that limit never decides alone.
        {"socket of the largest user id", with("socket", largestUidSocket), Outcome::accepted,
         enginePID, 4294967295u},

        {"enginePID 1 from process 1", with("enginePID", "1"), Outcome::invalid, 1},
        {"enginePID 2 from process 2", with("enginePID", "2"), Outcome::accepted, 2},
        {"enginePID 0 from process 0", with("enginePID", "0"), Outcome::invalid, 0},
        {"negative enginePID from the same process", with("enginePID", "-5"), Outcome::invalid, -5},
        {"enginePID of another process", valid, Outcome::invalid, enginePID + 1},
        {"enginePID largest 32-bit value", with("enginePID", "2147483647"), Outcome::accepted,
         2147483647},
        {"enginePID 2147483648", with("enginePID", "2147483648"), Outcome::invalid},
        {"enginePID -2147483649", with("enginePID", "-2147483649"), Outcome::invalid},
        {"enginePID as real", with("enginePID", "4242.0"), Outcome::invalid},
        {"enginePID as text", with("enginePID", R"("4242")"), Outcome::invalid},

        {"capability in upper case",
         with("capability",
              quoted("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF")),
         Outcome::invalid},
        {"capability of 63 digits", with("capability", quoted(std::string(63, 'a'))),
         Outcome::invalid},
        {"capability of 65 digits", with("capability", quoted(std::string(65, 'a'))),
         Outcome::invalid},
        {"capability with a non-hex letter", with("capability", quoted(std::string(63, 'a') + "g")),
         Outcome::invalid},
        {"capability of 32 two-byte characters", with("capability", quoted([] {
                                                          std::string text;
                                                          for (int i = 0; i < 32; ++i)
                                                              text += "\xc3\xa9";
                                                          return text;
                                                      }())),
         Outcome::invalid},
        {"capability as a number", with("capability", "1"), Outcome::invalid},
    };
}

void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.what;
}

class HelperRequestStartRules : public ::testing::TestWithParam<StartCase> {};

TEST_P(HelperRequestStartRules, ValidatesEveryRuleInOrder) {
    const auto& c = GetParam();
    const auto result = run(c.input, c.parentPID, c.uid);
    EXPECT_EQ(result.outcome, c.outcome);
    if (result.parameters) {
        EXPECT_EQ(result.parameters->enginePID, c.parentPID);
        EXPECT_EQ(result.parameters->socket,
                  HelperRequest::engineSocketPath(c.uid, result.parameters->session.lowercase()));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperRequestStartRules, ::testing::ValuesIn(startCases()),
                         testing::caseNameOf<StartCase>);

TEST(HelperRequestStart, GivesTheParametersOfTheInput) {
    const auto parameters = HelperRequest::start(bytesOf(valid), enginePID, user);
    EXPECT_EQ(parameters.session, *Uuid::parse(sessionText));
    EXPECT_EQ(parameters.socket, socketText);
    EXPECT_EQ(parameters.enginePID, enginePID);
    EXPECT_EQ(parameters.capability, capabilityText);
}

// The callers hand the reader's own error on; a scalar top level must look
// like any other malformed text to them.
struct ReaderErrorCase {
    const char* name;
    const char* input;
};

const ReaderErrorCase readerErrorCases[] = {
    {"ScalarTopLevel", "42"},
    {"TruncatedObject", "{\"protocolVersion\":"},
};

void PrintTo(const ReaderErrorCase& c, std::ostream* out) {
    *out << c.name;
}

class HelperRequestReaderError : public ::testing::TestWithParam<ReaderErrorCase> {};

TEST_P(HelperRequestReaderError, PassesThroughUnchanged) {
    EXPECT_THROW(HelperRequest::start(bytesOf(GetParam().input), enginePID, user),
                 nlohmann::json::parse_error);
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperRequestReaderError, ::testing::ValuesIn(readerErrorCases),
                         testing::caseNameOf<ReaderErrorCase>);

TEST(HelperRequest, EngineSocketPath) {
    EXPECT_EQ(HelperRequest::engineSocketPath(user, sessionText), socketText);
    EXPECT_EQ(HelperRequest::engineSocketPath(0, sessionText),
              "/private/tmp/kestrova-capture-0-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/engine.sock");
    EXPECT_EQ(HelperRequest::engineSocketPath(4294967295u, sessionText).size(), 89u);
}

struct ParentCase {
    const char* name;
    const char* identifier;
    std::vector<HelperOperation> permitted;
};

void PrintTo(const ParentCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ParentCase> parentCases() {
    using Op = HelperOperation;
    return {
        {"Engine", "com.kestrovaapp.network-capture.engine", {Op::start}},
        {"DesktopApp", "com.kestrovaapp.desktop", {Op::prepare, Op::stop, Op::status}},
        {"LocalDesktopApp",
         "com.kestrovaapp.desktop.networkcapture.local",
         {Op::prepare, Op::stop, Op::status}},
        {"Helper", "com.kestrovaapp.network-capture", {}},
        {"Extension", "com.kestrovaapp.network-capture.extension", {}},
        {"DesktopAppInAnotherCase", "com.kestrovaapp.Desktop", {}},
        {"DesktopAppWithTrailingBlank", "com.kestrovaapp.desktop ", {}},
        {"LocalDesktopAppWithoutItsLastPart", "com.kestrovaapp.desktop.networkcapture", {}},
        {"EngineWithTrailingNewline", "com.kestrovaapp.network-capture.engine\n", {}},
        {"Empty", "", {}},
    };
}

class HelperRequestParent : public ::testing::TestWithParam<ParentCase> {};

TEST_P(HelperRequestParent, ValidateParentPermitsOnlyTheListedCallers) {
    using Op = HelperOperation;
    const auto& c = GetParam();
    for (const auto operation : {Op::prepare, Op::start, Op::stop, Op::status}) {
        SCOPED_TRACE(std::string(c.identifier) + " / " + std::string(text(operation)));
        const bool expected =
            std::find(c.permitted.begin(), c.permitted.end(), operation) != c.permitted.end();
        bool permitted = true;
        try {
            HelperRequest::validateParent(c.identifier, operation);
        } catch (RequestError error) {
            EXPECT_EQ(error, RequestError::unauthorized);
            permitted = false;
        }
        EXPECT_EQ(permitted, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HelperRequestParent, ::testing::ValuesIn(parentCases()),
                         testing::caseNameOf<ParentCase>);

}  // namespace
}  // namespace kestrova
