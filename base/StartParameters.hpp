#pragma once

#include <cstdint>
#include <string>

#include "base/Uuid.hpp"

namespace kestrova {

// The validated parameters of one capture session.
struct StartParameters {
    Uuid session;
    std::string socket;
    std::int32_t enginePID = 0;
    std::string capability;

    friend bool operator==(const StartParameters&, const StartParameters&) = default;
};

}  // namespace kestrova
