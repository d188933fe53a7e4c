// The client's check of the server's proof, the last step of the handshake.
// Only IPCError may leave it: invalidFrame for a challenge of the wrong size,
// unauthorized for everything else it refuses, a proof of the wrong size too.
#include "base/Errors.hpp"
#include "fuzz/Handshake.hpp"

using namespace kestrova;
using namespace kestrova::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const handshake::Layout layout(input.byte());
    const auto capability = handshake::capability(layout, input);
    const Bytes server = handshake::challenge(layout.firstSizeFromInput(), input);
    const Bytes client = handshake::challenge(layout.secondSizeFromInput(), input);
    const bool wellSized = server.size() == IPCAuthentication::challengeBytes &&
                           client.size() == IPCAuthentication::challengeBytes;

    Bytes proof;
    std::optional<Bytes> genuine;
    if (layout.alterGenuine() && wellSized && isCapabilityText(capability)) {
        genuine = IPCAuthentication::serverProof(capability, layout.role(), server, client);
        proof = handshake::altered(*genuine, input.rest());
    } else {
        const auto rest = input.rest();
        proof.assign(rest.begin(), rest.end());
    }

    try {
        IPCAuthentication::verifyServer(proof, capability, layout.role(), server, client);
        KESTROVA_FUZZ_CHECK(wellSized && isCapabilityText(capability));
        KESTROVA_FUZZ_CHECK(
            IPCAuthentication::serverProof(capability, layout.role(), server, client) == proof);
    } catch (IPCError error) {
        KESTROVA_FUZZ_CHECK(genuine != proof);
        KESTROVA_FUZZ_CHECK(error == (wellSized ? IPCError::unauthorized : IPCError::invalidFrame));
    }
    return 0;
}
