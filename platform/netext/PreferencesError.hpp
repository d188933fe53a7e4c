#pragma once

#include <cstdint>
#include <string>
#include <system_error>

// What the network-extension preferences report: the errors of their operations and the status of
// a configuration's connection, with the values the platform gives them.
namespace kestrova {

// The error codes of the preferences (the platform's NEVPNErrorDomain).
enum class VPNError {
    configurationInvalid = 1,          // nothing saved, or a setting that cannot be stored
    configurationDisabled = 2,         // a start of a configuration that is not enabled
    connectionFailed = 3,              // no extension installed, launched or reachable
    configurationStale = 4,            // the configuration is no longer in the preferences
    configurationReadWriteFailed = 5,  // the preferences could not be read or written
    configurationUnknown = 6,
};

const std::error_category& vpnErrorCategory();
std::error_code make_error_code(VPNError error);

// The one error type the preferences throw. Callers pass it through unchanged.
class PreferencesError : public std::system_error {
  public:
    explicit PreferencesError(VPNError error) : std::system_error(make_error_code(error)) {}
    VPNError error() const { return static_cast<VPNError>(code().value()); }
};

// The status of a configuration's connection (the platform's NEVPNStatus), as plain integers.
namespace VPNStatus {
inline constexpr int invalid = 0;  // the configuration is not in the preferences
inline constexpr int disconnected = 1;
inline constexpr int connecting = 2;
inline constexpr int connected = 3;
inline constexpr int reasserting = 4;
inline constexpr int disconnecting = 5;
}  // namespace VPNStatus

// The error object a provider handed back when its start failed: domain and code.
struct ConnectionError {
    std::string domain;
    std::int64_t code = 0;
    friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

}  // namespace kestrova

template <>
struct std::is_error_code_enum<kestrova::VPNError> : std::true_type {};
