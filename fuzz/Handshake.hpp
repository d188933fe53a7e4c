#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.hpp"
#include "ipc/IPCAuthentication.hpp"

// What the two handshake targets share. A proof the fuzzer writes from
// scratch is never right, so the targets also take the genuine bytes and
// flip the bits the input names: the check must accept exactly the
// unchanged bytes and name the right error for every other.
namespace kestrova::fuzz::handshake {

// The first byte of every input.
struct Layout {
    explicit Layout(std::uint8_t flags) : flags_(flags) {}
    IPCRole role() const { return (flags_ & 0x01) != 0 ? IPCRole::flow : IPCRole::control; }
    bool capabilityFromInput() const { return (flags_ & 0x02) != 0; }
    bool alterGenuine() const { return (flags_ & 0x04) != 0; }
    bool firstSizeFromInput() const { return (flags_ & 0x08) != 0; }
    bool secondSizeFromInput() const { return (flags_ & 0x10) != 0; }

  private:
    std::uint8_t flags_;
};

// Either the session's capability or up to 71 bytes of the input: 63, 64
// and 65 characters, upper case and multi-byte characters all reachable.
inline std::string capability(const Layout& layout, Input& input) {
    if (!layout.capabilityFromInput())
        return std::string(sessionCapability);
    const auto text = textOf(input.take(input.byte() % 72));
    return std::string(text);
}

// A challenge of the right size, or of any size up to 39 when the layout says so.
inline Bytes challenge(bool sizeFromInput, Input& input) {
    const std::size_t size = sizeFromInput ? input.byte() % 40 : IPCAuthentication::challengeBytes;
    return input.exactly(size);
}

// genuine with the bits of mask flipped; mask bytes beyond its end are appended.
inline Bytes altered(const Bytes& genuine, ByteView mask) {
    Bytes out = genuine;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (i < out.size())
            out[i] ^= mask[i];
        else
            out.push_back(mask[i]);
    }
    return out;
}

}  // namespace kestrova::fuzz::handshake
