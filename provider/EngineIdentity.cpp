#include "provider/EngineIdentity.hpp"

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "ipc/CodeSigning.hpp"

namespace kestrova::EngineIdentity {

void verify(std::int32_t pid) {
    try {
        // The own signature comes first, so an extension that is not itself properly signed
        // refuses even a process id that could never be valid.
        std::string team = CodeSigning::ownSigningIdentity(CaptureIdentity::provider);
        if (pid < 2)
            throw IPCError::unauthorized;
        CodeSigning::checkPeer(pid, team, engineIdentifier);
    } catch (const CodeSigning::Failure&) {
        throw IPCError::unauthorized;
    }
}

}  // namespace kestrova::EngineIdentity
