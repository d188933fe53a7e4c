#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/result.hpp>

#include "base/Errors.hpp"
#include "platform/netext/PreferencesError.hpp"

namespace kestrova {
namespace {

struct ErrorCase {
    std::error_code code;
    std::exception_ptr thrown;  // the same failure as the value the raising code throws
    std::string domain;
    int position;
    std::string name;
};

template <class E>
ErrorCase errorCase(E e, std::string domain, int position, std::string name) {
    return {make_error_code(e), std::make_exception_ptr(e), std::move(domain), position,
            std::move(name)};
}

// Every case of every enumeration, with the domain and code its error object carries.
const ErrorCase cases[] = {
    errorCase(IPCError::unauthorized, "CaptureLifecycle.IPCError", 0, "IPCError.unauthorized"),
    errorCase(IPCError::invalidFrame, "CaptureLifecycle.IPCError", 1, "IPCError.invalidFrame"),
    errorCase(IPCError::disconnected, "CaptureLifecycle.IPCError", 2, "IPCError.disconnected"),
    errorCase(IPCError::timedOut, "CaptureLifecycle.IPCError", 3, "IPCError.timedOut"),
    errorCase(RequestError::invalid, "CaptureLifecycle.RequestError", 0, "RequestError.invalid"),
    errorCase(RequestError::unauthorized, "CaptureLifecycle.RequestError", 1,
              "RequestError.unauthorized"),
    errorCase(LifecycleError::inspectionFailed, "CaptureLifecycle.LifecycleError", 0,
              "LifecycleError.inspectionFailed"),
    errorCase(LifecycleError::startFailed, "CaptureLifecycle.LifecycleError", 1,
              "LifecycleError.startFailed"),
    errorCase(LifecycleError::stopUnverified, "CaptureLifecycle.LifecycleError", 2,
              "LifecycleError.stopUnverified"),
    errorCase(LifecycleError::timedOut, "CaptureLifecycle.LifecycleError", 3,
              "LifecycleError.timedOut"),
};

TEST(ErrorCategories, EachCaseHasItsDomainPositionAndName) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorObjectOf(c.code), (ErrorObject{c.domain, c.position}));
        EXPECT_EQ(c.code.message(), c.name);
        // A thrown value reaches the same error object as its code.
        const auto carried = errorCodeOf(c.thrown);
        ASSERT_TRUE(carried.has_value());
        EXPECT_EQ(*carried, c.code);
        // A result holds case 0 as a failure although its code tests false, and gives the code
        // back with its domain.
        const boost::system::result<int> failed = boost::system::error_code(c.code);
        EXPECT_FALSE(failed.has_value());
        EXPECT_EQ(static_cast<std::error_code>(failed.error()), c.code);
        EXPECT_EQ(errorObjectOf(failed.error()), (ErrorObject{c.domain, c.position}));
    }
}

// Equal values of different enumerations (IPCError.timedOut and LifecycleError.timedOut are both
// 3) are different failures.
TEST(ErrorCategories, CodesOfDifferentCasesDiffer) {
    for (const auto& a : cases)
        for (const auto& b : cases)
            EXPECT_EQ(a.code == b.code, a.name == b.name) << a.name << " vs " << b.name;
}

// What else a failure in flight may be: a code where it carries one, and a program fault (which a
// catch that takes anything lets pass) apart from every failure of the system.
TEST(ErrorCategories, OtherFailures) {
    struct Case {
        const char* name;
        std::exception_ptr thrown;
        std::optional<ErrorObject> code;
        bool fault;
    };
    const Case others[] = {
        {"preferences error",
         std::make_exception_ptr(PreferencesError(VPNError::configurationStale)),
         ErrorObject{"NEVPNErrorDomain", 4}, false},
        {"system error",
         std::make_exception_ptr(std::system_error(EACCES, std::generic_category())),
         ErrorObject{"generic", EACCES}, false},
        {"system enumeration", std::make_exception_ptr(IPCError::unauthorized),
         ErrorObject{"CaptureLifecycle.IPCError", 0}, false},
        {"cancellation", std::make_exception_ptr(std::system_error(cancellationCode())),
         ErrorObject{"generic", ECANCELED}, false},
        {"runtime error", std::make_exception_ptr(std::runtime_error("x")), std::nullopt, false},
        {"anything else", std::make_exception_ptr(42), std::nullopt, false},
        {"logic error", std::make_exception_ptr(std::out_of_range("x")), std::nullopt, true},
        {"memory", std::make_exception_ptr(std::bad_alloc()), std::nullopt, true},
        {"nothing", std::exception_ptr{}, std::nullopt, false},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.name);
        const auto code = errorCodeOf(c.thrown);
        ASSERT_EQ(code.has_value(), c.code.has_value());
        if (code) {
            EXPECT_EQ(errorObjectOf(*code), *c.code);
            EXPECT_EQ(errorObjectOf(boost::system::error_code(*code)), *c.code) << "in a result";
        }
        EXPECT_EQ(isProgramFault(c.thrown), c.fault);
    }
}

// A cancelled wait is told apart from every other failure, whether the system's own cancellation
// made it, Asio's aborted wait or the kernel's errno.
TEST(ErrorCategories, CancellationIsToldApart) {
    struct Case {
        const char* name;
        std::error_code code;
        bool cancellation;
    };
    const Case cases[] = {
        {"the system's", cancellationCode(), true},
        {"Asio's aborted wait",
         static_cast<std::error_code>(
             boost::system::error_code(boost::asio::error::operation_aborted)),
         true},
        {"the kernel's errno", std::error_code(ECANCELED, std::system_category()), true},
        {"another errno", std::make_error_code(std::errc::timed_out), false},
        {"a case of an enumeration", make_error_code(LifecycleError::timedOut), false},
        {"success", std::error_code{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isCancellation(c.code), c.cancellation) << c.name;
}

}  // namespace
}  // namespace kestrova
