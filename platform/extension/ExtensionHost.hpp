#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/extension/ProxyProvider.hpp"
#include "platform/netext/PreferencesError.hpp"

namespace kestrova {

using ProviderFactory = std::function<std::shared_ptr<ProxyProvider>()>;

// The domain of an error object made from an error of the JSON library (its code is the
// library's error id), and of one made from anything that is neither one of the system's error
// enumerations, a JSON error nor a std::system_error (code 0).
inline constexpr std::string_view jsonErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view unknownErrorDomain = "KestrovaPlatform.UnknownError";

// The error object a failed start hands back: the system's error enumerations as errorObject()
// makes them, a std::system_error as its category's name and its value, a JSON error as above.
ConnectionError errorObjectOf(std::exception_ptr error);

// The entry of the extension executable. It is launched by a configuration's connection with the
// configuration's identifier as its one argument (and ends at once unless the connection's state
// names this very process), and then:
// - reads that configuration from the state root, opens its control socket (a Unix socket in the
//   state root, 0600), and builds one provider with
//   `factory`, giving it the configuration as its protocolConfiguration;
// - calls the provider's start on a shared thread pool and records the outcome in the
//   connection's state: connected, or disconnected with the start's error object;
// - serves stop requests, app messages and handed flows (HandedFlow.hpp) until a stop is asked
//   for (by the owner of the configuration, by SIGTERM, or by the provider cancelling itself),
//   records disconnecting, runs the provider's stop to its end, and ends. Only processes of its
//   own user whose executable is signed by its own team are served (ControlPeer.hpp): stop
//   requests and app messages from the helper, flows from any of the team's tools; each sender
//   is pinned at accept by its pidfd, a few pending connections per sender and a bounded number
//   in all, each with a short deadline for its request header.
// SIGPIPE is ignored. Nothing is written to the standard streams. Returns the exit status: 0 after
// a stop, 1 when the start failed or the host could not run, 2 for a wrong command line.
int runExtensionHost(int argc, char** argv, const ProviderFactory& factory);

}  // namespace kestrova
