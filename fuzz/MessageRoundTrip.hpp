#pragma once

#include "fuzz/FuzzSupport.hpp"
#include "provider/EngineMessages.hpp"

namespace kestrova::fuzz {

// A message read from the engine fails quietly or is one the system could
// send on unchanged: what decode accepts, encode must write without
// complaint (it throws for what a conforming peer would refuse), and that
// encoding must read back to the same value.
template <class M>
void roundTrip(ByteView payload) {
    const auto decoded = decode<M>(payload);
    if (!decoded)
        return;
    const Bytes encoded = encode(*decoded);
    const auto again = decode<M>(encoded);
    KESTROVA_FUZZ_CHECK(again.has_value());
    KESTROVA_FUZZ_CHECK(encode(*again) == encoded);
}

}  // namespace kestrova::fuzz
