#include "tools/soak/Report.hpp"

#include <iostream>

namespace kestrova::soak {

namespace {

// A broken system can fail every flow: the report keeps the first ones and counts the rest.
constexpr std::size_t failuresKept = 200;

}  // namespace

void Figures::fail(const std::string& what) {
    if (interrupted)
        return;
    if (failures.size() < failuresKept) {
        failures.push_back(what);
        say("  FAILURE: " + what);
    } else if (failures.size() == failuresKept) {
        failures.push_back("... further failures not listed");
    }
}

nlohmann::ordered_json Figures::json(double seconds) const {
    nlohmann::ordered_json out;
    out["soak"] = ok() ? "passed" : "failed";
    out["flows"] = {{"offered", offered},
                    {"admitted", admitted},
                    {"refused", refused},
                    {"completed", completed},
                    {"resets", resets}};
    out["bytes"] = {{"sent", bytesSent}, {"checked", bytesChecked}};
    nlohmann::ordered_json faultsJson = nlohmann::ordered_json::object();
    for (const auto& [kind, counts] : faults) {
        faultsJson[kind] = {{"injected", counts.injected},
                            {"ended", counts.ended},
                            {"completed", counts.completed}};
    }
    out["faults"] = faultsJson;
    out["failures"] = failures;
    out["phases"] = phases;
    out["seconds"] = seconds;
    return out;
}

void say(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

}  // namespace kestrova::soak
