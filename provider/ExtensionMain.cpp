// com.kestrovaapp.network-capture.extension: the capture extension. A connection of the
// network-extension preferences launches it for one stored configuration; the extension host runs
// one TransparentProxyProvider for it until the proxy stops.
#include <csignal>
#include <memory>
#include <system_error>

#include "lifecycle/StandardStreams.hpp"
#include "platform/extension/ExtensionHost.hpp"
#include "platform/extension/Privileges.hpp"
#include "provider/EngineMessages.hpp"
#include "provider/TransparentProxyProvider.hpp"

int main(int argc, char** argv) {
    // Before anything is opened: a standard descriptor its launcher left closed would otherwise
    // become the first file the extension opens.
    kestrova::openClosedStandardStreams();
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
