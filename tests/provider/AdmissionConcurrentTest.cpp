#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/ProcessInfo.hpp"
#include "provider/FlowRegistry.hpp"
#include "provider/ProcessCache.hpp"

namespace kestrova {
namespace {

using ProcessInfo::AuditToken;

// A stand-in for a flow's session: its close is idempotent and ends in the
// registry's remove(), the way the provider wires a real one.
struct Session {
    std::function<void()> onClose;
    std::atomic<int> closes{0};
    std::once_flag once;

    void close() {
        std::call_once(once, [this] {
            closes.fetch_add(1);
            onClose();
        });
    }
};

// One thread offering flows to a registry the way admission does: reserve,
// build the session, store its closer, or close it at once when the registry
// closed in between. Flows also end on their own.
void offerFlows(const std::shared_ptr<FlowRegistry>& registry, std::latch& started,
                std::vector<std::shared_ptr<Session>>& everySession, unsigned seed) {
    constexpr int rounds = 4000;
    constexpr int startedAfter = 200;
    constexpr std::size_t heldAtMost = 16;
    std::minstd_rand random(seed);
    std::deque<std::shared_ptr<Session>> live;
    for (int round = 0; round < rounds; ++round) {
        if (round == startedAfter)
            started.count_down();
        const auto id = registry->reserve();
        if (!id) {
            if (!registry->accepting())
                break;
            // Full: let one of ours end so that the others make progress.
            if (!live.empty()) {
                live.front()->close();
                live.pop_front();
            } else {
                std::this_thread::yield();
            }
            continue;
        }
        auto session = std::make_shared<Session>();
        session->onClose = [registry, id = *id] { registry->remove(id); };
        everySession.push_back(session);
        if (registry->store(*id, [session] { session->close(); })) {
            live.push_back(session);
        } else {
            session->close();
        }
        if (live.size() > heldAtMost || (random() % 3 == 0 && !live.empty())) {
            live.front()->close();
            live.pop_front();
        }
    }
}

TEST(FlowRegistry, EveryFlowIsClosedOnceWhenTheRegistryClosesUnderLoad) {
    constexpr unsigned threads = 8;
    const auto registry = std::make_shared<FlowRegistry>(64);
    std::latch started(threads);
    std::array<std::vector<std::shared_ptr<Session>>, threads> sessions;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back(offerFlows, registry, std::ref(started), std::ref(sessions[t]), t);
    }
    started.wait();
    registry->close();
    for (auto& worker : workers)
        worker.join();

    EXPECT_FALSE(registry->accepting());
    EXPECT_EQ(registry->size(), 0u);
    EXPECT_EQ(registry->reserve(), std::nullopt);
    std::size_t total = 0;
    for (const auto& list : sessions) {
        total += list.size();
        for (const auto& session : list)
            ASSERT_EQ(session->closes.load(), 1);
    }
    EXPECT_GT(total, 0u);
}

Bytes madeUpToken(std::uint32_t n) {
    AuditToken token;
    token.words[AuditToken::processId] = n + 2;
    const auto bytes = token.bytes();
    return Bytes(bytes.begin(), bytes.end());
}

// Resolves a token to its word 5 and counts the calls per process id.
template <std::size_t N>
struct CountedTable {
    std::array<std::atomic<int>, N + 2> calls{};

    ProcessCache::Resolver resolver() {
        return [this](const std::uint8_t* token, std::size_t, std::int32_t* pid, char* buffer,
                      std::size_t) {
            const auto audit = AuditToken::fromBytes(std::span<const std::uint8_t, 32>(token, 32));
            const auto id = audit.words[AuditToken::processId];
            calls.at(id).fetch_add(1);
            *pid = static_cast<std::int32_t>(id);
            std::strcpy(buffer, "/usr/bin/made-up");
            return 0;
        };
    }
};

TEST(ProcessCache, ConcurrentFlowsOfOneProcessResolveItOnce) {
    constexpr std::uint32_t tokens = 300;
    constexpr unsigned threads = 8;
    CountedTable<tokens> table;
    ProcessCache cache(table.resolver());
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<std::uint32_t> order(tokens);
            for (std::uint32_t i = 0; i < tokens; ++i)
                order[i] = i;
            std::shuffle(order.begin(), order.end(), std::minstd_rand(t));
            for (const auto n : order) {
                const auto process = cache.lookup(madeUpToken(n));
                if (!process || process->pid != n + 2 || process->path != "/usr/bin/made-up") {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
    for (std::uint32_t n = 0; n < tokens; ++n)
        EXPECT_EQ(table.calls[n + 2].load(), 1) << n;
}

TEST(ProcessCache, AnswersStayRightWhileEntriesAreEvicted) {
    constexpr std::uint32_t tokens = 3 * ProcessCache::capacity;
    constexpr unsigned threads = 8;
    CountedTable<tokens> table;
    ProcessCache cache(table.resolver());
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::minstd_rand random(t);
            for (int i = 0; i < 5000; ++i) {
                const auto n = static_cast<std::uint32_t>(random() % tokens);
                const auto process = cache.lookup(madeUpToken(n));
                if (!process || process->pid != n + 2)
                    wrong.fetch_add(1);
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrova
