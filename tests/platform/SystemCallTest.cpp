#include "platform/SystemCall.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace kestrova {
namespace {

// A call that plays back a script of failures (errno values) before it
// succeeds with 7; it records how often it ran.
struct ScriptedCall {
    std::vector<int> failures;
    long failureValue = -1;
    int calls = 0;

    long operator()() {
        const auto index = static_cast<std::size_t>(calls++);
        if (index < failures.size()) {
            errno = failures[index];
            return failureValue;
        }
        errno = 0;
        return 7;
    }
};

struct RetryCase {
    const char* name;
    std::vector<int> failures;
    long failureValue;
    long expectedResult;
    int expectedErrno;
    int expectedCalls;
};

void PrintTo(const RetryCase& c, std::ostream* out) {
    *out << c.name;
}

class RetryOnInterrupt : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryOnInterrupt, RepeatsOnlyWhileInterrupted) {
    const auto& c = GetParam();
    ScriptedCall call{c.failures, c.failureValue};
    const auto result = retryOnInterrupt(call);
    EXPECT_EQ(result, c.expectedResult);
    EXPECT_EQ(call.calls, c.expectedCalls);
    if (result < 0) {
        EXPECT_EQ(errno, c.expectedErrno);
    }
}

const RetryCase retryCases[] = {
    {"SucceedsAtOnce", {}, -1, 7, 0, 1},
    {"InterruptedTwiceThenSucceeds", {EINTR, EINTR}, -1, 7, 0, 3},
    // waitpid and poll style: any negative value with EINTR is retried.
    {"NegativeOtherThanMinusOne", {EINTR}, -4, 7, 0, 2},
    {"OtherErrorReturnedAtOnce", {EBADF, EINTR}, -1, -1, EBADF, 1},
    {"OtherErrorAfterInterruption", {EINTR, EAGAIN}, -1, -1, EAGAIN, 2},
};

INSTANTIATE_TEST_SUITE_P(Calls, RetryOnInterrupt, ::testing::ValuesIn(retryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stale EINTR left in errno by an earlier call must not make a successful
// result look interrupted.
TEST(RetryOnInterruptResult, SuccessIgnoresStaleErrno) {
    int calls = 0;
    const auto result = retryOnInterrupt([&] {
        ++calls;
        errno = EINTR;
        return 0;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestrova
