#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "platform/sysext/InstalledExtension.hpp"

// Activation of the capture extension: the platform's system-extension requests. An extension
// ships beside the program that activates it, as a file named by its signing identifier.
//
// Run as root, activating verifies the shipped extension's code signature and installs those very
// bytes into the system folder (InstalledExtension.hpp) for the capture group, with the capture
// capabilities: that is the administrator's approval. Run as anyone else, activating installs
// nothing: it succeeds when the installed copy is one an administrator approved (right signature,
// owner, group, mode and capabilities) and readable by this user, and otherwise needs approval,
// which arrives when an administrator installs such a copy.
namespace kestrova::SystemExtension {

// The platform's values (OSSystemExtensionErrorDomain, OSSystemExtensionRequest.Result,
// OSSystemExtensionRequest.ReplacementAction).
enum class ActivationError {
    unknown = 1,                 // the copy could not be installed
    extensionNotFound = 4,       // nothing readable ships under that name
    codeSignatureInvalid = 8,    // the extension, or the activating program, is not validly signed
    requestCanceled = 11,        // the delegate declined to replace the installed extension
    authorizationRequired = 13,  // not root, and no approved copy is installed
};
enum class RequestResult { completed = 0, willCompleteAfterReboot = 1 };
enum class ReplacementAction { cancel = 0, replace = 1 };

const std::error_category& activationErrorCategory();
std::error_code make_error_code(ActivationError error);

// The extension shipped for `identifier`: the file of that name in the folder of the running
// executable (/proc/self/exe). None when the identifier is no plain file name or the executable's
// folder cannot be found.
std::optional<std::filesystem::path> shippedExtensionPath(std::string_view identifier);

// Installs the executable at `source` as the extension `identifier` when it is validly signed,
// under the signing anchor, by team `team` with that signing identifier. Needs root. The bytes are
// copied into a temporary file in the system folder (made when missing), those very bytes are
// verified, the file is given to root and the capture group (made when missing), mode 0750 and the
// capture capabilities, and it is renamed over any installed copy. `replacing`, when given, is
// asked before an installed copy is replaced. Returns no error on success.
std::error_code installExtension(const std::filesystem::path& source, std::string_view identifier,
                                 std::string_view team,
                                 const std::function<ReplacementAction()>& replacing = {});
// The same into another folder, which must pass the same checks; for tests, which need folders of
// odd shapes. The deliverables install only into installedExtensionFolder.
std::error_code installExtensionInto(const std::filesystem::path& folder,
                                     const std::filesystem::path& source,
                                     std::string_view identifier, std::string_view team,
                                     const std::function<ReplacementAction()>& replacing = {});

// Whether the installed copy of `identifier` in `folder` is one an administrator approved: the
// folder passes openSystemFolder, and the file, readable by this process, is a regular file of
// root and the capture group with mode 0750, exactly the capture capabilities, and a valid code
// signature of team `team` with that identifier. Reads the file; changes nothing.
bool isApprovedInstallation(
    std::string_view identifier, std::string_view team,
    const std::filesystem::path& folder = std::filesystem::path(installedExtensionFolder));

// The installed copy of `identifier` in `folder`, opened for running it: the descriptor of a file
// that passes isApprovedInstallation's tests, read through it, so that the file that is executed
// from it (execveat) is the one that was checked, whatever is put at its path afterwards. The
// signature must be of team `team` when one is given; otherwise of any team the anchor certifies
// (a launcher that carries no signature of its own has no team to ask for). Invalid when any test
// fails; `why`, when given, then says which, with the errno of a call that failed (or 0).
struct Refusal {
    std::string reason;
    int number = 0;
};
UniqueFd openApprovedExtension(
    std::string_view identifier, std::optional<std::string_view> team,
    const std::filesystem::path& folder = std::filesystem::path(installedExtensionFolder),
    Refusal* why = nullptr);

// The team of this program's own valid signature, when it has one.
std::optional<std::string> ownTeam();

// The activation as a whole, signed by this program's own team (from its own signature): as root,
// the extension shipped beside this program installed with installExtension, replacing always;
// otherwise no error for an approved installation and authorizationRequired for any other.
std::error_code activateExtension(std::string_view identifier);

// The delegate of one request. Every callback arrives on the request's queue.
class RequestDelegate {
  public:
    virtual ~RequestDelegate() = default;
    // Asked when an installed copy would be replaced.
    virtual ReplacementAction actionForReplacingExtension() = 0;
    // The request waits for an administrator's approval: a root activation of an approved copy.
    virtual void requestNeedsUserApproval() = 0;
    virtual void didFinishWithResult(RequestResult result) = 0;
    virtual void didFailWithError(std::error_code error) = 0;
};

// Submits an activation request for `identifier`: the work runs later on `queue` (never inline).
// As root it ends in exactly one of didFinishWithResult(completed) and didFailWithError, after at
// most one actionForReplacingExtension. Otherwise an approved installation gives
// didFinishWithResult(completed) at once; without one, requestNeedsUserApproval comes first and
// the request stays pending, watching the system folder, until an approved copy appears there
// (didFinishWithResult(completed)); it is never withdrawn, so the delegate's own time-out ends the
// wait. A program signed by no team gets didFailWithError(codeSignatureInvalid).
void submitActivationRequest(std::string identifier, boost::asio::any_io_executor queue,
                             std::shared_ptr<RequestDelegate> delegate);

}  // namespace kestrova::SystemExtension

template <>
struct std::is_error_code_enum<kestrova::SystemExtension::ActivationError> : std::true_type {};
