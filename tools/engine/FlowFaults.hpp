#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "tools/engine/Options.hpp"

// The faults a soak asks the engine to inject into chosen flows, decided for
// one flow as its bytes go to their destinations. A flow is chosen by the
// destination port of what it relays: a TCP flow's one destination, or each
// datagram's own. Each fault strikes once, when the bytes that went to the
// chosen port reach Options::faultAfter.
namespace kestrova::engine {

class FlowFaults {
  public:
    enum class Kind {
        none,
        cut,    // close the whole link now
        pause,  // read nothing more from the extension for `pause`, then go on
    };
    struct Step {
        Kind kind = Kind::none;
        std::chrono::milliseconds pause{0};
    };

    explicit FlowFaults(const Options& options) : options_(options) {}
    // The options are held by reference: they must outlive the flow.
    explicit FlowFaults(const Options&&) = delete;

    // How many more bytes to `port` may be relayed before a fault is due. A
    // stream read takes no more, so that a fault strikes at exactly
    // faultAfter bytes; SIZE_MAX when no fault is waiting for this port.
    std::size_t untilDue(std::uint16_t port) const;

    // `bytes` more went to a destination at `port`: what to do now.
    Step relayed(std::uint16_t port, std::size_t bytes);

  private:
    const Options& options_;
    std::uint64_t cutCount_ = 0;
    std::uint64_t pauseCount_ = 0;
    bool cut_ = false;
    bool paused_ = false;
};

}  // namespace kestrova::engine
