#include "ipc/CodeSigning.hpp"

#include "platform/codesign/Requirement.hpp"

namespace kestrova::CodeSigning {
namespace {

class FailureCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "CaptureLifecycle.CodeSigning"; }
    std::string message(int) const override { return "code signature check failed"; }
};

// The one code of the category; not 0, so that it tests true as every failure should.
constexpr int failed = 1;

codesign::GuestCode guestFor(std::int32_t pid) {
    auto code = codesign::GuestCode::forProcess(pid);
    if (!code)
        throw Failure{};
    return std::move(*code);
}

}  // namespace

const std::error_category& failureCategory() {
    static const FailureCategory category;
    return category;
}

Failure::Failure() : std::system_error(failed, failureCategory()) {}

std::string requirementText(std::string_view team, std::string_view identifier) {
    std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"";
    text += team;
    text += "\" and identifier \"";
    text += identifier;
    text += '"';
    return text;
}

std::string ownSigningIdentity(std::string_view expectedIdentifier) {
    auto own = codesign::ownValidSigningInformation();
    if (!own || !codesign::isTeamIdentifier(own->team) || own->identifier != expectedIdentifier) {
        throw Failure{};
    }
    return own->team;
}

void checkPeer(std::int32_t pid, std::string_view team, std::string_view identifier) {
    const Guest guest(pid);
    guest.checkValidity(team, identifier);
    guest.checkUntampered();
}

Guest::Guest(std::int32_t pid) : code_(guestFor(pid)) {}

std::string Guest::signingIdentifier() const {
    auto information = code_.signingInformation();
    if (!information)
        throw Failure{};
    return information->identifier;
}

void Guest::checkValidity(std::string_view team, std::string_view identifier) const {
    // The text is parsed back rather than the parts used directly, so a team or identifier that
    // would change the requirement's meaning fails instead of being matched.
    auto requirement = codesign::Requirement::fromText(requirementText(team, identifier));
    if (!requirement || !code_.checkValidity(*requirement))
        throw Failure{};
}

std::optional<std::string> Guest::foreignCode() const {
    return code_.foreignCode();
}

void Guest::checkUntampered() const {
    if (foreignCode())
        throw Failure{};
}

}  // namespace kestrova::CodeSigning
