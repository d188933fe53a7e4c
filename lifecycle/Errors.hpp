#pragma once

#include <string_view>

namespace kestrova {

// The system's errors carry no payload and no text; they are thrown as the
// values themselves and caught by type.
enum class IPCError { unauthorized, invalidFrame, disconnected, timedOut };
enum class RequestError { invalid, unauthorized };
enum class LifecycleError { inspectionFailed, startFailed, stopUnverified, timedOut };

// A task that was cancelled while it waited (a sleep, a poll). Not one of the
// system's errors: it only says that the waiting caller gave up.
struct CancellationError {};

// How an error leaves the process as an error object: the module-qualified
// name of its enumeration and the position of its case.
struct ErrorObject {
    std::string_view domain;
    int code;
    friend bool operator==(const ErrorObject&, const ErrorObject&) = default;
};

constexpr ErrorObject errorObject(IPCError e) {
    return {"CaptureLifecycle.IPCError", static_cast<int>(e)};
}
constexpr ErrorObject errorObject(RequestError e) {
    return {"CaptureLifecycle.RequestError", static_cast<int>(e)};
}
constexpr ErrorObject errorObject(LifecycleError e) {
    return {"CaptureLifecycle.LifecycleError", static_cast<int>(e)};
}

// "Enumeration.case", for the opt-in diagnostics only: nothing else renders an error as text.
constexpr std::string_view errorName(IPCError e) {
    constexpr std::string_view names[] = {"IPCError.unauthorized", "IPCError.invalidFrame",
                                          "IPCError.disconnected", "IPCError.timedOut"};
    return names[static_cast<int>(e)];
}
constexpr std::string_view errorName(RequestError e) {
    constexpr std::string_view names[] = {"RequestError.invalid", "RequestError.unauthorized"};
    return names[static_cast<int>(e)];
}
constexpr std::string_view errorName(LifecycleError e) {
    constexpr std::string_view names[] = {
        "LifecycleError.inspectionFailed", "LifecycleError.startFailed",
        "LifecycleError.stopUnverified", "LifecycleError.timedOut"};
    return names[static_cast<int>(e)];
}

}  // namespace kestrova
