// com.kestrovaapp.network-capture.extension: the capture extension. A connection of the
// network-extension preferences launches it for one stored configuration; the extension host runs
// one TransparentProxyProvider for it until the proxy stops.
#include <malloc.h>
#include <sys/prctl.h>

#include <csignal>
#include <memory>
#include <system_error>

#include "base/CaptureIdentity.hpp"
#include "ipc/CodeSigning.hpp"
#include "lifecycle/StandardStreams.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/extension/ExtensionHost.hpp"
#include "platform/extension/Privileges.hpp"
#include "provider/EngineMessages.hpp"
#include "provider/TransparentProxyProvider.hpp"

int main(int argc, char** argv) {
    // First of all: a dumpable extension lets any process of its user open its /proc/PID/fd
    // (the engine's connections, the control socket), read its environment and trace it. Its
    // own /proc entries stay open to itself.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Before any other thread allocates: one arena for every thread. A thread's own arena gives
    // back only what lies inside it when the last flow of a burst ends and keeps its top, about a
    // megabyte per pool thread; the one main arena gives back its top too, and the per-thread
    // caches in front of it keep the small allocations of the flow path off its lock.
    ::mallopt(M_ARENA_MAX, 1);
    // Before anything is opened: a standard descriptor its launcher left closed would otherwise
    // become the first file the extension opens.
    kestrova::openClosedStandardStreams();
    // The bytes that run must be the ones the team signed: an installed copy changed after
    // signing runs nothing, connects to nobody and captures nothing.
    try {
        (void)kestrova::CodeSigning::ownSigningIdentity(kestrova::CaptureIdentity::provider);
    } catch (const kestrova::CodeSigning::Failure&) {
        return 1;
    }
    kestrova::codesign::dropLoaderVariables();
    // First of all, while this is the only thread: capabilities are set per thread, and every
    // thread made later inherits only what is left here.
    try {
        kestrova::keepOnlyCaptureCapabilities();
    } catch (const std::system_error&) {
        // An extension that cannot shed what it does not use does not run.
        return 1;
    }
    // Before any other thread exists: replacing the runtime's log handler is only safe then.
    kestrova::silenceProtobufLog();
    // A peer that goes away must end a write with an error, not the extension.
    std::signal(SIGPIPE, SIG_IGN);
    return kestrova::runExtensionHost(
        argc, argv, [] { return std::make_shared<kestrova::TransparentProxyProvider>(); });
}
