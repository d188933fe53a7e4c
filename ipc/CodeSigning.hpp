#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/codesign/Guest.hpp"

// The two procedures on which every check of a peer's identity rests. The team identifier is
// always the one in the running program's own signature, so programs accept each other only when
// one team signed them all; it is configured nowhere.
namespace kestrova::CodeSigning {

// The category of every failure of these procedures. Its one code says no more than that a check
// failed, deliberately: the callers turn it into the error of their own interface.
const std::error_category& failureCategory();

// Every failure of these procedures, as a std::system_error of failureCategory().
class Failure : public std::system_error {
  public:
    Failure();
};

// The requirement a peer of team `team` with signing identifier `identifier` must meet.
std::string requirementText(std::string_view team, std::string_view identifier);

// The team identifier of the running program's own signature, which must be valid under the
// signing anchor (a byte of the program changed after signing fails it) and name exactly 10
// characters A-Z or 0-9, when its own signing identifier is `expectedIdentifier`. Throws Failure.
std::string ownSigningIdentity(std::string_view expectedIdentifier);

// A running process whose code is validly signed by `team` under `identifier`, with no code in
// it that did not come from that file as far as its record shows (Guest::checkUntampered).
// Throws Failure.
void checkPeer(std::int32_t pid, std::string_view team, std::string_view identifier);

// One running process, pinned from the moment it is looked up, so that its identifier can be
// read and then checked without a recycled process id slipping in between.
class Guest {
  public:
    // Throws Failure when no process has this id or its executable cannot be opened.
    explicit Guest(std::int32_t pid);

    // The signing identifier the process's signature names, NOT yet validated. Throws Failure.
    std::string signingIdentifier() const;
    // The peer signature check with the requirement built from `team` and `identifier` and
    // parsed back, then strict validation. Throws Failure.
    void checkValidity(std::string_view team, std::string_view identifier) const;

    // What shows of code brought into the process from outside its signed file: a tracer, or a
    // dynamic-loader variable in the environment it started with; none when nothing shows. A
    // signature vouches for a file, not for what else runs in the process.
    std::optional<std::string> foreignCode() const;
    // Throws Failure when foreignCode() names anything.
    void checkUntampered() const;

  private:
    codesign::GuestCode code_;
};

}  // namespace kestrova::CodeSigning
