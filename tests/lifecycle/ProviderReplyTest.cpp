#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/Errors.hpp"
#include "lifecycle/ProviderReply.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova {
namespace {

std::optional<Bytes> reply(const std::string& text) {
    return bytesOf(text);
}

const std::string exactReply = R"({"protocolVersion":1,"quiesced":true})";

// The exact reply with blanks after its brace, `size` bytes in all.
std::string padded(std::size_t size) {
    std::string text = exactReply;
    text.insert(1, size - exactReply.size(), ' ');
    return text;
}

TEST(ProviderReply, PaddingMakesTheSizeAsked) {
    EXPECT_EQ(padded(128).size(), 128u);
}

struct QuiescedCase {
    const char* name;
    std::optional<Bytes> reply;
    bool confirms;
};

std::vector<QuiescedCase> quiescedCases() {
    return {
        {"Exact", reply(exactReply), true},
        {"OtherOrderAndExtraMember",
         reply(R"({"quiesced":true,"protocolVersion":1,"extra":[1,2]})"), true},
        {"Padded128", reply(padded(128)), true},
        {"Padded129", reply(padded(129)), false},
        {"None", std::nullopt, false},
        {"Empty", reply(""), false},
        {"ProtocolVersion2", reply(R"({"protocolVersion":2,"quiesced":true})"), false},
        {"ProtocolVersionReal", reply(R"({"protocolVersion":1.0,"quiesced":true})"), false},
        {"ProtocolVersionText", reply(R"({"protocolVersion":"1","quiesced":true})"), false},
        {"QuiescedText", reply(R"({"protocolVersion":1,"quiesced":"true"})"), false},
        {"QuiescedFalse", reply(R"({"protocolVersion":1,"quiesced":false})"), false},
        {"QuiescedMissing", reply(R"({"protocolVersion":1})"), false},
        {"ProtocolVersionMissing", reply(R"({"quiesced":true})"), false},
        {"InAnArray", reply(R"([{"protocolVersion":1,"quiesced":true}])"), false},
        {"Unterminated", reply(R"({"protocolVersion":1,"quiesced":true)"), false},
    };
}

class ProviderReplyConfirms : public ::testing::TestWithParam<QuiescedCase> {};

TEST_P(ProviderReplyConfirms, OnlyTheQuiescedReply) {
    const auto& c = GetParam();
    EXPECT_EQ(ProviderReply::confirms(c.reply), c.confirms)
        << (c.reply ? std::string(textOf(*c.reply)) : "<none>");
}

INSTANTIATE_TEST_SUITE_P(Cases, ProviderReplyConfirms, ::testing::ValuesIn(quiescedCases()),
                         testing::caseNameOf<QuiescedCase>);

// The first call decides; a late reply after the time-out, or a time-out after a reply, does
// nothing.
class ProviderReplyCompletes : public ::testing::TestWithParam<bool> {};

TEST_P(ProviderReplyCompletes, ExactlyOnce) {
    const bool replyFirst = GetParam();
    boost::asio::io_context context;
    int calls = 0;
    std::exception_ptr outcome;
    ProviderReply exchange(context.get_executor(), [&](std::exception_ptr e) {
        ++calls;
        outcome = e;
    });
    EXPECT_FALSE(exchange.decided());
    if (replyFirst) {
        exchange.complete(reply(R"({"protocolVersion":1,"quiesced":true})"));
        exchange.complete(std::nullopt);
    } else {
        exchange.complete(std::nullopt);
        exchange.complete(reply(R"({"protocolVersion":1,"quiesced":true})"));
    }
    EXPECT_TRUE(exchange.decided());
    EXPECT_EQ(calls, 0);  // resumed through the executor, not from inside complete()
    context.run();
    EXPECT_EQ(calls, 1);
    if (replyFirst) {
        EXPECT_FALSE(outcome);
    } else {
        ASSERT_TRUE(outcome);
        EXPECT_THROW(std::rethrow_exception(outcome), LifecycleError);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ProviderReplyCompletes, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "ReplyFirst" : "TimeOutFirst");
});

}  // namespace
}  // namespace kestrova
