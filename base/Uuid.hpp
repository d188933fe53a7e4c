#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// A 128-bit identifier: sessions, configurations, flows and generations.
class Uuid {
  public:
    using Octets = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    constexpr explicit Uuid(const Octets& octets) : octets_(octets) {}

    // A fresh version-4 identifier from the secure random source.
    static Uuid random();

    // Parses the 36-character hyphenated form (8-4-4-4-12), hexadecimal digits
    // in either letter case; anything else gives none.
    static std::optional<Uuid> parse(std::string_view text);

    std::string lowercase() const;
    std::string uppercase() const;

    const Octets& octets() const { return octets_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

  private:
    Octets octets_{};
};

}  // namespace kestrova
