#include "helper/Identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "helper/ParentProcess.hpp"
#include "ipc/CodeSigning.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "platform/netext/Diagnosis.hpp"

namespace kestrova::Identity {
namespace {

[[noreturn]] void refuseCaller(std::string step, std::int32_t pid, std::string detail) {
    if (diagnosis::enabled()) {
        std::error_code unreadable;
        const auto executable =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", unreadable);
        diagnosis::note({std::move(step), std::string(errorName(RequestError::unauthorized)), 0,
                         executable.string(), std::move(detail)});
    }
    throw RequestError::unauthorized;
}

std::string ownTeam() {
    try {
        return CodeSigning::ownSigningIdentity(CaptureIdentity::helper);
    } catch (const CodeSigning::Failure&) {
        refuseCaller("check the helper's own code signature", ::getpid(),
                     "not signed as " + std::string(CaptureIdentity::helper));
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

[[noreturn]] void refuse(const std::string& path, int number, std::string detail) {
    diagnosis::note({"check the engine's socket", std::string(errorName(RequestError::invalid)),
                     number, path, std::move(detail)});
    throw RequestError::invalid;
}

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
        refuseCaller("find the parent", parent, "parent process id " + std::to_string(parent));
    const std::string team = sources.ownTeam();
    sources.verify(parent, team, operation);

    std::optional<std::int32_t> grandparent;
    if (operation == HelperOperation::start) {
        const std::int32_t engineParent = sources.parentOf(parent);
        if (engineParent < 2) {
            refuseCaller("find the engine's parent", parent,
                         "parent process id " + std::to_string(engineParent));
        }
        // The desktop app runs the engine: the identifiers permitted for prepare are its own.
        sources.verify(engineParent, team, HelperOperation::prepare);
        // A desktop app that ended during its check has left the engine to an adopter.
        if (sources.parentOf(parent) != engineParent)
            refuseCaller("find the engine's parent", parent, "it changed during the checks");
        grandparent = engineParent;
    }
    // A parent that ended during the checks left the helper to an adopter: its id differs.
    if (sources.parentPID() != parent)
        refuseCaller("find the parent", parent, "it changed during the checks");
    return Caller{parent, grandparent};
}

void verify(std::int32_t pid, std::string_view team, HelperOperation operation) {
    const std::string step = "check the code signature of process " + std::to_string(pid);
    try {
        // One pinned process throughout: the identifier read here and the validity checked
        // below belong to the same process even if its id is reused in between.
        const CodeSigning::Guest guest(pid);
        const std::string identifier = guest.signingIdentifier();
        try {
            HelperRequest::validateParent(identifier, operation);
        } catch (RequestError) {
            refuseCaller(step, pid,
                         "signed as " + identifier + ", which may not ask for " +
                             std::string(text(operation)));
        }
        guest.checkValidity(team, identifier);
        // A valid file says nothing of code injected into the process that runs it.
        if (const auto foreign = guest.foreignCode())
            refuseCaller(step, pid, "signed as " + identifier + ", but " + *foreign);
    } catch (const CodeSigning::Failure&) {
        refuseCaller(step, pid, "no valid code signature of team " + std::string(team));
    }
}

void validateSocket(const StartParameters& parameters) {
    const std::string& socket = parameters.socket;
    // The system calls take C strings: an embedded NUL would make them check a shorter path.
    if (socket.find('\0') != std::string::npos)
        refuse({}, 0, "a NUL byte in the path");
    const std::string directory = directoryOf(socket);

    struct stat directoryStatus {};
    struct stat socketStatus {};
    if (::lstat(directory.c_str(), &directoryStatus) != 0)
        refuse(directory, errno, {});
    if (::lstat(socket.c_str(), &socketStatus) != 0)
        refuse(socket, errno, {});
    const auto shape = [](const struct stat& status) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return std::string(S_ISDIR(status.st_mode)    ? "a folder"
                           : S_ISSOCK(status.st_mode) ? "a socket"
                           : S_ISLNK(status.st_mode)  ? "a symbolic link"
                                                      : "another kind of file") +
               ", mode " + mode + ", owner " + std::to_string(status.st_uid);
    };
    if (!S_ISDIR(directoryStatus.st_mode) || (directoryStatus.st_mode & permissionBits) != 0700)
        refuse(directory, 0, shape(directoryStatus) + "; a folder with mode 0700 is needed");
    if (!S_ISSOCK(socketStatus.st_mode) || (socketStatus.st_mode & permissionBits) != 0600)
        refuse(socket, 0, shape(socketStatus) + "; a socket with mode 0600 is needed");
    const uid_t user = ::getuid();
    if (directoryStatus.st_uid != user)
        refuse(directory, 0, shape(directoryStatus) + "; not this user's");
    if (socketStatus.st_uid != user)
        refuse(socket, 0, shape(socketStatus) + "; not this user's");
}

}  // namespace kestrova::Identity
