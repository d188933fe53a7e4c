#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Bytes.hpp"
#include "base/StartParameters.hpp"
#include "lifecycle/HelperOperation.hpp"

// Whether a helper request is acceptable: who may ask for an operation, and
// whether a start input describes a well-formed, self-consistent session.
// Pure validation: no files, no sockets, no state.
namespace kestrova::HelperRequest {

// Throws RequestError::unauthorized unless the caller's code-signing
// identifier is exactly one of those permitted for the operation.
void validateParent(std::string_view identifier, HelperOperation operation);

// Validates the start input written by the capture engine, which is the
// calling process parentPID; uid is the user whose engine socket the session
// must use. Throws RequestError::invalid, or the JSON reader's own error
// (nlohmann::json::exception, as a rule its parse_error) for text that is not
// JSON or whose top level is not an object or an array.
StartParameters start(ByteView input, std::int32_t parentPID, std::uint32_t uid);

// The only socket path a session of this user may use:
// "/private/tmp/kestrova-capture-<uid>-<session>/engine.sock", uid in decimal.
std::string engineSocketPath(std::uint32_t uid, std::string_view session);

}  // namespace kestrova::HelperRequest
