#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// The fixed limits and time-outs of the system. Nothing configures them.
namespace kestrova::Limits {

using Seconds = std::chrono::duration<double>;

// IPC channel.
inline constexpr std::size_t maxFrame = 1'048'576;
inline constexpr Seconds connectStepTimeout{5.0};
inline constexpr std::size_t rawReceiveMax = 8'192;

// Flows.
inline constexpr std::size_t flowsPerSession = 512;
inline constexpr std::size_t processCacheEntries = 512;
inline constexpr std::size_t processPathMax = 4'096;  // buffer for an executable path
inline constexpr std::size_t datagramsPerRead = 64;
inline constexpr std::size_t datagramLimit = 65'536;  // every datagram is shorter
inline constexpr std::size_t hostNameMax = 1'024;
inline constexpr std::uint32_t portMax = 65'535;      // the largest TCP or UDP port
inline constexpr std::size_t flowReadChunk = 65'536;  // most bytes one socket flow read returns
// Engine messages nested below the outermost one (messages or groups): the
// protocol-buffer runtime's own parse limit, which decoding relies on.
inline constexpr int messageNestingMax = 100;

// Helper requests.
inline constexpr std::size_t startInputMax = 4'096;
inline constexpr std::size_t socketPathMax = 103;

// Provider configurations: arrays and dictionaries nested in one another at
// most this deep, so that converting a stored record cannot exhaust the stack.
inline constexpr std::size_t propertyListDepthMax = 32;

// App messages.
inline constexpr std::size_t appMessageMax = 2'048;
inline constexpr std::size_t appReplyMax = 128;
inline constexpr Seconds appReplyTimeout{2.0};

// Helper runs.
inline constexpr Seconds stateWaitTimeout{15.0};
inline constexpr std::chrono::milliseconds statePollPause{100};
inline constexpr Seconds operationLockTimeout{20.0};
inline constexpr std::chrono::milliseconds operationLockRetry{100};
inline constexpr std::chrono::milliseconds parentWatchInterval{200};
inline constexpr std::chrono::seconds activationTimeout{180};

// Network-extension preferences and the extension's control socket.
inline constexpr std::size_t preferencesRecordMax = 65'536;  // one stored configuration
inline constexpr std::size_t connectionRecordMax = 4'096;    // one connection's state
inline constexpr std::size_t providerMessageMax = 65'536;    // an app message or reply in transit
inline constexpr Seconds providerMessageTimeout{10.0};       // the platform's wait for a reply
inline constexpr Seconds controlRequestTimeout{10.0};        // the extension's wait for a request
// The helper's wait for the preferences' lock: far longer than any change holds it, so that only
// a holder that does not let go makes the helper give up.
inline constexpr Seconds preferencesLockTimeout{5.0};
inline constexpr std::chrono::milliseconds preferencesLockRetry{10};

// The reference capture engine (tools/engine), a peer beside the system.
inline constexpr std::size_t engineConnectionsMax = 1'024;  // accepted connections at once
inline constexpr std::size_t engineRelayChunk = 65'536;     // most bytes one relay read takes
inline constexpr std::size_t engineQueuedDatagrams = 64;    // per flow, waiting for the extension

// Code signing.
inline constexpr std::size_t signedExecutableMax =
    512 * 1024 * 1024;                                  // larger executables are refused
inline constexpr std::size_t codeSignatureMax = 4'096;  // the signature trailer

}  // namespace kestrova::Limits
