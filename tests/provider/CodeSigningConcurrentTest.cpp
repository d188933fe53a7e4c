// Signed as the capture extension, like the other code-signing tests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/Errors.hpp"
#include "provider/EngineIdentity.hpp"
#include "tests/support/PeerProcess.hpp"

namespace kestrova {
namespace {

using testing::PeerProcess;
using testing::testPeerPath;

// The checks keep no state, so threads may run them at once and each gets its own answer.
TEST(CodeSigningConcurrent, ChecksRunningAtOnceEachGiveTheirOwnAnswer) {
    auto engine = PeerProcess::announced(testPeerPath("engine"));
    auto desktop = PeerProcess::announced(testPeerPath("desktop"));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const pid_t pid = t % 2 == 0 ? engine.pid() : desktop.pid();
            for (int i = 0; i < 10; ++i) {
                bool accepted = true;
                try {
                    EngineIdentity::verify(pid);
                } catch (IPCError) {
                    accepted = false;
                }
                if (accepted != (pid == engine.pid()))
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kestrova
