// Flows offered from several threads at once while the session under them changes: interception
// switched on again and again, quiesced, ended by a stop or a quiesce request, replaced by a new
// start. Meant for ThreadSanitizer as much as for its own checks.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "provider/ProviderMessage.hpp"
#include "tests/provider/ProviderTestSupport.hpp"

namespace kestrova {
namespace {

using testing::ControlFeed;
using testing::flowFrom;
using testing::PeerSession;
using testing::ProviderRig;

constexpr int offeringThreads = 4;
constexpr int rounds = 8;
constexpr int interceptionMessagesPerRound = 16;

enum class RoundEnd { quiesceFrame, quiesceRequest, stop, nextStart };

std::string quiesceRequest(const StartParameters& parameters) {
    return R"({"protocolVersion":1,"operation":"quiesce","session":")" +
           parameters.session.lowercase() + R"(","capability":")" + parameters.capability + R"("})";
}

class Offering {
  public:
    explicit Offering(TransparentProxyProvider& provider) {
        for (int i = 0; i < offeringThreads; ++i) {
            threads_.emplace_back([this, &provider] {
                while (!done_) {
                    auto flow = flowFrom(::getpid());
                    if (!provider.handleNewFlow(flow))
                        continue;
                    std::lock_guard guard(lock_);
                    taken_.push_back(std::move(flow));
                }
            });
        }
    }
    ~Offering() { finish(); }

    void finish() {
        done_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable())
                thread.join();
        }
    }

    std::size_t takenCount() {
        std::lock_guard guard(lock_);
        return taken_.size();
    }

    std::vector<std::shared_ptr<InMemoryTCPFlow>> taken() {
        std::lock_guard guard(lock_);
        return taken_;
    }

  private:
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::vector<std::shared_ptr<InMemoryTCPFlow>> taken_;
    std::vector<std::thread> threads_;
};

TEST(ProviderConcurrency, EveryFlowTakenWhileSessionsChangeIsClosedWithItsSession) {
    PeerSession session;
    ProviderRig rig(session.configuration());
    auto& provider = rig.provider();
    Offering offering(provider);
    const Bytes request = bytesOf(quiesceRequest(session.parameters));

    // With `racing`, quiesce requests for the session arrive from another thread while the start
    // runs: each ends at most the session it was checked against, the old one or the new one.
    auto startSession = [&](bool racing) {
        std::atomic<bool> started{false};
        std::thread requests;
        if (racing) {
            requests = std::thread([&] {
                while (!started)
                    provider.handleAppMessage(request, [](std::optional<Bytes>) {});
            });
        }
        auto start = rig.startAsync();
        ControlFeed feed(session.peer.accept());
        start.get();
        started = true;
        if (requests.joinable())
            requests.join();
        return feed;
    };

    std::optional<ControlFeed> feed = startSession(false);
    for (int round = 0; round < rounds; ++round) {
        // The interception message, again and again while flows are offered. A racing request
        // may have ended this session already; then the provider has closed its end.
        for (int i = 0; i < interceptionMessagesPerRound; ++i)
            feed->send(testing::interceptionOn(session.engine.pid()));
        ASSERT_TRUE(feed->settle());

        switch (static_cast<RoundEnd>(round % 4)) {
            case RoundEnd::quiesceFrame:
                feed->sendFrame({});
                ASSERT_TRUE(feed->settle());
                break;
            case RoundEnd::quiesceRequest:
                provider.handleAppMessage(request, nullptr);
                break;
            case RoundEnd::stop:
                rig.stop();
                break;
            case RoundEnd::nextStart:
                feed = startSession(round % 2 == 1);
                continue;
        }
        // Whatever ended the session, nothing is taken until the next start.
        EXPECT_FALSE(provider.handleNewFlow(flowFrom(::getpid()))) << "round " << round;
        feed = startSession(round % 2 == 1);
    }

    offering.finish();
    rig.finish();
    const auto taken = offering.taken();
    EXPECT_GT(taken.size(), 0u);
    for (std::size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i]->closeWithErrorCount(), 1u) << "flow " << i;
    }
    // Every control task that ended found its session replaced or ended already.
    EXPECT_FALSE(rig.cancelled());
}

}  // namespace
}  // namespace kestrova
