#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// What the soak counts and the lines it prints.
namespace kestrova::soak {

struct FaultFigures {
    std::uint64_t injected = 0;
    std::uint64_t ended = 0;      // the flow ended as its fault demands, in time
    std::uint64_t completed = 0;  // moved its whole payload byte-exact
};

struct Figures {
    std::uint64_t offered = 0;
    std::uint64_t admitted = 0;
    std::uint64_t refused = 0;
    std::uint64_t completed = 0;
    std::uint64_t resets = 0;         // torn-down TCP flows whose application saw the reset
    std::uint64_t bytesSent = 0;      // application to destination
    std::uint64_t bytesChecked = 0;   // echoed back and found equal
    std::uint64_t datagramsSent = 0;  // by the applications, probes included
    std::uint64_t datagramsEchoed = 0;
    std::map<std::string, FaultFigures> faults;
    std::vector<std::string> failures;
    nlohmann::ordered_json phases = nlohmann::ordered_json::object();

    void fail(const std::string& what);
    // Once interrupted, the flows that end with the session are no failures of their own.
    bool interrupted = false;
    bool ok() const { return failures.empty(); }
    nlohmann::ordered_json json(double seconds) const;
};

// A progress line on standard output, at once.
void say(const std::string& line);

}  // namespace kestrova::soak
