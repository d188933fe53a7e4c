#include "platform/extension/ExtensionHost.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <limits>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "platform/Deadline.hpp"
#include "platform/DescriptorLimit.hpp"

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "platform/Limits.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/SystemCall.hpp"
#include "platform/capture/CaptureSource.hpp"
#include "platform/extension/ControlPeer.hpp"
#include "platform/extension/HandedFlow.hpp"
#include "platform/extension/ProviderHost.hpp"
#include "platform/netext/ControlChannel.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/netext/Records.hpp"

namespace kestrova {
namespace asio = boost::asio;
using netext::ConnectionRecord;
using netext::PreferencesFiles;
namespace ControlChannel = netext::ControlChannel;

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Socket = asio::local::stream_protocol::socket;

constexpr std::size_t domainMax = 256;

// Control connections accepted whose request has not yet been read and its sender checked: each
// holds a descriptor, so a process that opens them without a word is held to a few of them, and all
// processes together to a bounded number, far below the descriptors the flows need.
constexpr std::size_t pendingPerPeer = 16;
constexpr std::size_t pendingInAll = 128;
// A sender writes its request header at once; one that is silent this long is cut off, so that
// idle connections cannot keep the pending places taken for the whole request time-out.
constexpr auto headerDeadline = std::chrono::seconds(2);
// Without a descriptor to accept into, the waiting connections stay in the listener's backlog
// while accepting pauses: readiness would otherwise wake the loop at once, for ever.
constexpr auto acceptPause = std::chrono::milliseconds(100);

ConnectionError fromErrorObject(ErrorObject object) {
    return {std::string(object.domain), object.code};
}

ConnectionError vpnError(VPNError error) {
    return {vpnErrorCategory().name(), static_cast<std::int64_t>(error)};
}

std::chrono::steady_clock::duration timeout(Limits::Seconds seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
}

// The session's engine as its configuration names it. Settings apply only from the provider's
// start, after it has checked that process's code signature.
std::optional<pid_t> engineOf(const ProtocolConfiguration& configuration) {
    const auto* protocol = std::get_if<TunnelProviderProtocol>(&configuration);
    if (!protocol || !protocol->providerConfiguration)
        return std::nullopt;
    const auto entry = protocol->providerConfiguration->find(std::string_view("enginePID"));
    if (entry == protocol->providerConfiguration->end())
        return std::nullopt;
    const auto pid = entry->second.asInteger();
    if (!pid || *pid < 2 || *pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<pid_t>(*pid);
}

struct ExtensionSelf {
    pid_t pid;
    std::uint64_t startTime;
};

// Writes the connection's state only while it still names this process: a state that another
// launch has taken over, or that is gone with its configuration, is not ours to change.
class StateRecorder {
  public:
    StateRecorder(const PreferencesFiles& files, std::string identifier, ExtensionSelf self)
        : files_(files), identifier_(std::move(identifier)), self_(self) {}

    // True when the start may be reported as connected; false when a stop was asked for meanwhile
    // (the state then says disconnecting and stays so).
    bool connected() {
        bool stopAsked = false;
        update([&](ConnectionRecord& record) {
            if (record.status == VPNStatus::disconnecting) {
                stopAsked = true;
                return false;
            }
            record.status = VPNStatus::connected;
            record.error.reset();
            return true;
        });
        return !stopAsked;
    }

    void failed(ConnectionError error) {
        if (error.domain.size() > domainMax)
            error.domain.resize(domainMax);
        update([&](ConnectionRecord& record) {
            record.status = VPNStatus::disconnected;
            record.error = error;
            return true;
        });
    }

    void disconnecting() {
        update([](ConnectionRecord& record) {
            if (record.status == VPNStatus::disconnecting ||
                record.status == VPNStatus::disconnected) {
                return false;
            }
            record.status = VPNStatus::disconnecting;
            return true;
        });
    }

    // A configuration removed while its extension ran leaves no state behind it.
    void forgetIfRemoved() {
        try {
            const auto lock = files_.lock();
            if (files_.readConfiguration(identifier_).status != netext::FileRead::Status::missing) {
                return;
            }
            const auto record = files_.readConnection(identifier_);
            if (record && isOwn(*record))
                files_.removeConnection(identifier_);
        } catch (const PreferencesError&) {
        }
    }

  private:
    bool isOwn(const ConnectionRecord& record) const {
        return record.pid == self_.pid && record.startTime == self_.startTime;
    }

    template <typename Change>
    void update(Change change) {
        try {
            const auto lock = files_.lock();
            auto record = files_.readConnection(identifier_);
            if (!record || !isOwn(*record))
                return;
            if (change(*record))
                files_.writeConnection(identifier_, *record);
        } catch (const PreferencesError&) {
            // A state that cannot be written leaves the last one standing; the process's end still
            // shows as disconnected.
        }
    }

    const PreferencesFiles& files_;
    std::string identifier_;
    ExtensionSelf self_;
};

// The control socket: bound to this process's own name in the sockets folder (whose paths are
// short whatever the state root's), replacing a stale socket that a dead process with the same id
// left there.
UniqueFd bindControlSocket(const PreferencesFiles& files, pid_t self) {
    const std::filesystem::path path = files.socketPath(self);
    const auto refuse = [&](int number, std::string detail = {}) {
        diagnosis::note({"bind the extension's control socket",
                         std::string(diagnosis::errorName(VPNError::connectionFailed)), number,
                         path.string(), std::move(detail)});
        return UniqueFd();
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(address.sun_path))
        return refuse(ENAMETOOLONG, "longer than a Unix socket's path may be");
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return refuse(errno);
    try {
        files.sockets().removeFile(files.socketName(self));
    } catch (const PreferencesError&) {
        return refuse(0, "a stale socket there cannot be removed");
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return refuse(errno);
    }
    // The folder is private already; the socket itself is narrowed as well.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        const int number = errno;
        ::unlink(path.c_str());
        return refuse(number);
    }
    return fd;
}

class Host : public std::enable_shared_from_this<Host> {
  public:
    Host(asio::thread_pool& pool, StateRecorder& recorder, UniqueFd listener,
         ProtocolConfiguration configuration, std::shared_ptr<ProxyProvider> provider)
        : pool_(pool),
          recorder_(recorder),
          strand_(asio::make_strand(asio::any_io_executor(pool.get_executor()))),
          acceptor_(strand_),
          acceptPause_(strand_),
          stopEvent_(strand_),
          drained_(strand_),
          signals_(strand_, SIGTERM),
          provider_(pool.get_executor(), std::move(configuration), std::move(provider)),
          team_(ownTeam(CaptureIdentity::provider)) {
        boost::system::error_code ignored;
        acceptor_.assign(asio::local::stream_protocol(), listener.release(), ignored);
        stopEvent_.expires_at(asio::steady_timer::time_point::max());
    }

