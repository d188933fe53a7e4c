#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

// Activation of the capture extension: the platform's system-extension requests. An extension
// ships beside the program that activates it, as a file named by its signing identifier;
// activating it verifies its code signature and installs a copy into the state root, the copy
// that connections launch. There is no step that asks the user.
namespace kestrova::SystemExtension {

// The platform's values (OSSystemExtensionErrorDomain, OSSystemExtensionRequest.Result,
// OSSystemExtensionRequest.ReplacementAction).
enum class ActivationError {
    unknown = 1,               // the copy could not be installed
    extensionNotFound = 4,     // nothing readable ships under that name
    codeSignatureInvalid = 8,  // the extension, or the activating program, is not validly signed
    requestCanceled = 11,      // the delegate declined to replace the installed extension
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
// under the signing anchor, by team `team` with that signing identifier: the bytes are copied into
// a temporary file in the state root, those very bytes are verified, and the file (mode 0700) is
// renamed over any installed copy. `replacing`, when given, is asked before an installed copy is
// replaced. Returns no error on success.
std::error_code installExtension(const std::filesystem::path& source, std::string_view identifier,
                                 std::string_view team,
                                 const std::function<ReplacementAction()>& replacing = {});

// The activation as a whole: the extension shipped beside this program, signed by this
// program's own team (from its own signature), installed with installExtension, replacing always.
std::error_code activateExtension(std::string_view identifier);

// The delegate of one request. Every callback arrives on the request's queue.
class RequestDelegate {
  public:
    virtual ~RequestDelegate() = default;
    // Asked when an installed copy would be replaced.
    virtual ReplacementAction actionForReplacingExtension() = 0;
    // Never called here (there is no approval step); part of the platform's shape.
    virtual void requestNeedsUserApproval() = 0;
    virtual void didFinishWithResult(RequestResult result) = 0;
    virtual void didFailWithError(std::error_code error) = 0;
};

// Submits an activation request for `identifier`: the work runs later on `queue` (never inline)
// and ends in exactly one of didFinishWithResult(completed) and didFailWithError, after at most one
// actionForReplacingExtension.
void submitActivationRequest(std::string identifier, boost::asio::any_io_executor queue,
                             std::shared_ptr<RequestDelegate> delegate);

}  // namespace kestrova::SystemExtension

template <>
struct std::is_error_code_enum<kestrova::SystemExtension::ActivationError> : std::true_type {};
