#include "platform/sysext/ExtensionActivation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

#include <boost/asio/post.hpp>

#include "platform/Files.hpp"
#include "platform/Limits.hpp"
#include "platform/SystemCall.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/codesign/Requirement.hpp"
#include "platform/codesign/Signature.hpp"
#include "platform/sysext/ApprovalWatch.hpp"

namespace kestrova::SystemExtension {
namespace {

class ActivationErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "OSSystemExtensionErrorDomain"; }
    std::string message(int code) const override {
        switch (static_cast<ActivationError>(code)) {
            case ActivationError::unknown:
                return "unknown";
            case ActivationError::extensionNotFound:
                return "extension not found";
            case ActivationError::codeSignatureInvalid:
                return "code signature invalid";
            case ActivationError::requestCanceled:
                return "request canceled";
            case ActivationError::authorizationRequired:
                return "authorization required";
        }
        return "unknown error";
    }
};

// A name that stays inside its folder and can be quoted in a requirement.
bool isExtensionName(std::string_view identifier) {
    return codesign::isIdentifierText(identifier, codesign::signingIdentifierMax) &&
           identifier.find('/') == std::string_view::npos && identifier != "." &&
           identifier != "..";
}

// The requirement the extension must meet, in the one form the code-signing layer accepts.
std::optional<codesign::Requirement> requirementFor(std::string_view team,
                                                    std::string_view identifier) {
    if (!isExtensionName(identifier) || !codesign::isTeamIdentifier(team))
        return std::nullopt;
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text += team;
    text += "\" and identifier \"";
    text += identifier;
    text += '"';
    return codesign::Requirement::fromText(text);
}

// The copy stays private (0600) until it is complete, verified and given its owner, mode and
// capabilities; a file that grows while it is copied is refused rather than read without end.
bool copyAll(int from, files::ReplacementFile& to) {
    std::array<std::uint8_t, 65'536> buffer{};
    std::size_t total = 0;
    while (true) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::read(from, buffer.data(), buffer.size()); });
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        total += static_cast<std::size_t>(n);
        if (total > Limits::signedExecutableMax)
            return false;
        if (!to.write(ByteView(buffer.data(), static_cast<std::size_t>(n))))
            return false;
    }
}

}  // namespace

// From a valid signature only: a program whose own bytes were changed vouches for nothing it
// installs or launches.
std::optional<std::string> ownTeam() {
    const auto own = codesign::ownValidSigningInformation();
    if (!own || !codesign::isTeamIdentifier(own->team))
        return std::nullopt;
    return own->team;
}

const std::error_category& activationErrorCategory() {
    static const ActivationErrorCategory category;
    return category;
}

std::error_code make_error_code(ActivationError error) {
    return {static_cast<int>(error), activationErrorCategory()};
}

std::optional<std::filesystem::path> shippedExtensionPath(std::string_view identifier) {
    if (!isExtensionName(identifier))
        return std::nullopt;
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path())
        return std::nullopt;
    return self.parent_path() / std::string(identifier);
}

std::error_code installExtension(const std::filesystem::path& source, std::string_view identifier,
                                 std::string_view team,
                                 const std::function<ReplacementAction()>& replacing) {
    return installExtensionInto(std::filesystem::path(installedExtensionFolder), source, identifier,
                                team, replacing);
}

std::error_code installExtensionInto(const std::filesystem::path& folder,
                                     const std::filesystem::path& source,
                                     std::string_view identifier, std::string_view team,
                                     const std::function<ReplacementAction()>& replacing) {
    const auto requirement = requirementFor(team, identifier);
    if (!requirement)
        return ActivationError::codeSignatureInvalid;

    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return ActivationError::extensionNotFound;

    const UniqueFd root = openSystemFolder(folder, true);
    if (!root)
        return ActivationError::unknown;
    const auto group = ensureCaptureGroup();
    if (!group)
        return ActivationError::unknown;
    const std::string name(identifier);
    auto staged = files::ReplacementFile::create(root.get(), name);
    if (!staged || !copyAll(in.get(), *staged))
        return ActivationError::unknown;
    files::ReplacementFile& copy = *staged;
    // The copy is what gets verified: the shipped file may change after it was read, the copy in
    // root's folder cannot, and it is this very file that is renamed into place.
    if (!codesign::checkValidity(copy.fd(), *requirement))
        return ActivationError::codeSignatureInvalid;
    // Capabilities last: a change of owner clears them.
    if (::fchown(copy.fd(), 0, *group) != 0 || ::fchmod(copy.fd(), installedExtensionMode) != 0 ||
        !setCaptureCapabilities(copy.fd())) {
        return ActivationError::unknown;
    }
    struct stat installed {};
    const bool exists = ::fstatat(root.get(), name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) == 0;
    if (replacing && exists && replacing() != ReplacementAction::replace)
        return ActivationError::requestCanceled;
    // No descriptor open for writing remains once committed: the kernel refuses to run such a
    // file. A folder that could not be flushed still holds the new copy.
    if (!copy.commit(installedExtensionMode) && !copy.committed())
        return ActivationError::unknown;
    return {};
}

