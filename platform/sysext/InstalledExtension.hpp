#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/system/result.hpp>

#include "platform/UniqueFd.hpp"

// Where an activated extension lives: a folder of root's, outside every user's reach, so that
// what was verified cannot be swapped afterwards. The installed file belongs to root and the
// capture group and carries the capture capabilities (platform/extension/Privileges.hpp): only
// root and the group's members may run it, and whoever runs it captures.
namespace kestrova::SystemExtension {

inline constexpr std::string_view installedExtensionFolder = "/usr/local/libexec/kestrova-capture";
inline constexpr mode_t installedFolderMode = 0755;
// The group whose members may run the installed extension: the administrator's approval.
inline constexpr std::string_view captureGroup = "kestrova-capture";
inline constexpr mode_t installedExtensionMode = 0750;

// The installed copy of the extension `identifier` (a plain file name) in `folder`.
std::filesystem::path installedExtensionPath(
    std::string_view identifier,
    const std::filesystem::path& folder = std::filesystem::path(installedExtensionFolder));

// The folder, opened through its components one at a time without following a symbolic link:
// each existing one must be a directory of root's that neither its group nor others may write.
// With `create`, missing components are made root:root 0755 and the folder itself is set to
// root:root 0755. Invalid when a component is refused, missing (without `create`) or cannot be
// made.
UniqueFd openSystemFolder(const std::filesystem::path& folder, bool create);

// The capture group's id. Fails with no_such_file_or_directory when the group does not exist, and
// with the error of reading the group database when that fails.
boost::system::result<gid_t> captureGroupId();
// The same, creating the group (a system group) when it is missing. Fails with the error of
// starting the tool that makes it, or with no_such_file_or_directory when there is still none.
boost::system::result<gid_t> ensureCaptureGroup();

// Whether the open file carries exactly the capture capabilities, permitted and effective, and
// nothing inheritable.
bool hasCaptureCapabilities(int fd);
// Gives the open file exactly those. False when it cannot (only root may).
bool setCaptureCapabilities(int fd);

}  // namespace kestrova::SystemExtension
