#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/StartParameters.hpp"
#include "lifecycle/HelperOperation.hpp"

// Who may drive the helper: its parent must be a program of the helper's own signing team with
// an identifier permitted for the operation, and for start the parent's parent must in turn be
// the desktop app. The team is read from the helper's own signature on every call, never
// configured, and nothing is remembered between calls.
namespace kestrova::Identity {

struct Caller {
    std::int32_t parentPID = 0;
    // Present only for start: the desktop app that runs the engine.
    std::optional<std::int32_t> grandparentPID;

    friend bool operator==(const Caller&, const Caller&) = default;
};

// Authenticates the helper's parent for `operation` (and, for start, the parent's parent as
// the desktop app). The parent ids are read again after the signatures have been checked, so a
// parent that is replaced while the checks run is refused. Throws RequestError::unauthorized.
Caller authenticateParent(HelperOperation operation);

// Throws RequestError::unauthorized unless `pid` runs code validly signed by `team` under an
// identifier that HelperRequest::validateParent permits for `operation`, and shows no code that
// came from elsewhere (a tracer, a dynamic-loader variable in its environment). The identifier is
// the one the process's own signature names, then validated with everything else.
void verify(std::int32_t pid, std::string_view team, HelperOperation operation);

// Throws RequestError::invalid unless the socket path of `parameters` is a socket with
// permission bits exactly 0600 in a directory with permission bits exactly 0700, both owned by
// the helper's real user and neither of them a symbolic link. The directory is the path without
// its last component; trailing slashes do not count as a component, so "/a/b/engine.sock/"
// names the directory "/a/b", and its socket check fails because no socket is a directory.
void validateSocket(const StartParameters& parameters);

// What authenticateParent reads from the system. A test replaces them to change a parent at a
// chosen moment between the checks, which real processes cannot be made to do.
struct Sources {
    std::function<std::int32_t()> parentPID;             // the helper's parent
    std::function<std::int32_t(std::int32_t)> parentOf;  // kestrova_parent_pid
    std::function<std::string()> ownTeam;                // throws RequestError::unauthorized
    std::function<void(std::int32_t, std::string_view, HelperOperation)> verify;
};

// getppid, kestrova_parent_pid, the own signing identity as the helper, and verify.
Sources systemSources();

Caller authenticateParent(HelperOperation operation, const Sources& sources);

}  // namespace kestrova::Identity