UniqueFd openApprovedExtension(std::string_view identifier, std::optional<std::string_view> team,
                               const std::filesystem::path& folder, Refusal* why) {
    const auto refuse = [why](const char* reason, int number = 0) {
        if (why != nullptr)
            *why = Refusal{reason, number};
        return UniqueFd();
    };
    if (!isExtensionName(identifier) || (team && !codesign::isTeamIdentifier(*team)))
        return refuse("no valid identifier or team");
    const auto group = captureGroupId();
    if (!group) {
        const bool missing = group.error() == boost::system::errc::no_such_file_or_directory;
        return refuse("no capture group", missing ? 0 : group.error().value());
    }
    // Every folder on the way is root's and closed to everyone else, so nobody but root can put
    // another file at the name while it is opened.
    errno = 0;
    const UniqueFd root = openSystemFolder(folder, false);
    if (!root)
        return refuse("the system folder is missing or could be changed by someone other than root",
                      errno);
    const std::string name(identifier);
    // Non-blocking so that a FIFO in its place cannot stall the check.
    UniqueFd fd(::openat(root.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return refuse("the installed copy cannot be opened by this user", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        st.st_gid != *group || (st.st_mode & 07777) != installedExtensionMode) {
        return refuse("the installed copy is not root's file for the capture group with mode 0750");
    }
    if (!hasCaptureCapabilities(fd.get()))
        return refuse("the installed copy does not carry exactly the capture capabilities");
    const auto information = codesign::validSigningInformation(fd.get());
    if (!information || information->identifier != identifier ||
        !codesign::isTeamIdentifier(information->team) || (team && information->team != *team)) {
        return refuse("the installed copy has no valid signature of the team as the extension");
    }
    return fd;
}

bool isApprovedInstallation(std::string_view identifier, std::string_view team,
                            const std::filesystem::path& folder) {
    return static_cast<bool>(openApprovedExtension(identifier, team, folder));
}

namespace {

std::error_code install(std::string_view identifier, std::string_view team,
                        const std::function<ReplacementAction()>& replacing) {
    const auto source = shippedExtensionPath(identifier);
    if (!source)
        return ActivationError::extensionNotFound;
    return installExtension(*source, identifier, team, replacing);
}

}  // namespace

std::error_code activateExtension(std::string_view identifier) {
    // The team is the activating program's own: only an extension of the same team counts.
    const auto team = ownTeam();
    if (!team)
        return ActivationError::codeSignatureInvalid;
    if (::geteuid() == 0)
        return install(identifier, *team, {});
    if (isApprovedInstallation(identifier, *team))
        return {};
    return ActivationError::authorizationRequired;
}

void submitActivationRequest(std::string identifier, boost::asio::any_io_executor queue,
                             std::shared_ptr<RequestDelegate> delegate) {
    boost::asio::post(
        queue, [identifier = std::move(identifier), queue, delegate = std::move(delegate)] {
            const auto team = ownTeam();
            if (!team) {
                delegate->didFailWithError(ActivationError::codeSignatureInvalid);
                return;
            }
            if (::geteuid() == 0) {
                const auto error = install(identifier, *team,
                                           [&] { return delegate->actionForReplacingExtension(); });
                if (error) {
                    delegate->didFailWithError(error);
                } else {
                    delegate->didFinishWithResult(RequestResult::completed);
                }
                return;
            }
            const auto approved = [identifier, team = *team] {
                return isApprovedInstallation(identifier, team);
            };
            if (approved()) {
                delegate->didFinishWithResult(RequestResult::completed);
                return;
            }
            delegate->requestNeedsUserApproval();
            ApprovalWatch::start(
                queue, std::filesystem::path(installedExtensionFolder), approved,
                [delegate] { delegate->didFinishWithResult(RequestResult::completed); });
        });
}

}  // namespace kestrova::SystemExtension
