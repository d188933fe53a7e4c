#include "tests/support/IsolatedNetwork.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/UniqueFd.hpp"
#include "platform/sysext/InstalledExtension.hpp"

namespace kestrova::testing {
namespace {

bool network = false;
bool installation = false;

bool loopbackUp() {
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0)
        return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

// The folder must exist to be mounted on. Made on the machine, it stays empty there, root:root
// 0755 as the activation itself would make it.
bool systemFolderPresent() {
    const std::filesystem::path folder(SystemExtension::installedExtensionFolder);
    std::filesystem::path prefix = folder.root_path();
    for (const auto& component : folder.relative_path()) {
        prefix /= component;
        if (::mkdir(prefix.c_str(), 0755) == 0)
            ::chmod(prefix.c_str(), 0755);
    }
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool privateSystemFolder() {
    const std::string folder(SystemExtension::installedExtensionFolder);
    return ::mount("kestrova-test", folder.c_str(), "tmpfs", MS_NODEV, "mode=0755,uid=0,gid=0") ==
           0;
}

// The overlay's changes live on a tmpfs that is detached once the overlay holds it: nothing of it
// is left on the machine, not even the folder it was mounted on.
bool privateGroups() {
    char staging[] = "/tmp/kestrova-etc.XXXXXX";
    if (::mkdtemp(staging) == nullptr)
        return false;
    const std::string upper = std::string(staging) + "/upper";
    const std::string work = std::string(staging) + "/work";
    const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
    bool overlaid = false;
    bool detached = true;
    if (::mount("kestrova-test", staging, "tmpfs", MS_NODEV | MS_NOSUID, "mode=0700") == 0) {
        overlaid = ::mkdir(upper.c_str(), 0755) == 0 && ::mkdir(work.c_str(), 0700) == 0 &&
                   ::mount("kestrova-test", "/etc", "overlay", 0, options.c_str()) == 0;
        detached = ::umount2(staging, MNT_DETACH) == 0;
    }
    ::rmdir(staging);
    return overlaid && detached;
}

// The folders where every run of a user meets every other (the operation lock, the extension's
// control sockets, the engines' sockets) get a fresh tmpfs each, so that two test runs on one
// machine never take each other's lock or find each other's sockets. A folder the machine lacks
// stays absent.
bool privateRuntimeFolders() {
    struct Folder {
        const char* path;
        const char* options;
    };
    constexpr Folder folders[] = {{"/private/tmp", "mode=1777"}, {"/run/user", "mode=0755"}};
    for (const auto& folder : folders) {
        struct stat st {};
        if (::lstat(folder.path, &st) != 0)
            continue;
        if (!S_ISDIR(st.st_mode) || ::mount("kestrova-test", folder.path, "tmpfs",
                                            MS_NODEV | MS_NOSUID, folder.options) != 0)
            return false;
    }
    return true;
}

}  // namespace

bool isolateTestProcess() {
    if (::geteuid() != 0)
        return false;
    const bool folderPresent = systemFolderPresent();
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    // Nothing this process mounts reaches the machine's own mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    network = loopbackUp();
    installation =
        folderPresent && privateSystemFolder() && privateGroups() && privateRuntimeFolders();
    return network && installation;
}

bool networkIsolated() {
    return network;
}

bool installationIsolated() {
    return installation;
}

}  // namespace kestrova::testing
