#include "tools/soak/ProcessFigures.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ProcessInfo.hpp"

namespace kestrova::soak {

nlohmann::ordered_json ProcessFigures::json() const {
    return {{"fds", fds}, {"rssKiB", rssKiB}, {"threads", threads}};
}

std::optional<ProcessFigures> figuresOf(pid_t pid) {
    const std::filesystem::path folder = "/proc/" + std::to_string(pid);
    ProcessFigures figures;
    std::ifstream status(folder / "status");
    if (!status)
        return std::nullopt;
    bool zombie = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "State:") {
            std::string state;
            fields >> state;
            zombie = state.size() == 1 && ProcessInfo::hasEnded(state.front());
        } else if (name == "VmRSS:") {
            fields >> figures.rssKiB;
        } else if (name == "Threads:") {
            fields >> figures.threads;
        }
    }
    if (zombie)
        return std::nullopt;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder / "fd", error), end;
         !error && entry != end; entry.increment(error)) {
        ++figures.fds;
    }
    if (error)
        return std::nullopt;
    return figures;
}

nlohmann::ordered_json figuresJson(const std::optional<ProcessFigures>& figures) {
    return figures ? figures->json() : nlohmann::ordered_json("gone");
}

}  // namespace kestrova::soak
