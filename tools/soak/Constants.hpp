#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ipc/Limits.hpp"
#include "platform/Limits.hpp"
#include "tools/engine/Limits.hpp"

// The soak's own bounds and deadlines: what it waits for before it calls something a failure.
namespace kestrova::soak {

using namespace std::chrono_literals;

inline constexpr std::size_t flowsMax = Limits::flowsPerSession;  // held at once in the limit phase
inline constexpr std::size_t extraMax = 4'096;
inline constexpr unsigned secondsMax = 86'400;
inline constexpr std::size_t payloadMax = 1'073'741'824;

// The engine's flow faults strike once this many bytes went to the destination (--fault-after).
inline constexpr std::size_t engineFaultAfter = 65'536;
// Engine connections: every flow held in the limit phase plus the control connection, with room.
inline constexpr std::size_t engineConnections = Limits::engineConnectionsMax;

inline constexpr auto connectedDeadline = 60s;  // from run-engine to native_connected
// The soak is built like the programs it drives. Under a sanitizer all of them run several times
// slower, and with every flow of the limit phase at once a datagram's round trip alone can take
// longer than the plain build's deadlines: the flow deadlines stretch by this factor.
#if defined(__SANITIZE_THREAD__)
inline constexpr int patience = 6;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int patience = 3;
#else
inline constexpr int patience = 1;
#endif
inline constexpr auto faultEndDeadline = 15s * patience;  // a faulted flow ends within this
inline constexpr auto stallDeadline = 15s * patience;  // a flow that moves nothing this long hangs
inline constexpr auto datagramDeadline = 10s * patience;  // an unanswered datagram is lost
inline constexpr auto probeInterval = 100ms;              // while a datagram flow waits for its end
inline constexpr auto probeRetry = 1s;          // a probe whose echo has not come back yet
inline constexpr auto handoffTimeout = 5000ms;  // the extension's verdict
inline constexpr auto fdsDeadline = 15s;        // the extension's descriptors back at the baseline
inline constexpr auto extensionEndDeadline = 30s;
inline constexpr auto sessionEndDeadline = 60s;  // run-engine's exit after a stop or a kill
inline constexpr auto toolDeadline = 120s;       // one kestrova-desktop prepare, stop or status
inline constexpr auto holdDeadline = 120s;       // every held flow open and echoed once

// Flow shapes.
inline constexpr std::size_t tcpChunkMax = 65'536;  // the app's writes, sizes from the PRNG
inline constexpr std::size_t bigChunk = Limits::maxFrame + 1;
// A flow that writes its whole stream before it reads: the way back holds all of it meanwhile.
inline constexpr std::size_t halfCloseMax = 131'072;
inline constexpr std::size_t datagramMin = 4;  // the sequence number every datagram starts with
inline constexpr std::size_t datagramMax = 8'192;
inline constexpr std::size_t datagramWindow = 8;
inline constexpr std::size_t oversizeDatagram = Limits::datagramLimit;
inline constexpr std::size_t datagramsBeforeOversize = 3;
inline constexpr std::size_t datagramBuffer = 1 << 18;  // socket buffers of the app's datagram ends
inline constexpr std::size_t firstEcho = 512;           // the small echo before a flow is held
inline constexpr std::size_t faultEvery = 8;            // one new flow in this many is faulted

}  // namespace kestrova::soak
