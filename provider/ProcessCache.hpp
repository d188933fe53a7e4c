#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/Bytes.hpp"
#include "provider/FlowProcess.hpp"
#include "provider/Limits.hpp"

namespace kestrova {

// Remembers the source process of the last audit tokens seen, so that the
// process table is read once per process instance rather than once per flow.
// Thread-safe: lookups are serialised, including the reads of the process
// table, so one token is never resolved twice at the same time.
class ProcessCache {
  public:
    // The shape of kestrova_capture_process.
    using Resolver = std::function<int(const std::uint8_t* token, std::size_t length,
                                       std::int32_t* pid, char* buffer, std::size_t capacity)>;

    static constexpr std::size_t capacity = Limits::processCacheEntries;

    ProcessCache();
    // Resolves through `resolver` instead of the process table; for tests
    // that need tokens no real process has.
    explicit ProcessCache(Resolver resolver);

    ProcessCache(const ProcessCache&) = delete;
    ProcessCache& operator=(const ProcessCache&) = delete;

    // None for an absent token, one that is not 32 bytes long, or one that
    // names no running process; such a token is not remembered and is
    // resolved again next time. Entries leave oldest first: a hit does not
    // make an entry younger.
    std::optional<FlowProcess> lookup(const std::optional<Bytes>& token);

  private:
    using Key = std::array<std::uint8_t, 32>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    std::mutex lock_;
    std::unordered_map<Key, FlowProcess, KeyHash> values_;
    std::deque<Key> order_;
    Resolver resolve_;
    std::array<char, Limits::processPathMax> buffer_{};
};

}  // namespace kestrova