    // Runs the whole life of the provider; returns once it has ended. True after a stop.
    bool run() {
        auto self = shared_from_this();
        // Weak: the provider's context lives inside this host and must not keep it alive.
        provider_.onCancel([weak = weak_from_this()] {
            if (auto host = weak.lock()) {
                asio::post(host->strand_,
                           [host] { host->requestStop(ProviderStopReason::providerDisabled); });
            }
        });
        // The machine's flows reach the provider once its settings apply; weak, since the
        // capture lives inside this host.
        capture_ = capture::CaptureSource::create(
            pool_.get_executor(), [weak = weak_from_this()](std::shared_ptr<AppProxyFlow> flow) {
                const auto host = weak.lock();
                return host && host->provider_.deliverNewFlow(std::move(flow));
            });
        // The engine's own connections never reach the capture (the provider would decline
        // them and they would be carried directly).
        provider_.onNetworkSettings(
            [capture = capture_, engine = engineOf(provider_.provider()->protocolConfiguration())](
                const std::optional<TransparentProxyNetworkSettings>& settings) {
                capture->exclude(engine);
                capture->apply(settings);
            });
        signals_.async_wait([self](const boost::system::error_code& error, int) {
            if (!error)
                self->requestStop(ProviderStopReason::none);
        });
        asio::co_spawn(strand_, accept(), asio::detached);
        asio::co_spawn(strand_, life(), asio::detached);
        return ended_.get_future().get();
    }

    // Called once everything has ended and the pool has stopped.
    void close() {
        if (capture_)
            capture_->stop();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        acceptPause_.cancel();
        signals_.cancel(ignored);
    }

