#include "platform/netext/OperationLockPlace.hpp"

#include <sys/stat.h>

#include <string>

namespace kestrova {
namespace {

constexpr const char* sharedBase = "/private/tmp";

// A folder on the way to the runtime folder: root's, and writable by others only with the sticky
// bit, which keeps each entry to its owner, so no other user can put a folder in its place.
bool isRootsFolder(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

}  // namespace

std::filesystem::path operationLockBase(uid_t uid, const std::filesystem::path& runtimeRoot) {
    const std::filesystem::path runtime = runtimeRoot / std::to_string(uid);
    struct stat st {};
    bool privateRuntime = ::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                          st.st_uid == uid && (st.st_mode & 07777) == 0700;
    // Every folder above it must be root's alone, or another user could put one of their own
    // in its place.
    for (auto folder = runtimeRoot; privateRuntime; folder = folder.parent_path()) {
        privateRuntime = isRootsFolder(folder);
        if (folder == folder.root_path())
            break;
    }
    return privateRuntime ? runtime : std::filesystem::path(sharedBase);
}

std::filesystem::path operationLockFile(const std::filesystem::path& base, uid_t uid) {
    return base / ("kestrova-capture-control-" + std::to_string(uid)) / "operation.lock";
}

}  // namespace kestrova
