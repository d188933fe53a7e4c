// One datagram from the engine, the payload of every frame it sends on the
// flow connection of a UDP flow.
#include "fuzz/MessageRoundTrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrova::fuzz::roundTrip<kestrova::ZuzovidevIpc_UdpPacket>({data, size});
    return 0;
}