  private:
    asio::awaitable<void> life() {
        std::exception_ptr failure;
        try {
            co_await provider_.start();
        } catch (...) {
            // The boundary of the provider's start: whatever it threw is recorded as its error
            // object below, and the extension ends.
            failure = std::current_exception();
        }
        if (failure) {
            recorder_.failed(errorObjectOf(failure));
            finish(false);
            co_return;
        }
        if (!recorder_.connected() && !stopReason_)
            stopReason_ = ProviderStopReason::userInitiated;
        if (!stopReason_) {
            boost::system::error_code woken;
            co_await stopEvent_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
        recorder_.disconnecting();
        co_await provider_.stop(stopReason_.value_or(ProviderStopReason::userInitiated));
        // Capture ends with the session: new flows go direct again.
        capture_->stop();
        co_await drainReplies();
        finish(true);
    }

    // On the strand.
    void requestStop(ProviderStopReason reason) {
        if (stopReason_ || finished_)
            return;
        stopReason_ = reason;
        // While the start runs the state says disconnecting at once; the stop itself follows the
        // start's end, so the provider never sees its stop overtake its start.
        recorder_.disconnecting();
        stopEvent_.cancel();
    }

    void finish(bool stopped) {
        if (finished_)
            return;
        finished_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        acceptPause_.cancel();
        ended_.set_value(stopped);
    }

    // A place among the pending control connections, given back (on the host's strand) once the
    // request has been read and its sender checked, or the connection has gone.
    class PendingPlace {
      public:
        PendingPlace(std::shared_ptr<Host> host, pid_t peer)
            : host_(std::move(host)), peer_(peer) {}
        ~PendingPlace() { release(); }
        PendingPlace(const PendingPlace&) = delete;
        PendingPlace& operator=(const PendingPlace&) = delete;

        void release() {
            if (!host_)
                return;
            std::shared_ptr<Host> host = std::move(host_);
            Strand strand = host->strand_;
            asio::post(strand, [host = std::move(host), peer = peer_] {
                --host->pendingInAll_;
                const auto entry = host->pendingByPeer_.find(peer);
                if (entry != host->pendingByPeer_.end() && --entry->second == 0)
                    host->pendingByPeer_.erase(entry);
            });
        }

      private:
        std::shared_ptr<Host> host_;
        pid_t peer_;
    };

    // On the strand: a place for a new connection of `peer`, or none when the caps are reached.
    std::shared_ptr<PendingPlace> takePendingPlace(pid_t peer) {
        auto& ofPeer = pendingByPeer_[peer];
        if (ofPeer >= pendingPerPeer || pendingInAll_ >= pendingInAll) {
            if (ofPeer == 0)
                pendingByPeer_.erase(peer);
            return nullptr;
        }
        ++ofPeer;
        ++pendingInAll_;
        return std::make_shared<PendingPlace>(shared_from_this(), peer);
    }

    asio::awaitable<void> accept() {
        auto self = shared_from_this();
        while (!finished_) {
            boost::system::error_code error;
            co_await acceptor_.async_wait(asio::socket_base::wait_read,
                                          asio::redirect_error(asio::use_awaitable, error));
            if (error || finished_)
                co_return;
            const int fd = retryOnInterrupt([&] {
                return ::accept4(acceptor_.native_handle(), nullptr, nullptr,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
            });
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    acceptPause_.expires_after(acceptPause);
                    co_await acceptPause_.async_wait(
                        asio::redirect_error(asio::use_awaitable, error));
                }
                continue;
            }
            UniqueFd connection(fd);
            // The pidfd is taken now, while the connecting process is known to be the one the
            // kernel recorded: every later check asks about that process, never about its id.
            auto peer = ControlPeer::of(connection.get());
            if (!peer)
                continue;
            auto place = takePendingPlace(peer->pid());
            if (!place)
                continue;
            auto strand = asio::make_strand(asio::any_io_executor(pool_.get_executor()));
            auto socket = std::make_shared<Socket>(strand);
            socket->assign(asio::local::stream_protocol(), connection.release(), error);
            if (error)
                continue;
            asio::co_spawn(
                strand,
                serve(socket, std::make_shared<ControlPeer>(std::move(*peer)), std::move(place)),
                asio::detached);
        }
    }

    // Who may ask what: stop and app messages come from the helper, which owns the configuration;
    // flows from the team's own signed tools. Both of this program's own team.
    bool permits(const ControlPeer& peer, ControlChannel::RequestKind kind) const {
        if (!team_)
            return false;
        if (kind == ControlChannel::RequestKind::flow)
            return peer.signedBy(*team_, {});
        return peer.signedBy(*team_, CaptureIdentity::helper);
    }

