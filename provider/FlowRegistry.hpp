#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/Uuid.hpp"

namespace kestrova {

// The live flows of one capture session, at most `limit` of them. A flow is
// first reserved (while the provider decides under its own lock), then given
// its closer once its session exists, and leaves by remove() when it ends.
// close() ends the session's admission for good and closes every flow.
//
// Thread-safe; shared through std::shared_ptr by the provider and the flows.
// The registry's lock may be taken while the provider's lock is held, never
// the reverse: closers run, and closers dropped by remove() are destroyed,
// only after the registry's lock is released, so a closer may call back into
// the registry (a flow's close ends in remove()).
class FlowRegistry {
  public:
    using Closer = std::function<void()>;

    explicit FlowRegistry(std::size_t limit);

    FlowRegistry(const FlowRegistry&) = delete;
    FlowRegistry& operator=(const FlowRegistry&) = delete;

    // A fresh id holding a place, or none when closed or full.
    std::optional<Uuid> reserve();

    // Gives a reserved flow its closer. False, and `closer` is dropped without
    // being called, when the registry has closed or the id is no longer there:
    // the caller then closes the flow itself.
    bool store(const Uuid& id, Closer closer);

    // The flow has ended; its place is free again. Unknown ids are ignored.
    void remove(const Uuid& id);

    // Refuses every later reservation and calls each stored closer once, in
    // no particular order. Closers must not throw. A second call does nothing.
    void close();

    std::size_t size() const;
    bool accepting() const;

  private:
    const std::size_t limit_;
    mutable std::mutex lock_;
    bool accepting_ = true;
    std::map<Uuid, Closer> flows_;  // an empty closer: reserved only
};

}  // namespace kestrova
