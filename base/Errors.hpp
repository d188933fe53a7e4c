#pragma once

#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <boost/system/error_code.hpp>

namespace kestrova {

// The system's errors carry no payload and no text; they are thrown as the
// values themselves and caught by type.
enum class IPCError { unauthorized, invalidFrame, disconnected, timedOut };
enum class RequestError { invalid, unauthorized };
enum class LifecycleError { inspectionFailed, startFailed, stopUnverified, timedOut };

}  // namespace kestrova

// Each enumeration converts to a std::error_code of its own category (make_error_code below).
template <>
struct std::is_error_code_enum<kestrova::IPCError> : std::true_type {};
template <>
struct std::is_error_code_enum<kestrova::RequestError> : std::true_type {};
template <>
struct std::is_error_code_enum<kestrova::LifecycleError> : std::true_type {};

namespace kestrova {

// Below the throwing interfaces every failure is an error code whose category names the domain
// the failure reports. The categories are std ones, as the platform's errno codes and the
// preferences' codes are. An operation that gives a value or a failure returns
// boost::system::result<T>: its boost::system::error_code holds a std code unchanged and gives it
// back as it was (a boost code built from a std one would report neither its category's name
// nor its value), and Asio's codes convert to std ones keeping both.
//
// Case 0 of every enumeration is a failure like the others, yet a code of value 0 tests false:
// ask a result for has_value(), never a code for its truth.

namespace detail {

template <class E>
struct ErrorCases;

template <>
struct ErrorCases<IPCError> {
    static constexpr const char* domain = "CaptureLifecycle.IPCError";
    static constexpr std::string_view names[] = {"IPCError.unauthorized", "IPCError.invalidFrame",
                                                 "IPCError.disconnected", "IPCError.timedOut"};
};
template <>
struct ErrorCases<RequestError> {
    static constexpr const char* domain = "CaptureLifecycle.RequestError";
    static constexpr std::string_view names[] = {"RequestError.invalid",
                                                 "RequestError.unauthorized"};
};
template <>
struct ErrorCases<LifecycleError> {
    static constexpr const char* domain = "CaptureLifecycle.LifecycleError";
    static constexpr std::string_view names[] = {
        "LifecycleError.inspectionFailed", "LifecycleError.startFailed",
        "LifecycleError.stopUnverified", "LifecycleError.timedOut"};
};

template <class E>
constexpr int caseCount = static_cast<int>(std::size(ErrorCases<E>::names));

// The category of one enumeration: named by its domain, its cases' positions as values.
template <class E>
class SystemErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return ErrorCases<E>::domain; }
    // "Enumeration.case", for the opt-in diagnostics only: nothing else renders an error as text.
    std::string message(int code) const override {
        if (code < 0 || code >= caseCount<E>)
            return std::string(ErrorCases<E>::domain) + " " + std::to_string(code);
        return std::string(ErrorCases<E>::names[code]);
    }

    static const SystemErrorCategory& instance() {
        static const SystemErrorCategory category;
        return category;
    }
};

}  // namespace detail

inline const std::error_category& ipcErrorCategory() {
    return detail::SystemErrorCategory<IPCError>::instance();
}
inline const std::error_category& requestErrorCategory() {
    return detail::SystemErrorCategory<RequestError>::instance();
}
inline const std::error_category& lifecycleErrorCategory() {
    return detail::SystemErrorCategory<LifecycleError>::instance();
}

inline std::error_code make_error_code(IPCError e) {
    return {static_cast<int>(e), ipcErrorCategory()};
}
inline std::error_code make_error_code(RequestError e) {
    return {static_cast<int>(e), requestErrorCategory()};
}
inline std::error_code make_error_code(LifecycleError e) {
    return {static_cast<int>(e), lifecycleErrorCategory()};
}

// How an error leaves the process as an error object: the name of its code's category (for the
// system's enumerations their module-qualified name) and the code's value (the case's position).
struct ErrorObject {
    std::string_view domain;
    int code;
    friend bool operator==(const ErrorObject&, const ErrorObject&) = default;
};

inline ErrorObject errorObjectOf(const std::error_code& error) {
    return {error.category().name(), error.value()};
}
inline ErrorObject errorObjectOf(const boost::system::error_code& error) {
    return errorObjectOf(static_cast<std::error_code>(error));
}

inline ErrorObject errorObject(IPCError e) {
    return errorObjectOf(make_error_code(e));
}
inline ErrorObject errorObject(RequestError e) {
    return errorObjectOf(make_error_code(e));
}
inline ErrorObject errorObject(LifecycleError e) {
    return errorObjectOf(make_error_code(e));
}

// "Enumeration.case", for the opt-in diagnostics only: nothing else renders an error as text.
constexpr std::string_view errorName(IPCError e) {
    return detail::ErrorCases<IPCError>::names[static_cast<int>(e)];
}
constexpr std::string_view errorName(RequestError e) {
    return detail::ErrorCases<RequestError>::names[static_cast<int>(e)];
}
constexpr std::string_view errorName(LifecycleError e) {
    return detail::ErrorCases<LifecycleError>::names[static_cast<int>(e)];
}

// A task that was cancelled while it waited (a sleep, a poll) fails with ECANCELED, thrown as a
// std::system_error like the platform's other failures; Asio's own cancelled waits report the
// same errno. Not one of the system's errors: it only says that the waiting caller gave up, and so
// it has no error object of its own (a start that ends with it reports an unknown error).
inline std::error_code cancellationCode() {
    return std::make_error_code(std::errc::operation_canceled);
}
[[noreturn]] inline void throwCancellation() {
    throw std::system_error(cancellationCode());
}
inline bool isCancellation(const std::error_code& code) {
    return code == std::errc::operation_canceled;
}

// The code a failure in flight carries: the system's enumerations (thrown as the values
// themselves) and every std::system_error (the preferences' errors and the cancellation among
// them). None for anything else.
inline std::optional<std::error_code> errorCodeOf(const std::exception_ptr& error) {
    if (!error)
        return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (IPCError e) {
        return make_error_code(e);
    } catch (RequestError e) {
        return make_error_code(e);
    } catch (LifecycleError e) {
        return make_error_code(e);
    } catch (const std::system_error& e) {
        return e.code();
    } catch (...) {
        // Only a look at what the pointer holds: the failure stays in it for the caller.
        return std::nullopt;
    }
}

// A failure that is no error of the system's: a broken precondition of the program or exhausted
// memory. A catch that must take whatever its callee throws lets these pass on.
inline bool isProgramFault(const std::exception_ptr& error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::logic_error&) {
        return true;
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        // Only a look at what the pointer holds, as above.
        return false;
    }
}

}  // namespace kestrova
