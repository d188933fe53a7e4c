#pragma once

#include <cstddef>
#include <cstdint>

// The extension's own fixed limits. Nothing configures them.
namespace kestrova::Limits {

inline constexpr std::size_t processCacheEntries = 512;
inline constexpr std::size_t processPathMax = 4'096;  // buffer for an executable path
inline constexpr std::uint32_t portMax = 65'535;      // the largest TCP or UDP port
// Engine messages nested below the outermost one (messages or groups): the
// protocol-buffer runtime's own parse limit, which decoding relies on.
inline constexpr int messageNestingMax = 100;
inline constexpr std::size_t appMessageMax = 2'048;

}  // namespace kestrova::Limits
