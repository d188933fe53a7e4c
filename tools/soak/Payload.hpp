#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Deterministic bytes: every flow's stream and datagrams follow from its id, so an echo is checked
// byte for byte without keeping what was sent.
namespace kestrova::soak {

std::uint64_t mix(std::uint64_t value);  // splitmix64's finaliser

// A small generator for sizes and choices.
class Prng {
  public:
    explicit Prng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ += 0x9e3779b97f4a7c15ULL;
        return mix(state_);
    }
    // From low to high, both included.
    std::size_t between(std::size_t low, std::size_t high) {
        return low + static_cast<std::size_t>(next() % (high - low + 1));
    }

  private:
    std::uint64_t state_;
};

// A TCP flow's stream: a 16-byte header (flow id, payload length, both big-endian) that the echo
// server reads to know when to end its side, then `length` bytes from the flow id.
inline constexpr std::size_t streamHeader = 16;

class Stream {
  public:
    Stream(std::uint64_t flow, std::uint64_t length) : flow_(flow), length_(length) {}
    std::uint64_t flow() const { return flow_; }
    std::uint64_t total() const { return streamHeader + length_; }
    // The stream's bytes from `offset` on, as many as `out` holds.
    void fill(std::uint64_t offset, std::span<std::uint8_t> out) const;
    // The offset of the first byte of `in` that differs from the stream at `offset`, if any.
    std::ptrdiff_t mismatch(std::uint64_t offset, std::span<const std::uint8_t> in) const;

  private:
    std::uint8_t at(std::uint64_t offset) const;
    std::uint64_t flow_;
    std::uint64_t length_;
};

// A datagram: its sequence number (big-endian, 4 bytes), then bytes from the flow and the number.
void fillDatagram(std::uint64_t flow, std::uint32_t sequence, std::span<std::uint8_t> out);
// Its sequence number, when the rest is what that number gives.
bool datagramMatches(std::uint64_t flow, std::span<const std::uint8_t> in, std::uint32_t& sequence);

}  // namespace kestrova::soak
