#pragma once

#include <chrono>
#include <cstddef>

#include "base/Seconds.hpp"

// The platform layer's fixed limits and time-outs. Nothing configures them.
namespace kestrova::Limits {

// Flows.
inline constexpr std::size_t flowsPerSession = 512;
inline constexpr std::size_t datagramsPerRead = 64;
inline constexpr std::size_t datagramLimit = 65'536;  // every datagram is shorter
inline constexpr std::size_t hostNameMax = 1'024;
inline constexpr std::size_t flowReadChunk = 65'536;  // most bytes one socket flow read returns
// The largest read chunk a socket flow may be given: what one frame of the channel to the engine
// carries.
inline constexpr std::size_t flowReadChunkMax = 1'048'576;

// Provider configurations: arrays and dictionaries nested in one another at
// most this deep, so that converting a stored record cannot exhaust the stack.
inline constexpr std::size_t propertyListDepthMax = 32;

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

// Code signing.
inline constexpr std::size_t signedExecutableMax =
    512 * 1024 * 1024;                                  // larger executables are refused
inline constexpr std::size_t codeSignatureMax = 4'096;  // the signature trailer

}  // namespace kestrova::Limits
