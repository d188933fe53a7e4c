#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/UniqueFd.hpp"
#include "platform/codesign/Requirement.hpp"

// The code-signing operations the system relies on, over the signatures of Signature.hpp.
namespace kestrova::codesign {

// What a signature names, read without validating it.
struct SigningInformation {
    std::string team;
    std::string identifier;
};

// The signing information of the running program, from the signature of /proc/self/exe;
// nullopt when it carries none.
std::optional<SigningInformation> ownSigningInformation();

// The same, only when that signature is valid (validSigningInformation of /proc/self/exe): a
// program whose own bytes were changed after signing names no team.
std::optional<SigningInformation> ownValidSigningInformation();

// A variable by which the dynamic loader is told to load other code into a program or to look
// for its libraries elsewhere (LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH, every other LD_ name, and
// GLIBC_TUNABLES); `name` is the part of an environment entry before its "=".
bool isLoaderVariable(std::string_view name);

// Removes every such variable from this process's own environment, so that nothing it starts
// inherits them.
void dropLoaderVariables();

// Strict validation of an open executable: the digest matches its content, its team certificate
// verifies under the signing anchor, its signature under the team key, and team and identifier
// are the requirement's.
bool checkValidity(int fd, const Requirement& requirement);

// The team and identifier of an open executable that validates under the signing anchor.
std::optional<SigningInformation> validSigningInformation(int fd);

// A running process, pinned by a pidfd, and the executable file it runs, opened through
// /proc/PID/exe when the process was looked up. Everything is read from that open file, never
// from a path looked up again; and each answer counts only when the pidfd still names a live
// process afterwards, so a process id recycled meanwhile is never taken for the one asked about.
class GuestCode {
  public:
    // nullopt when no process has this id, it has ended, or its executable cannot be opened.
    static std::optional<GuestCode> forProcess(std::int32_t pid);

    std::int32_t pid() const { return pid_; }
    // What the executable's signature names, not validated; nullopt when it is unsigned or the
    // process has ended.
    std::optional<SigningInformation> signingInformation() const;
    // checkValidity of the executable, and the process still running afterwards.
    bool checkValidity(const Requirement& requirement) const;

    // What the process's own record shows of code that did not come from its executable: a
    // tracer attached to it (/proc/PID/status), or a loader variable in the environment it was
    // started with (/proc/PID/environ). None when neither shows and the process still runs
    // afterwards; otherwise a short text saying what was found, also when the record cannot be
    // read (a process whose record is closed to this one cannot be vouched for). Names only,
    // never a value.
    std::optional<std::string> foreignCode() const;

  private:
    GuestCode(std::int32_t pid, UniqueFd pidfd, UniqueFd folder, UniqueFd executable)
        : pid_(pid),
          pidfd_(std::move(pidfd)),
          folder_(std::move(folder)),
          executable_(std::move(executable)) {}
    bool alive() const;

    std::int32_t pid_;
    UniqueFd pidfd_;
    UniqueFd folder_;  // /proc/PID: every read through it fails once the process is reaped
    UniqueFd executable_;
};

}  // namespace kestrova::codesign
