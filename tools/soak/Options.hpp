#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The command line of kestrova-soak.
namespace kestrova::soak {

struct Options {
    std::filesystem::path bin;  // the build folder's programs; default: beside this executable
    std::size_t tcp = 256;
    std::size_t udp = 256;
    std::size_t extra = 64;
    unsigned seconds = 20;
    std::size_t payload = 262'144;
    bool faults = true;
    std::optional<std::filesystem::path> sanitizerLogs;
    bool help = false;
    bool version = false;
};

struct UsageError {
    std::string message;
};

extern const std::string_view usage;

// The arguments after the program name; `selfFolder` is the default of --bin. Throws UsageError.
Options parseOptions(std::span<const std::string_view> arguments,
                     const std::filesystem::path& selfFolder);

}  // namespace kestrova::soak