    // One request per connection: its header within a short deadline, the whole exchange within
    // one deadline.
    asio::awaitable<void> serve(std::shared_ptr<Socket> socket, std::shared_ptr<ControlPeer> peer,
                                std::shared_ptr<PendingPlace> place) {
        auto self = shared_from_this();
        // On the connection's strand, where its socket is used.
        auto deadline =
            Deadline::create(socket->get_executor(), [weak = std::weak_ptr<Socket>(socket)] {
                boost::system::error_code ignored;
                if (auto closing = weak.lock())
                    closing->close(ignored);
            });
        deadline->expiresAfter(headerDeadline);
        try {
            ControlChannel::Header header{};
            std::vector<UniqueFd> passed;
            const bool complete = co_await receiveHeader(*socket, header, passed);
            const auto request =
                complete ? ControlChannel::decodeRequestHeader(header) : std::nullopt;
            // A descriptor belongs to a flow request, and a flow request has exactly one.
            const bool isFlow = request && request->kind == ControlChannel::RequestKind::flow;
            if (!request || passed.size() != (isFlow ? 1U : 0U) || !permits(*peer, request->kind)) {
                deadline->clear();
                co_return;
            }
            // The rest of the exchange has the request's whole time.
            deadline->expiresAfter(Limits::controlRequestTimeout);
            if (request->kind == ControlChannel::RequestKind::stop) {
                deadline->clear();
                asio::post(strand_,
                           [self] { self->requestStop(ProviderStopReason::userInitiated); });
                co_return;
            }
            Bytes message(request->length);
            co_await asio::async_read(*socket, asio::buffer(message), asio::use_awaitable);
            place->release();
            if (isFlow) {
                deadline->clear();
                // Named, not made inside the co_await: g++ 12 destroys such a lambda twice.
                FlowOffer offer = [self](std::shared_ptr<AppProxyFlow> flow) {
                    return self->provider_.deliverNewFlow(std::move(flow));
                };
                co_await carryHandedFlow(socket, message, std::move(passed.front()),
                                         peer->auditToken(), pool_.get_executor(),
                                         std::move(offer));
                co_return;
            }
            // The reply goes back on the connection's strand whichever thread the provider
            // answers on; the deadline keeps covering a provider that never answers. Weak: a
            // provider may keep a completion for as long as it lives.
            provider_.deliverAppMessage(std::move(message), [weak = weak_from_this(), socket,
                                                             deadline](std::optional<Bytes> reply) {
                auto host = weak.lock();
                if (!host)
                    return;
                ++host->repliesInFlight_;
                asio::co_spawn(socket->get_executor(),
                               sendReply(host, socket, deadline, std::move(reply)), asio::detached);
            });
        } catch (const boost::system::system_error&) {
            deadline->clear();
        }
    }

    // The request header, and the descriptors that came with it. False at an early end or error.
    static asio::awaitable<bool> receiveHeader(Socket& socket, ControlChannel::Header& header,
                                               std::vector<UniqueFd>& passed) {
        std::size_t got = 0;
        while (got < header.size()) {
            const ssize_t n = ControlChannel::receive(socket.native_handle(),
                                                      std::span(header).subspan(got), passed);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                co_return false;
            co_await socket.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
        }
        co_return true;
    }

    static asio::awaitable<void> sendReply(std::shared_ptr<Host> host,
                                           std::shared_ptr<Socket> socket,
                                           std::shared_ptr<Deadline> deadline,
                                           std::optional<Bytes> reply) {
        const Bytes frame = ControlChannel::encodeReply(reply);
        boost::system::error_code error;
        co_await asio::async_write(*socket, asio::buffer(frame),
                                   asio::redirect_error(asio::use_awaitable, error));
        deadline->clear();
        socket->close(error);
        if (--host->repliesInFlight_ == 0) {
            asio::post(host->strand_, [host] { host->drained_.cancel(); });
        }
    }

    // A reply handed over before the stop ended still reaches its sender, within the deadline
    // that bounds every exchange.
    asio::awaitable<void> drainReplies() {
        drained_.expires_after(timeout(Limits::controlRequestTimeout));
        while (repliesInFlight_ > 0) {
            boost::system::error_code woken;
            co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
            if (!woken)
                co_return;  // the deadline passed
        }
    }

