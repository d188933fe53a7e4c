// The engine's interception settings, the payload of every frame on the
// control connection.
#include "fuzz/MessageRoundTrip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrova::fuzz::roundTrip<kestrova::ZuzovidevIpc_InterceptConf>({data, size});
    return 0;
}
