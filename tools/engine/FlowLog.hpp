#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UniqueFd.hpp"
#include "provider/EngineMessages.hpp"

// The reference engine's record of the flows it relays, for a person to read: one line when a flow
// starts and one when it ends, and a summary line when the engine ends. Lines go to standard output
// and, when asked, to a file as well; as JSON objects (one per line) or as aligned columns.
//
// Start: time (RFC 3339, UTC, milliseconds), "event":"start", flow id (1, 2, ... in the order the
// flows came), transport, the source process (pid, executable, uid, as far as known) and the
// endpoints: for TCP the remote endpoint the flow is for, and the engine's own end of its
// connection there ("local"; the flow's announcement carries no source address); for UDP the
// application's own address ("local") and every distinct remote endpoint it sent to ("remotes").
// End: the same, with bytes (and for UDP datagrams) each way, the duration and how it ended.
namespace kestrova::engine {

enum class FlowLogFormat { json, text };

// How a flow ended: both ends closed cleanly; reset or broken by either end; its destination
// refused it (or may not be reached); the engine tore it down itself (a fault it was told to
// inject, a failure of its own); the session or the engine ended while it was open.
enum class FlowEnd { clean, reset, refused, engineFault, sessionEnd };
std::string_view flowEndName(FlowEnd end);

struct FlowEndpoint {
    std::string host;
    std::uint32_t port = 0;
    friend bool operator==(const FlowEndpoint&, const FlowEndpoint&) = default;
};

class FlowLog {
  public:
    using Sink = std::function<void(const std::string&)>;
    // The log's clocks: the wall clock names the times, the steady one measures durations.
    struct Clocks {
        std::function<std::chrono::system_clock::time_point()> wall;
        std::function<std::chrono::steady_clock::time_point()> steady;
    };

    // Lines go to `out` (each without its line feed); by default to standard output.
    explicit FlowLog(FlowLogFormat format, Sink out = {});
    // The same on other clocks (tests).
    FlowLog(FlowLogFormat format, Sink out, Clocks clocks);
    FlowLog(const FlowLog&) = delete;
    FlowLog& operator=(const FlowLog&) = delete;

    // Every line from now on is also appended to `file` (created 0600 when missing). Throws
    // std::system_error when it cannot be opened for appending.
    void alsoTo(const std::filesystem::path& file);

    class Flow {
      public:
        Flow(const Flow&) = delete;
        Flow& operator=(const Flow&) = delete;
        // What went towards the flow's remote end and what came back: bytes, or one datagram of
        // that many bytes.
        void toRemote(std::uint64_t bytes);
        void fromRemote(std::uint64_t bytes);
        // A UDP flow's remote endpoint, kept the first time it is seen; a TCP flow's local one.
        void remote(const FlowEndpoint& endpoint);
        void local(const FlowEndpoint& endpoint);
        // Why the flow ends, when known before it does; the first reason noted stands.
        void endAs(FlowEnd end);
        // Writes the end line, once: with the reason noted, or `otherwise`.
        void finish(FlowEnd otherwise);

      private:
        friend class FlowLog;
        Flow(FlowLog& log, std::uint64_t id, bool udp) : log_(log), id_(id), udp_(udp) {}

        FlowLog& log_;
        std::uint64_t id_;
        bool udp_;
        std::optional<std::uint32_t> pid_;
        std::optional<std::string> executable_;
        std::optional<std::uint32_t> uid_;
        std::optional<FlowEndpoint> local_;
        std::vector<FlowEndpoint> remotes_;
        std::uint64_t bytesOut_ = 0, bytesIn_ = 0, datagramsOut_ = 0, datagramsIn_ = 0;
        std::chrono::steady_clock::time_point started_;
        std::optional<FlowEnd> noted_;
        bool finished_ = false;
    };

    // Writes the start line of the flow `flow` announces, its process's uid being `uid`. Null
    // for an announcement of neither transport.
    std::unique_ptr<Flow> start(const ZuzovidevIpc_NewFlow& flow, std::optional<std::uint32_t> uid);

    // The summary line: flows by transport, bytes each way, how they ended. Lines of flows that
    // end later are not written.
    void summary();

  private:
    void write(const std::string& jsonLine, const std::string& textLine);
    std::string time() const;

    FlowLogFormat format_;
    Sink out_;
    Clocks clocks_;
    UniqueFd file_;
    bool headed_ = false;
    bool over_ = false;
    std::uint64_t next_ = 1;
    std::uint64_t tcp_ = 0, udp_ = 0, bytesOut_ = 0, bytesIn_ = 0;
    std::map<FlowEnd, std::uint64_t> ends_;
};

// The real uid of process `pid` (from /proc), when it can be read.
std::optional<std::uint32_t> processUid(std::uint32_t pid);

}  // namespace kestrova::engine
