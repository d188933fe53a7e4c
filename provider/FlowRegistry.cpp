#include "provider/FlowRegistry.hpp"

#include <utility>
#include <vector>

namespace kestrova {

FlowRegistry::FlowRegistry(std::size_t limit) : limit_(limit) {}

std::optional<Uuid> FlowRegistry::reserve() {
    const std::lock_guard guard(lock_);
    if (!accepting_ || flows_.size() >= limit_)
        return std::nullopt;
    Uuid id = Uuid::random();
    while (flows_.contains(id))
        id = Uuid::random();
    flows_.emplace(id, Closer{});
    return id;
}

bool FlowRegistry::store(const Uuid& id, Closer closer) {
    const std::lock_guard guard(lock_);
    if (!accepting_)
        return false;
    const auto flow = flows_.find(id);
    if (flow == flows_.end())
        return false;
    // The entry's previous closer (normally none) is destroyed by `closer`
    // after the lock is released.
    flow->second.swap(closer);
    return true;
}

void FlowRegistry::remove(const Uuid& id) {
    // Declared before the guard: the closer holds the flow's session, whose
    // destruction must not happen under the lock.
    Closer dropped;
    const std::lock_guard guard(lock_);
    const auto flow = flows_.find(id);
    if (flow == flows_.end())
        return;
    dropped.swap(flow->second);
    flows_.erase(flow);
}

void FlowRegistry::close() {
    std::vector<Closer> closers;
    {
        const std::lock_guard guard(lock_);
        accepting_ = false;
        closers.reserve(flows_.size());
        for (auto& [id, closer] : flows_) {
            if (closer)
                closers.emplace_back().swap(closer);
        }
        flows_.clear();
    }
    // Each closer ends in remove() of its own id, which takes the lock again.
    for (auto& closer : closers)
        closer();
}

std::size_t FlowRegistry::size() const {
    const std::lock_guard guard(lock_);
    return flows_.size();
}

bool FlowRegistry::accepting() const {
    const std::lock_guard guard(lock_);
    return accepting_;
}

}  // namespace kestrova
