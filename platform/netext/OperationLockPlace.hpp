#pragma once

#include <sys/types.h>

#include <filesystem>

namespace kestrova {

// Where the operation lock of a user lies, for the helper that takes it and for whoever explains
// who holds it.
//
// The folder that holds "kestrova-capture-control-<uid>/": the user's private runtime folder
// /run/user/<uid> when the system gives one (owned by the user, mode 0700, in folders only root
// can change), since no other user can make or take anything there; otherwise /private/tmp, where
// another user who made the folder first would block every run. Chosen from the user id alone,
// never from the environment, so that every run of one user takes the same lock. `runtimeRoot`
// stands in for /run/user in tests.
std::filesystem::path operationLockBase(uid_t uid,
                                        const std::filesystem::path& runtimeRoot = "/run/user");

// "<base>/kestrova-capture-control-<uid>/operation.lock".
std::filesystem::path operationLockFile(const std::filesystem::path& base, uid_t uid);

}  // namespace kestrova
