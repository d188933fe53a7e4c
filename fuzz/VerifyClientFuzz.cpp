// The server's check of the 64 bytes that follow the role byte in the
// client's response. Only IPCError may leave it: invalidFrame for bytes or a
// challenge of the wrong size, unauthorized for everything else it refuses.
#include "base/Errors.hpp"
#include "fuzz/Handshake.hpp"

using namespace kestrova;
using namespace kestrova::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    const handshake::Layout layout(input.byte());
    const auto capability = handshake::capability(layout, input);
    const Bytes server = handshake::challenge(layout.firstSizeFromInput(), input);
    const bool wellSized = server.size() == IPCAuthentication::challengeBytes;

    Bytes response;
    std::optional<Bytes> genuine;
    if (layout.alterGenuine()) {
        const Bytes client = input.exactly(IPCAuthentication::challengeBytes);
        if (wellSized && isCapabilityText(capability))
            genuine = IPCAuthentication::clientResponse(capability, layout.role(), server, client);
        response = handshake::altered(genuine.value_or(client), input.rest());
    } else {
        const auto rest = input.rest();
        response.assign(rest.begin(), rest.end());
    }

    try {
        const Bytes client =
            IPCAuthentication::verifyClient(response, capability, layout.role(), server);
        KESTROVA_FUZZ_CHECK(response.size() == 64 && wellSized && isCapabilityText(capability));
        KESTROVA_FUZZ_CHECK(client == Bytes(response.begin(), response.begin() + 32));
        KESTROVA_FUZZ_CHECK(IPCAuthentication::clientResponse(capability, layout.role(), server,
                                                              client) == response);
    } catch (IPCError error) {
        KESTROVA_FUZZ_CHECK(genuine != response);
        const bool sizes = response.size() == 64 && wellSized;
        KESTROVA_FUZZ_CHECK(error == (sizes ? IPCError::unauthorized : IPCError::invalidFrame));
    }
    return 0;
}