    asio::thread_pool& pool_;
    StateRecorder& recorder_;
    Strand strand_;
    // Touched only on strand_.
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer acceptPause_;
    std::unordered_map<pid_t, std::size_t> pendingByPeer_;
    std::size_t pendingInAll_ = 0;
    asio::steady_timer stopEvent_;
    asio::steady_timer drained_;
    std::atomic<int> repliesInFlight_{0};
    asio::signal_set signals_;
    std::optional<ProviderStopReason> stopReason_;
    bool finished_ = false;
    std::promise<bool> ended_;

    ProviderHost provider_;
    std::shared_ptr<capture::CaptureSource> capture_;
    // The team whose processes may drive this extension: that of its own signature.
    const std::optional<std::string> team_;
};

}  // namespace

ConnectionError errorObjectOf(std::exception_ptr error) {
    // A cancellation has no error object of its own: the start reports an unknown error.
    if (const auto code = errorCodeOf(error); code && !isCancellation(*code))
        return fromErrorObject(errorObjectOf(*code));
    try {
        std::rethrow_exception(error);
    } catch (const nlohmann::json::exception& e) {
        return {std::string(jsonErrorDomain), e.id};
    } catch (...) {
        // The start's failure leaves the process here, whatever it is.
        return {std::string(unknownErrorDomain), 0};
    }
}

int runExtensionHost(int argc, char** argv, const ProviderFactory& factory) {
    ::signal(SIGPIPE, SIG_IGN);
    // Every admitted flow holds two descriptors (its socket and its engine connection), and a
    // session admits Limits::flowsPerSession of them, which the usual soft limit of 1,024
    // descriptors cannot hold: the extension raises its soft limit to the hard one.
    raiseDescriptorLimit();
    if (argc != 2 || !netext::isIdentifier(argv[1]))
        return 2;
    const std::string identifier = argv[1];

    std::optional<PreferencesFiles> files;
    try {
        files.emplace(PreferencesFiles::open());
    } catch (const PreferencesError&) {
        return 1;
    }
    const pid_t self = ::getpid();
    const auto startTime = ProcessInfo::startTime(self);
    if (!startTime)
        return 1;
    // Only a process that a connection launched runs a provider: one started by hand, or after
    // another launch took the connection over, would run where nobody can see or stop it.
    const auto launched = files->readConnection(identifier);
    if (!launched || launched->pid != self || launched->startTime != *startTime)
        return 1;
    StateRecorder recorder(*files, identifier, {self, *startTime});

    const auto read = files->readConfiguration(identifier);
    if (!read.record || !read.record->protocolConfiguration) {
        recorder.failed(vpnError(read.status == netext::FileRead::Status::missing
                                     ? VPNError::configurationStale
                                     : VPNError::configurationInvalid));
        recorder.forgetIfRemoved();
        return 1;
    }
    UniqueFd listener = bindControlSocket(*files, self);
    if (!listener) {
        recorder.failed(vpnError(VPNError::connectionFailed));
        return 1;
    }

    bool stopped = false;
    {
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
        asio::thread_pool pool(threads);
        std::shared_ptr<ProxyProvider> provider;
        try {
            provider = factory();
        } catch (...) {
            // The boundary of the provider's own code: a factory that throws made no provider,
            // which is recorded as the unknown start error below.
            provider.reset();
        }
        if (!provider) {
            recorder.failed({std::string(unknownErrorDomain), 0});
            ::unlink(files->socketPath(self).c_str());
            return 1;
        }
        auto host =
            std::make_shared<Host>(pool, recorder, std::move(listener),
                                   *read.record->protocolConfiguration, std::move(provider));
        stopped = host->run();
        // Whatever the provider still has running is cut off here: the process is ending.
        pool.stop();
        pool.join();
        host->close();
    }
    ::unlink(files->socketPath(self).c_str());
    recorder.forgetIfRemoved();
    return stopped ? 0 : 1;
}

}  // namespace kestrova

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer builds only. The host hands strands to co_spawn, which wraps each in an
// any_io_executor; the wrapper's shared count is released with a release decrement and an acquire
// fence, and ThreadSanitizer does not model fences, so the last release on a pool thread reads as a
// race with an earlier one on another thread. Only that release is left out of the reports.
extern "C" const char* __tsan_default_suppressions() {
    return "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif
