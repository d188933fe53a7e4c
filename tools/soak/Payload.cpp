#include "tools/soak/Payload.hpp"

#include <algorithm>
#include <array>

namespace kestrova::soak {

std::uint64_t mix(std::uint64_t value) {
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

namespace {

std::uint8_t bigEndianByte(std::uint64_t value, std::size_t index) {
    return static_cast<std::uint8_t>(value >> (8 * (7 - index)));
}

// Byte `offset` of the endless sequence of `seed`: 8 bytes per block, each block mixed on its own.
std::uint8_t sequenceByte(std::uint64_t seed, std::uint64_t offset) {
    const std::uint64_t block = mix(seed ^ mix(offset / 8 + 1));
    return static_cast<std::uint8_t>(block >> (8 * (offset % 8)));
}

}  // namespace

std::uint8_t Stream::at(std::uint64_t offset) const {
    if (offset < 8)
        return bigEndianByte(flow_, offset);
    if (offset < streamHeader)
        return bigEndianByte(length_, offset - 8);
    return sequenceByte(mix(flow_), offset - streamHeader);
}

void Stream::fill(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t i = 0;
    for (; i < out.size() && offset + i < streamHeader; ++i)
        out[i] = at(offset + i);
    // Past the header a block gives eight bytes at once: the check runs at the speed of the flows.
    const std::uint64_t seed = mix(flow_);
    while (i < out.size()) {
        const std::uint64_t position = offset + i - streamHeader;
        const std::uint64_t block = mix(seed ^ mix(position / 8 + 1));
        for (std::uint64_t byte = position % 8; byte < 8 && i < out.size(); ++byte, ++i)
            out[i] = static_cast<std::uint8_t>(block >> (8 * byte));
    }
}

std::ptrdiff_t Stream::mismatch(std::uint64_t offset, std::span<const std::uint8_t> in) const {
    std::array<std::uint8_t, 4096> expected{};
    for (std::size_t done = 0; done < in.size();) {
        const std::size_t n = std::min(expected.size(), in.size() - done);
        fill(offset + done, std::span(expected.data(), n));
        for (std::size_t i = 0; i < n; ++i) {
            if (in[done + i] != expected[i])
                return static_cast<std::ptrdiff_t>(done + i);
        }
        done += n;
    }
    return -1;
}

void fillDatagram(std::uint64_t flow, std::uint32_t sequence, std::span<std::uint8_t> out) {
    const std::uint64_t seed = mix(flow * 0x100000001b3ULL + sequence);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = i < 4 ? static_cast<std::uint8_t>(sequence >> (8 * (3 - i)))
                       : sequenceByte(seed, i - 4);
    }
}

bool datagramMatches(std::uint64_t flow, std::span<const std::uint8_t> in,
                     std::uint32_t& sequence) {
    if (in.size() < 4)
        return false;
    sequence = (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
               (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
    const std::uint64_t seed = mix(flow * 0x100000001b3ULL + sequence);
    for (std::size_t i = 4; i < in.size(); ++i) {
        if (in[i] != sequenceByte(seed, i - 4))
            return false;
    }
    return true;
}

}  // namespace kestrova::soak
