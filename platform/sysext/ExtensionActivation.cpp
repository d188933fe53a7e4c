#include "platform/sysext/ExtensionActivation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>

#include <boost/asio/post.hpp>

#include "lifecycle/Limits.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/codesign/Requirement.hpp"
#include "platform/codesign/Signature.hpp"
#include "platform/netext/PreferencesError.hpp"
#include "platform/netext/StateRoot.hpp"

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
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text += team;
    text += "\" and identifier \"";
    text += identifier;
    text += '"';
    return codesign::Requirement::fromText(text);
}

bool copyAll(int from, netext::AtomicFile& to) {
    std::array<std::uint8_t, 65'536> buffer{};
    std::size_t total = 0;
    while (true) {
        ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        total += static_cast<std::size_t>(n);
        // A file that grows while it is copied is refused rather than read without end.
        if (total > Limits::signedExecutableMax)
            return false;
        to.write(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace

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
    if (!isExtensionName(identifier) || !codesign::isTeamIdentifier(team)) {
        return ActivationError::codeSignatureInvalid;
    }
    const auto requirement = requirementFor(team, identifier);
    if (!requirement)
        return ActivationError::codeSignatureInvalid;

    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return ActivationError::extensionNotFound;
    }
    try {
        const auto root = netext::StateFolder::openRoot();
        const std::string name(identifier);
        netext::AtomicFile copy(root, name, 0700);
        if (!copyAll(in.get(), copy))
            return ActivationError::unknown;
        // The copy is what gets verified: the shipped file may change after it was read, the
        // copy in the private folder cannot.
        if (!codesign::checkValidity(copy.fd(), *requirement)) {
            return ActivationError::codeSignatureInvalid;
        }
        struct stat installed {};
        const bool exists =
            ::fstatat(root.fd(), name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) == 0;
        if (replacing && exists && replacing() != ReplacementAction::replace) {
            return ActivationError::requestCanceled;
        }
        copy.commit();
    } catch (const PreferencesError&) {
        return ActivationError::unknown;
    }
    return {};
}

namespace {

std::error_code activate(std::string_view identifier,
                         const std::function<ReplacementAction()>& replacing) {
    // The team is the activating program's own: only an extension of the same team is installed.
    const auto own = codesign::ownSigningInformation();
    if (!own || !codesign::isTeamIdentifier(own->team)) {
        return ActivationError::codeSignatureInvalid;
    }
    const auto source = shippedExtensionPath(identifier);
    if (!source)
        return ActivationError::extensionNotFound;
    return installExtension(*source, identifier, own->team, replacing);
}

}  // namespace

std::error_code activateExtension(std::string_view identifier) {
    return activate(identifier, {});
}

void submitActivationRequest(std::string identifier, boost::asio::any_io_executor queue,
                             std::shared_ptr<RequestDelegate> delegate) {
    boost::asio::post(queue, [identifier = std::move(identifier), delegate = std::move(delegate)] {
        const auto error =
            activate(identifier, [&] { return delegate->actionForReplacingExtension(); });
        if (error) {
            delegate->didFailWithError(error);
        } else {
            delegate->didFinishWithResult(RequestResult::completed);
        }
    });
}

}  // namespace kestrova::SystemExtension
