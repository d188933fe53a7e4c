#pragma once

#include <string>

#include "base/CaptureIdentity.hpp"
#include "base/Uuid.hpp"

namespace kestrova {

enum class ConnectionState { disconnected, connecting, connected, disconnecting, unknown };

// One proxy configuration as the system sees it.
struct Configuration {
    Uuid id;
    std::string owner;
    std::string provider;
    Uuid session;
    ConnectionState state = ConnectionState::disconnected;

    // Both texts must match exactly; one match alone is a foreign configuration.
    bool isOwned() const {
        return owner == CaptureIdentity::owner && provider == CaptureIdentity::provider;
    }

    friend bool operator==(const Configuration&, const Configuration&) = default;
};

}  // namespace kestrova
