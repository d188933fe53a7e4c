// The admission path's per-flow cost of attributing a flow to its process:
// a token seen recently (cached) and one the cache has to resolve from /proc.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "platform/ProcessInfo.hpp"
#include "provider/CaptureProcess.hpp"
#include "provider/ProcessCache.hpp"

namespace {

using kestrova::Bytes;
using kestrova::ProcessCache;
using kestrova::ProcessInfo::AuditToken;

Bytes ownToken() {
    const auto token = kestrova::ProcessInfo::auditToken(::getpid());
    const auto bytes = token.value().bytes();
    return Bytes(bytes.begin(), bytes.end());
}

void cachedLookup(benchmark::State& state) {
    ProcessCache cache;
    const std::optional<Bytes> token = ownToken();
    if (!cache.lookup(token))
        state.SkipWithError("own process not found");
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.lookup(token));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(cachedLookup);

// Tokens of this process that differ in their login uid word: each names the
// running instance, none is in the cache when it comes round again, so every
// lookup reads /proc and evicts the oldest entry.
void uncachedLookup(benchmark::State& state) {
    ProcessCache cache;
    const Bytes own = ownToken();
    std::vector<std::optional<Bytes>> tokens;
    for (std::uint32_t i = 0; i < 2 * ProcessCache::capacity; ++i) {
        auto audit = AuditToken::fromBytes(std::span<const std::uint8_t, 32>(own.data(), 32));
        audit.words[AuditToken::loginUid] = i;
        const auto bytes = audit.bytes();
        tokens.emplace_back(Bytes(bytes.begin(), bytes.end()));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        auto process = cache.lookup(tokens[next]);
        if (!process)
            state.SkipWithError("own process not found");
        benchmark::DoNotOptimize(process);
        next = (next + 1) % tokens.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(uncachedLookup);

// The platform part of a miss on its own.
void captureProcess(benchmark::State& state) {
    const Bytes token = ownToken();
    std::int32_t pid = 0;
    char buffer[kestrova::Limits::processPathMax];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            kestrova_capture_process(token.data(), token.size(), &pid, buffer, sizeof buffer));
    }
}
BENCHMARK(captureProcess);

// Building a token from /proc, as the flow source does for each new flow.
void auditToken(benchmark::State& state) {
    const pid_t self = ::getpid();
    for (auto _ : state)
        benchmark::DoNotOptimize(kestrova::ProcessInfo::auditToken(self));
}
BENCHMARK(auditToken);

}  // namespace

BENCHMARK_MAIN();
