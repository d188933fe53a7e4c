#include "tests/provider/ProviderTestSupport.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lifecycle/HelperRequest.hpp"
#include "lifecycle/ProviderConfiguration.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/SystemCall.hpp"
#include "provider/EngineMessages.hpp"

namespace kestrova::testing {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Polls `condition` until it holds or the guard passes.
template <typename Condition>
bool pollUntil(Condition condition) {
    const auto end = Clock::now() + eventGuard;
    while (!condition()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

EngineSocketFolder::EngineSocketFolder(const Uuid& session)
    : socket_(HelperRequest::engineSocketPath(::getuid(), session.lowercase())) {
    folder_ = std::filesystem::path(socket_).parent_path().string();
    if (::mkdir(folder_.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "mkdir " + folder_);
}

EngineSocketFolder::~EngineSocketFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

ProtocolConfiguration storedConfiguration(const StartParameters& parameters) {
    return ProviderConfiguration::providerProtocol(parameters, Uuid::random());
}

PeerSession::PeerSession()
    : engine(testPeerPath("engine")),
      session(Uuid::random()),
      folder(session),
      parameters{session, folder.socket(), engine.pid(), TestPeer::randomCapability()},
      peer(folder.socket(), parameters.capability) {}

ProviderRig::ProviderRig(ProtocolConfiguration configuration,
                         std::shared_ptr<TransparentProxyProvider> provider)
    : provider_(std::move(provider)),
      host_(pool_.get_executor(), std::move(configuration), provider_),
      cancelled_(cancel_.get_future()) {
    host_.onCancel([this] { cancel_.set_value(); });
}

ProviderRig::~ProviderRig() {
    finish();
}

std::future<void> ProviderRig::startAsync() {
    return asio::co_spawn(pool_, host_.start(), asio::use_future);
}

std::exception_ptr ProviderRig::start() {
    try {
        startAsync().get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void ProviderRig::stop() {
    asio::co_spawn(pool_, host_.stop(ProviderStopReason::userInitiated), asio::use_future).get();
}

void ProviderRig::finish() {
    if (finished_)
        return;
    finished_ = true;
    stop();
    // Every task the provider started ends once its session has; one that runs on would keep
    // the pool from finishing, and is cut off here.
    auto joined = std::async(std::launch::async, [this] { pool_.join(); });
    if (joined.wait_for(eventGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the provider left a task running after its session had ended";
        pool_.stop();
    }
    joined.get();
}

bool ProviderRig::awaitCancel() {
    return cancelled_.wait_for(eventGuard) == std::future_status::ready;
}

bool ControlFeed::send(const std::vector<std::string>& actions) {
    ZuzovidevIpc_InterceptConf message;
    for (const auto& action : actions)
        message.add_actions(action);
    return sendFrame(encode(message));
}

bool ControlFeed::sendFrame(ByteView payload) {
    Bytes frame;
    const auto length = static_cast<std::uint32_t>(payload.size());
    frame.push_back(static_cast<std::uint8_t>(length >> 24));
    frame.push_back(static_cast<std::uint8_t>(length >> 16));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return sendStream(std::move(frame));
}

bool ControlFeed::sendStream(Bytes bytes) {
    if (primed_ && !bytes.empty()) {
        if (bytes.front() != 0)
            throw std::logic_error("control feed: after settle() the stream must go on with 0");
        bytes.erase(bytes.begin());
        primed_ = false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = retryOnInterrupt([&] {
            return ::send(connection_.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        });
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return false;
        if (n < 0)
            throw std::system_error(errno, std::generic_category(), "control feed: send");
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ControlFeed::settle() {
    // The bytes a Unix stream socket has sent stay charged to it until the reader has taken
    // them (or has gone).
    auto drained = [&] {
        return pollUntil([&] {
            int unread = 0;
            if (::ioctl(connection_.fd(), SIOCOUTQ, &unread) != 0)
                throw std::system_error(errno, std::generic_category(), "control feed: SIOCOUTQ");
            return unread == 0;
        });
    };
    if (!primed_) {
        // Every frame so far is in the provider's hands (applied, or read ahead and waiting)
        // before the first byte of the next header goes: it is read only once the provider
        // wants more than it holds, after it has applied every earlier frame.
        if (!drained())
            return false;
        const std::uint8_t first = 0;
        const ssize_t n = ::send(connection_.fd(), &first, 1, MSG_NOSIGNAL);
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return true;  // the provider has closed its end: it reads nothing any more
        if (n != 1)
            throw std::system_error(errno, std::generic_category(), "control feed: send");
        primed_ = true;
    }
    return drained();
}

bool ControlFeed::keptOpen() {
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(connection_.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool ControlFeed::awaitClosedByProvider() {
    return pollUntil([&] { return !keptOpen(); });
}

std::vector<std::string> interceptionOn(pid_t enginePID) {
    return {"!" + std::to_string(enginePID)};
}

Bytes tokenOf(pid_t pid) {
    const auto token = ProcessInfo::auditToken(pid);
    if (!token)
        throw std::runtime_error("no audit token for process " + std::to_string(pid));
    const auto bytes = token->bytes();
    return Bytes(bytes.begin(), bytes.end());
}

std::shared_ptr<InMemoryTCPFlow> flowFrom(pid_t pid, bool holdOpen, std::string port) {
    auto flow =
        InMemoryTCPFlow::create(endpointWithHostname("127.0.0.1", std::move(port)), tokenOf(pid));
    if (holdOpen)
        flow->holdNextOpen();
    return flow;
}

std::shared_ptr<InMemoryTCPFlow> offerUntilTaken(TransparentProxyProvider& provider, pid_t pid,
                                                 bool holdOpen) {
    std::shared_ptr<InMemoryTCPFlow> taken;
    pollUntil([&] {
        auto flow = flowFrom(pid, holdOpen);
        if (!provider.handleNewFlow(flow))
            return false;
        taken = std::move(flow);
        return true;
    });
    return taken;
}

bool awaitClosed(const InMemoryTCPFlow& flow) {
    return flow.waitForClosed(eventGuard);
}

}  // namespace kestrova::testing
