#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "base/StartParameters.hpp"
#include "base/Uuid.hpp"
#include "tests/tools/EngineHarness.hpp"

namespace kestrova::testing {

// A reference engine for one test, started with its start input printed and ended with SIGTERM,
// so that it removes its session folder from /private/tmp whatever the test's outcome.
class ReferenceEngine {
  public:
    explicit ReferenceEngine(std::vector<std::string> arguments = {})
        : process_(withStartInput(std::move(arguments))) {}
    ~ReferenceEngine() {
        try {
            process_.stop(SIGTERM);
        } catch (...) {
            // Killed instead; its folder stays behind.
        }
    }
    ReferenceEngine(const ReferenceEngine&) = delete;
    ReferenceEngine& operator=(const ReferenceEngine&) = delete;

    EngineProcess& process() { return process_; }
    pid_t pid() const { return process_.pid(); }

    // The session's parameters, as the helper would take them from the start input.
    StartParameters parameters() const {
        return {*Uuid::parse(process_.startLine().at("session").get<std::string>()),
                process_.socket(), process_.pid(), process_.capability()};
    }

  private:
    static std::vector<std::string> withStartInput(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--print-start-input");
        return arguments;
    }

    EngineProcess process_;
};

}  // namespace kestrova::testing
