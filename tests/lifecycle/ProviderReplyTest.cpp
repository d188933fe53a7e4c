#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "lifecycle/Errors.hpp"
#include "lifecycle/ProviderReply.hpp"

namespace kestrova {
namespace {

std::optional<Bytes> reply(const std::string& text) {
    return bytesOf(text);
}

TEST(ProviderReply, ConfirmsOnlyTheQuiescedReply) {
    const std::string exact = R"({"protocolVersion":1,"quiesced":true})";
    std::string padded128 = exact;
    padded128.insert(1, 128 - exact.size(), ' ');
    const std::string padded129 = " " + padded128;
    const struct {
        std::optional<Bytes> reply;
        bool confirms;
    } cases[] = {
        {reply(exact), true},
        {reply(R"({"quiesced":true,"protocolVersion":1,"extra":[1,2]})"), true},
        {reply(padded128), true},
        {reply(padded129), false},
        {std::nullopt, false},
        {reply(""), false},
        {reply(R"({"protocolVersion":2,"quiesced":true})"), false},
        {reply(R"({"protocolVersion":1.0,"quiesced":true})"), false},
        {reply(R"({"protocolVersion":"1","quiesced":true})"), false},
        {reply(R"({"protocolVersion":1,"quiesced":"true"})"), false},
        {reply(R"({"protocolVersion":1,"quiesced":false})"), false},
        {reply(R"({"protocolVersion":1})"), false},
        {reply(R"({"quiesced":true})"), false},
        {reply(R"([{"protocolVersion":1,"quiesced":true}])"), false},
        {reply(R"({"protocolVersion":1,"quiesced":true)"), false},
    };
    ASSERT_EQ(padded128.size(), 128u);
    for (const auto& c : cases) {
        EXPECT_EQ(ProviderReply::confirms(c.reply), c.confirms)
            << (c.reply ? std::string(textOf(*c.reply)) : "<none>");
    }
}

// The first call decides; a late reply after the time-out, or a time-out after a reply, does
// nothing.
TEST(ProviderReply, CompletesExactlyOnce) {
    for (const bool replyFirst : {true, false}) {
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
}

}  // namespace
}  // namespace kestrova
