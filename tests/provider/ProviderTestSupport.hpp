#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "base/Bytes.hpp"
#include "base/StartParameters.hpp"
#include "base/Uuid.hpp"
#include "platform/TunnelProviderProtocol.hpp"
#include "platform/extension/ProviderHost.hpp"
#include "platform/netext/PreferencesError.hpp"
#include "provider/TransparentProxyProvider.hpp"
#include "tests/support/InMemoryFlow.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/TestPeer.hpp"

namespace kestrova {
// For test failure messages.
inline void PrintTo(const ConnectionError& error, std::ostream* out) {
    *out << error.domain << " " << error.code;
}
}  // namespace kestrova

// Driving a TransparentProxyProvider in the test process, with the engine's side played by the
// test (TestPeer) or by the reference engine.
namespace kestrova::testing {

// How long a test waits for an event before it gives up as hung. Not a measure of speed.
inline constexpr std::chrono::seconds eventGuard{30};

// The folder a session's engine socket must live in, /private/tmp/kestrova-capture-<uid>-<session>
// (mode 0700); removed with everything in it when the object goes.
class EngineSocketFolder {
  public:
    explicit EngineSocketFolder(const Uuid& session);
    ~EngineSocketFolder();
    EngineSocketFolder(const EngineSocketFolder&) = delete;
    EngineSocketFolder& operator=(const EngineSocketFolder&) = delete;

    const std::string& socket() const { return socket_; }

  private:
    std::string folder_;
    std::string socket_;
};

// The configuration the helper stores for a session.
ProtocolConfiguration storedConfiguration(const StartParameters& parameters);

// A session whose engine is played by the test: a signed engine process that the signature
// check finds, and a TestPeer listening on the session's socket.
struct PeerSession {
    PeerSession();

    PeerProcess engine;
    Uuid session;
    EngineSocketFolder folder;
    StartParameters parameters;
    TestPeer peer;

    ProtocolConfiguration configuration() const { return storedConfiguration(parameters); }
};

// The provider in a host of its own, on a pool of its own.
class ProviderRig {
  public:
    explicit ProviderRig(ProtocolConfiguration configuration,
                         std::shared_ptr<TransparentProxyProvider> provider =
                             std::make_shared<TransparentProxyProvider>());
    // finish(), when the test has not.
    ~ProviderRig();
    ProviderRig(const ProviderRig&) = delete;
    ProviderRig& operator=(const ProviderRig&) = delete;

    // The start entry on the pool.
    std::future<void> startAsync();
    // The start entry to its end: its failure, or null.
    std::exception_ptr start();
    // The stop entry to its end.
    void stop();
    // Stops the provider and waits until every task on the pool has ended; the rig is done.
    void finish();

    // True once the provider has cancelled itself (waits up to eventGuard).
    bool awaitCancel();
    bool cancelled() const { return host_.cancelled(); }

    TransparentProxyProvider& provider() { return *provider_; }
    ProviderHost& host() { return host_; }
    boost::asio::any_io_executor executor() { return pool_.get_executor(); }

  private:
    boost::asio::thread_pool pool_{4};
    std::shared_ptr<TransparentProxyProvider> provider_;
    ProviderHost host_;
    std::promise<void> cancel_;
    std::future<void> cancelled_;
    bool finished_ = false;
};

// The engine's end of a control connection, able to tell when the provider has applied every
// frame sent so far. The provider reads from the socket only when the bytes it has read ahead
// fall short of what it needs, so once it has taken the first byte of a header sent after every
// earlier frame had reached it, it has finished with all of them.
class ControlFeed {
  public:
    explicit ControlFeed(PeerConnection connection) : connection_(std::move(connection)) {}

    // One InterceptConf frame with these actions. Each send is false when the provider had
    // closed its end already.
    bool send(const std::vector<std::string>& actions);
    // One frame with this payload.
    bool sendFrame(ByteView payload);
    // Bytes as they are, continuing the stream (which settle() may have begun with a 0 byte).
    bool sendStream(Bytes bytes);
    // Returns once the provider has taken in every byte sent so far and is reading the next
    // frame (or has closed the connection); false when that did not happen within eventGuard.
    bool settle();
    // True while the provider keeps its end open; looks without waiting.
    bool keptOpen();
    // Waits until the provider has closed its end.
    bool awaitClosedByProvider();

    PeerConnection& connection() { return connection_; }

  private:
    PeerConnection connection_;
    bool primed_ = false;  // the first byte of the next header is on its way
};

// The interception message of an engine with this process id.
std::vector<std::string> interceptionOn(pid_t enginePID);

// The audit token of a running process.
Bytes tokenOf(pid_t pid);

// An in-memory TCP flow from `pid` (its real token) to a loopback destination. With `holdOpen`
// its open stays pending until the flow is closed, so that its session stays registered and
// never connects to the engine.
std::shared_ptr<InMemoryTCPFlow> flowFrom(pid_t pid, bool holdOpen = true, std::string port = "9");

// Offers a new flow of `pid` until the provider takes one, or eventGuard passes; the flow taken.
std::shared_ptr<InMemoryTCPFlow> offerUntilTaken(TransparentProxyProvider& provider, pid_t pid,
                                                 bool holdOpen = true);

// Waits until both sides of the flow have been closed.
bool awaitClosed(const InMemoryTCPFlow& flow);

}  // namespace kestrova::testing
