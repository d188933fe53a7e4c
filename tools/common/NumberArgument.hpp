#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

// The numeric command-line arguments of the tools.
namespace kestrova::tools {

// `text` as a decimal number from `low` to `high`; anything else (empty, a sign, trailing
// characters, out of range) throws `Error{message}` naming `option`.
template <class Error>
std::uint64_t numberArgument(std::string_view option, std::string_view text, std::uint64_t low,
                             std::uint64_t high) {
    std::uint64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [last, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || last != end || value < low || value > high) {
        throw Error{std::string(option) + ": expected a number from " + std::to_string(low) +
                    " to " + std::to_string(high) + ", got '" + std::string(text) + "'"};
    }
    return value;
}

}  // namespace kestrova::tools
