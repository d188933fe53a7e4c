#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

// What /proc tells of a running process: its open descriptors, resident memory and threads.
namespace kestrova::soak {

struct ProcessFigures {
    std::size_t fds = 0;
    std::uint64_t rssKiB = 0;
    std::uint64_t threads = 0;

    nlohmann::ordered_json json() const;
};

// None when the process is gone (or a zombie: it has no descriptors to count).
std::optional<ProcessFigures> figuresOf(pid_t pid);

nlohmann::ordered_json figuresJson(const std::optional<ProcessFigures>& figures);

}  // namespace kestrova::soak
