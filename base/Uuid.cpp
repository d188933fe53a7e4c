#include "base/Uuid.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace kestrova {
namespace {

constexpr bool isHyphenAt(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string format(const Uuid::Octets& octets, const char* digits) {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[octets[i] >> 4]);
        out.push_back(digits[octets[i] & 0x0F]);
    }
    return out;
}

}  // namespace

Uuid Uuid::random() {
    Octets octets;
    if (RAND_bytes(octets.data(), static_cast<int>(octets.size())) != 1) {
        // Without a working random source no identifier can be trusted.
        throw std::runtime_error("random source failed");
    }
    octets[6] = static_cast<std::uint8_t>((octets[6] & 0x0F) | 0x40);
    octets[8] = static_cast<std::uint8_t>((octets[8] & 0x3F) | 0x80);
    return Uuid(octets);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    Octets octets{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isHyphenAt(i)) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        const int value = hexValue(text[i]);
        if (value < 0)
            return std::nullopt;
        octets[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? value << 4 : value);
        ++nibble;
    }
    return Uuid(octets);
}

std::string Uuid::lowercase() const {
    return format(octets_, "0123456789abcdef");
}
std::string Uuid::uppercase() const {
    return format(octets_, "0123456789ABCDEF");
}

}  // namespace kestrova
