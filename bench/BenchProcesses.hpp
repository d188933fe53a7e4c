#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Spawn.hpp"
#include "platform/UniqueFd.hpp"

// The processes the end-to-end benchmarks run: tools a user would run instead (socat), and a
// capture session of the build folder's own programs (the desktop app's run-engine, whose engine
// runs the helper's start, which starts the extension).
namespace kestrova::bench {

// The installed tool `name` (scripts/setup.sh installs it). Throws std::runtime_error.
std::filesystem::path toolPath(const char* name);

// A child that ends with this object (SIGTERM, then reaped).
class Child {
  public:
    explicit Child(const SpawnRequest& request);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
};

// Runs `program ARGUMENTS...` to its end, its output dropped; throws std::runtime_error unless it
// exits 0.
void runToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// A capture session: `kestrova-desktop run-helper prepare`, then `kestrova-desktop run-engine`.
// The session's lines are read as they come, so the engine never waits on a full pipe, and its
// flow lines (one per flow the engine was told of) are counted.
class EngineSession {
  public:
    // Returns once the helper's status line says the session runs. Throws std::runtime_error.
    EngineSession(const std::filesystem::path& bin, std::vector<std::string> engineArguments);
    // Ends the engine (its helper then stops the session) and reaps run-engine.
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    pid_t engine() const { return engine_; }
    // The connected extension: its process and its control socket. Throws std::runtime_error.
    pid_t extensionPid() const { return extensionPid_; }
    const std::filesystem::path& extensionSocket() const { return extensionSocket_; }

    // Waits until the engine has announced at least `count` flows in all; false once the session
    // ended first.
    bool awaitFlowLines(std::size_t count);
    std::size_t flowLines();

  private:
    void end();
    void readLines();
    void findExtension();
    nlohmann::json awaitLineWith(const char* member);

    UniqueFd lines_;
    pid_t desktop_ = -1;
    pid_t engine_ = -1;
    pid_t extensionPid_ = -1;
    std::filesystem::path extensionSocket_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> pending_;  // lines not yet asked for, until the status line
    bool started_ = false;                 // the status line was seen: keep no more lines
    bool ended_ = false;
    std::size_t flowLines_ = 0;
    std::thread reader_;
};

double median(std::vector<double> values);

}  // namespace kestrova::bench
