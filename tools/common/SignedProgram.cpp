#include "tools/common/SignedProgram.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "ipc/CodeSigning.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/codesign/Requirement.hpp"

namespace kestrova::tools {

std::optional<SignedProgram> SignedProgram::open(const std::filesystem::path& path,
                                                 std::string_view identifier) {
    const auto own = codesign::ownSigningInformation();
    if (!own || !codesign::isTeamIdentifier(own->team))
        return std::nullopt;
    const auto requirement =
        codesign::Requirement::fromText(CodeSigning::requirementText(own->team, identifier));
    if (!requirement)
        return std::nullopt;
    // Not following a final symbolic link would refuse the usual installed layouts for nothing:
    // what counts is the file the descriptor ends up naming, which is what is checked and run.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    if (!codesign::checkValidity(fd.get(), *requirement))
        return std::nullopt;
    return SignedProgram(path, std::move(fd));
}

pid_t spawnSigned(const SignedProgram& program, const SpawnRequest& request) {
    SpawnRequest signedRequest = request;
    signedRequest.executable = program.fd();
    return spawnProcess(signedRequest);
}

}  // namespace kestrova::tools
