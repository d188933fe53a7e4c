#pragma once

#include "tools/engine/Options.hpp"

namespace kestrova::engine {

// Draws a session and its capability, creates the session folder and socket,
// prints the start line and serves connections until SIGTERM or SIGINT; then
// closes every connection, removes the socket and the folder and gives the
// exit status (0). Throws when the session cannot be set up: the folder
// exists, the base folder is missing, the socket cannot be bound.
int run(const Options& options);

}  // namespace kestrova::engine
