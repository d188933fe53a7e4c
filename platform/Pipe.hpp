#pragma once

#include "platform/UniqueFd.hpp"

namespace kestrova {

// Both ends of one pipe, each solely owned, both close-on-exec.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Throws std::system_error (generic category) when no pipe can be made.
Pipe makePipe();

}  // namespace kestrova
