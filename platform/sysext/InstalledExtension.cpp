#include "platform/sysext/InstalledExtension.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Spawn.hpp"
#include "platform/SystemCall.hpp"
#include "platform/extension/Privileges.hpp"

namespace kestrova::SystemExtension {
namespace {

struct CapFree {
    void operator()(cap_t caps) const { cap_free(caps); }
};
using Caps = std::unique_ptr<std::remove_pointer_t<cap_t>, CapFree>;

// A folder that only root can change: what lies in it stays as root left it.
bool isRootsOwn(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd openFolderAt(int parent, const char* name) {
    return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool setRootFolder(int fd) {
    return ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, installedFolderMode) == 0;
}

Caps captureSet() {
    Caps caps(cap_init());
    if (!caps)
        return caps;
    std::vector<cap_value_t> values(captureCapabilities.begin(), captureCapabilities.end());
    const int count = static_cast<int>(values.size());
    if (cap_set_flag(caps.get(), CAP_PERMITTED, count, values.data(), CAP_SET) != 0 ||
        cap_set_flag(caps.get(), CAP_EFFECTIVE, count, values.data(), CAP_SET) != 0) {
        caps.reset();
    }
    return caps;
}

}  // namespace

std::filesystem::path installedExtensionPath(std::string_view identifier,
                                             const std::filesystem::path& folder) {
    return folder / std::string(identifier);
}

UniqueFd openSystemFolder(const std::filesystem::path& folder, bool create) {
    if (!folder.is_absolute() || folder.lexically_normal() != folder)
        return {};
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current || !isRootsOwn(current.get()))
        return {};
    for (const auto& component : folder.relative_path()) {
        const std::string name = component.string();
        if (name.empty() || name == "." || name == "..")
            return {};
        UniqueFd next = openFolderAt(current.get(), name.c_str());
        if (!next && errno == ENOENT && create) {
            // Made private first and opened again: whatever stands at the name afterwards is
            // checked like any existing component.
            if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                return {};
            next = openFolderAt(current.get(), name.c_str());
            if (next && !setRootFolder(next.get()))
                return {};
        }
        if (!next || !isRootsOwn(next.get()))
            return {};
        current = std::move(next);
    }
    if (create && !setRootFolder(current.get()))
        return {};
    return current;
}

boost::system::result<gid_t> captureGroupId() {
    const std::string name(captureGroup);
    std::vector<char> buffer(1024);
    while (true) {
        group entry{};
        group* found = nullptr;
        const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (found != nullptr)
            return found->gr_gid;
        // getgrnam_r(3) may report a name it does not find with any of these codes, or with none.
        const bool notFound =
            error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM;
        return boost::system::error_code(notFound ? ENOENT : error,
                                         boost::system::generic_category());
    }
}

boost::system::result<gid_t> ensureCaptureGroup() {
    // Only a missing group is made: a database that cannot be read is no reason to add one.
    const auto existing = captureGroupId();
    if (existing || existing.error() != boost::system::errc::no_such_file_or_directory)
        return existing;
    // Fixed arguments and a fixed environment: nothing of the caller's reaches the tool.
    SpawnRequest request;
    request.program = "/usr/sbin/groupadd";
    request.arguments = {"--system", std::string(captureGroup)};
    request.environment =
        std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    request.input = SpawnRequest::Stream::null();
    request.output = SpawnRequest::Stream::null();
    request.error = SpawnRequest::Stream::null();
    try {
        const pid_t pid = spawnProcess(request);
        int status = 0;
        retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); });
    } catch (const std::system_error& error) {
        return boost::system::error_code(error.code());
    }
    // Whatever the tool reported: a group that another run made meanwhile is as good.
    return captureGroupId();
}

bool hasCaptureCapabilities(int fd) {
    const Caps held(cap_get_fd(fd));
    const Caps wanted = captureSet();
    return held && wanted && cap_compare(held.get(), wanted.get()) == 0;
}

bool setCaptureCapabilities(int fd) {
    const Caps wanted = captureSet();
    return wanted && cap_set_fd(fd, wanted.get()) == 0;
}

}  // namespace kestrova::SystemExtension
