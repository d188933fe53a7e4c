#include "helper/Identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "helper/ParentProcess.hpp"
#include "lifecycle/CaptureIdentity.hpp"
#include "lifecycle/CodeSigning.hpp"
#include "lifecycle/Errors.hpp"
#include "lifecycle/HelperRequest.hpp"

namespace kestrova::Identity {
namespace {

std::string ownTeam() {
    try {
        return CodeSigning::ownSigningIdentity(CaptureIdentity::helper);
    } catch (const CodeSigning::Failure&) {
        throw RequestError::unauthorized;
    }
}

// The path with its last component removed, as a file URL removes it: trailing slashes end no
// component, a path without a slash lies in the current directory, and the root stays the root.
std::string directoryOf(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    path = path.substr(0, slash);
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path.empty() ? "/" : std::string(path);
}

constexpr mode_t permissionBits = 0777;

}  // namespace

Sources systemSources() {
    return Sources{
        .parentPID = [] { return static_cast<std::int32_t>(::getppid()); },
        .parentOf = [](std::int32_t pid) { return kestrova_parent_pid(pid); },
        .ownTeam = ownTeam,
        .verify = [](std::int32_t pid, std::string_view team,
                     HelperOperation operation) { verify(pid, team, operation); },
    };
}

Caller authenticateParent(HelperOperation operation) {
    return authenticateParent(operation, systemSources());
}

Caller authenticateParent(HelperOperation operation, const Sources& sources) {
    const std::int32_t parent = sources.parentPID();
    if (parent < 2)
        throw RequestError::unauthorized;
    const std::string team = sources.ownTeam();
    sources.verify(parent, team, operation);

    std::optional<std::int32_t> grandparent;
    if (operation == HelperOperation::start) {
        const std::int32_t engineParent = sources.parentOf(parent);
        if (engineParent < 2)
            throw RequestError::unauthorized;
        // The desktop app runs the engine: the identifiers permitted for prepare are its own.
        sources.verify(engineParent, team, HelperOperation::prepare);
        // A desktop app that ended during its check has left the engine to an adopter.
        if (sources.parentOf(parent) != engineParent)
            throw RequestError::unauthorized;
        grandparent = engineParent;
    }
    // A parent that ended during the checks left the helper to an adopter: its id differs.
    if (sources.parentPID() != parent)
        throw RequestError::unauthorized;
    return Caller{parent, grandparent};
}

void verify(std::int32_t pid, std::string_view team, HelperOperation operation) {
    try {
        // One pinned process throughout: the identifier read here and the validity checked
        // below belong to the same process even if its id is reused in between.
        const CodeSigning::Guest guest(pid);
        const std::string identifier = guest.signingIdentifier();
        HelperRequest::validateParent(identifier, operation);
        guest.checkValidity(team, identifier);
    } catch (const CodeSigning::Failure&) {
        throw RequestError::unauthorized;
    }
}

void validateSocket(const StartParameters& parameters) {
    const std::string& socket = parameters.socket;
    // The system calls take C strings: an embedded NUL would make them check a shorter path.
    if (socket.find('\0') != std::string::npos)
        throw RequestError::invalid;
    const std::string directory = directoryOf(socket);

    struct stat directoryStatus {};
    struct stat socketStatus {};
    if (::lstat(directory.c_str(), &directoryStatus) != 0 ||
        ::lstat(socket.c_str(), &socketStatus) != 0) {
        throw RequestError::invalid;
    }
    if (!S_ISDIR(directoryStatus.st_mode) || (directoryStatus.st_mode & permissionBits) != 0700)
        throw RequestError::invalid;
    if (!S_ISSOCK(socketStatus.st_mode) || (socketStatus.st_mode & permissionBits) != 0600)
        throw RequestError::invalid;
    const uid_t user = ::getuid();
    if (directoryStatus.st_uid != user || socketStatus.st_uid != user)
        throw RequestError::invalid;
}

}  // namespace kestrova::Identity
