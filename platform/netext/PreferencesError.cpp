#include "platform/netext/PreferencesError.hpp"

namespace kestrova {
namespace {

class VPNErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "NEVPNErrorDomain"; }
    std::string message(int code) const override {
        switch (static_cast<VPNError>(code)) {
            case VPNError::configurationInvalid:
                return "configuration invalid";
            case VPNError::configurationDisabled:
                return "configuration disabled";
            case VPNError::connectionFailed:
                return "connection failed";
            case VPNError::configurationStale:
                return "configuration stale";
            case VPNError::configurationReadWriteFailed:
                return "configuration read or write failed";
            case VPNError::configurationUnknown:
                return "configuration unknown";
        }
        return "unknown error";
    }
};

}  // namespace

const std::error_category& vpnErrorCategory() {
    static const VPNErrorCategory category;
    return category;
}

std::error_code make_error_code(VPNError error) {
    return {static_cast<int>(error), vpnErrorCategory()};
}

}  // namespace kestrova
