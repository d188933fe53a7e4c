// The description of a flow handed to the running extension, as the extension
// reads it from its control socket. Reading never throws; what it accepts is
// within the limits and is the one encoding of what it read (so no two inputs
// describe the same flow); and the header check accepts a flow request of
// exactly the lengths a description can have.
#include <cstdint>

#include "fuzz/FuzzSupport.hpp"
#include "platform/netext/ControlChannel.hpp"
#include "platform/netext/FlowHandoff.hpp"

using namespace kestrova;
using namespace kestrova::netext;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView payload(data, size);
    const auto request = FlowHandoff::decode(payload);
    if (request) {
        KESTROVA_FUZZ_CHECK(size <= FlowHandoff::payloadMax);
        KESTROVA_FUZZ_CHECK(request->remote.hostname.size() <= FlowHandoff::hostMax);
        KESTROVA_FUZZ_CHECK(request->local.hostname.size() <= FlowHandoff::hostMax);
        KESTROVA_FUZZ_CHECK(request->remote.port.size() <= FlowHandoff::portMax);
        KESTROVA_FUZZ_CHECK(request->local.port.size() <= FlowHandoff::portMax);
        const auto encoded = FlowHandoff::encode(*request);
        KESTROVA_FUZZ_CHECK(encoded && *encoded == Bytes(data, data + size));
    }

    const auto length = static_cast<std::uint32_t>(size);
    const ControlChannel::Header header{
        static_cast<std::uint8_t>(ControlChannel::RequestKind::flow),
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    const bool accepted = ControlChannel::decodeRequestHeader(header).has_value();
    KESTROVA_FUZZ_CHECK(accepted == (size >= 1 && size <= FlowHandoff::payloadMax));
    KESTROVA_FUZZ_CHECK(!request || accepted);

    const auto verdict = FlowHandoff::decodeVerdict(payload);
    KESTROVA_FUZZ_CHECK(verdict.has_value() == (size == 1 && data[0] <= 1));
    return 0;
}
