#include "platform/capture/DirectPath.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/Limits.hpp"
#include "platform/SystemCall.hpp"
#include "platform/capture/Strands.hpp"

namespace kestrova::capture {
namespace {

namespace asio = boost::asio;

using Stream = asio::basic_stream_socket<asio::generic::stream_protocol, Strand>;
using Datagram = asio::basic_datagram_socket<asio::generic::datagram_protocol, Strand>;

constexpr std::size_t spliceChunk = 1 << 16;

int familyOf(const asio::ip::address& address) {
    return address.is_v4() ? AF_INET : AF_INET6;
}

// A pipe that moves bytes from one socket to another inside the kernel.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
    static std::optional<Pipe> open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return std::nullopt;
        return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    }
};

// Both connections of one directly carried TCP flow, on one strand.
class TCPCarrier : public std::enable_shared_from_this<TCPCarrier> {
  public:
    TCPCarrier(asio::any_io_executor executor, UniqueFd application, std::function<void()> done)
        : strand_(asio::make_strand(std::move(executor))),
          application_(strand_),
          destination_(strand_),
          done_(std::move(done)) {
        fd_ = application.get();
        boost::system::error_code ignored;
        application_.assign(asio::generic::stream_protocol(AF_INET, IPPROTO_TCP),
                            application.release(), ignored);
    }

    ~TCPCarrier() {
        if (done_)
            done_();
    }

    void start(TcpEndpoint destination) {
        asio::co_spawn(strand_, run(shared_from_this(), destination), asio::detached);
    }

  private:
    static OnStrand<void> run(std::shared_ptr<TCPCarrier> self, TcpEndpoint destination) {
        try {
            UniqueFd fd = bypassSocket(destination.address(), SOCK_STREAM);
            self->destination_.assign(
                asio::generic::stream_protocol(familyOf(destination.address()), IPPROTO_TCP),
                fd.release());
        } catch (const std::exception&) {
            self->fail();
            co_return;
        }
        const asio::generic::stream_protocol::endpoint target(destination.data(),
                                                              destination.size());
        auto [error] = co_await self->destination_.async_connect(target, onStrand);
        if (error) {
            self->fail();
            co_return;
        }
        asio::co_spawn(self->strand_, pump(self, true), asio::detached);
        asio::co_spawn(self->strand_, pump(self, false), asio::detached);
    }

    // One direction: outbound from the application to the destination, or back.
    static OnStrand<void> pump(std::shared_ptr<TCPCarrier> self, bool outbound) {
        Stream& from = outbound ? self->application_ : self->destination_;
        Stream& to = outbound ? self->destination_ : self->application_;
        auto pipe = Pipe::open();
        if (!pipe) {
            self->fail();
            co_return;
        }
        for (;;) {
            const ssize_t taken = retryOnInterrupt([&] {
                return ::splice(from.native_handle(), nullptr, pipe->write.get(), nullptr,
                                spliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            });
            if (taken == 0)
                break;
            if (taken < 0) {
                if (errno != EAGAIN) {
                    self->fail();
                    co_return;
                }
                auto [error] = co_await from.async_wait(Stream::wait_read, onStrand);
                if (error || self->failed_) {
                    self->fail();
                    co_return;
                }
                continue;
            }
            for (ssize_t left = taken; left > 0;) {
                const ssize_t given = retryOnInterrupt([&] {
                    return ::splice(pipe->read.get(), nullptr, to.native_handle(), nullptr,
                                    static_cast<std::size_t>(left),
                                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                });
                if (given > 0) {
                    left -= given;
                    continue;
                }
                if (given < 0 && errno != EAGAIN) {
                    self->fail();
                    co_return;
                }
                auto [error] = co_await to.async_wait(Stream::wait_write, onStrand);
                if (error || self->failed_) {
                    self->fail();
                    co_return;
                }
            }
        }
        // This side has ended its stream: the other learns it, and may still answer.
        boost::system::error_code ignored;
        to.shutdown(Stream::shutdown_send, ignored);
        if (++self->ended_ == 2)
            self->finish();
    }

    // Both streams ended: the connections close as they would have directly.
    void finish() {
        resetOnClose(fd_, false);
        boost::system::error_code ignored;
        application_.close(ignored);
        destination_.close(ignored);
    }

    // Anything else resets the application's connection, and the destination's.
    void fail() {
        if (failed_)
            return;
        failed_ = true;
        resetOnClose(fd_, true);
        if (destination_.is_open())
            resetOnClose(destination_.native_handle(), true);
        boost::system::error_code ignored;
        application_.close(ignored);
        destination_.close(ignored);
    }

    Strand strand_;
    Stream application_;
    Stream destination_;
    int fd_ = -1;
    int ended_ = 0;
    bool failed_ = false;
    std::function<void()> done_;
};

// One directly carried UDP flow: a connected socket with the bypass mark per destination.
class UDPCarrier : public std::enable_shared_from_this<UDPCarrier> {
  public:
    UDPCarrier(asio::any_io_executor executor, std::shared_ptr<CapturedUDPFlow> flow,
               std::function<void()> done)
        : strand_(asio::make_strand(std::move(executor))),
          flow_(std::move(flow)),
          done_(std::move(done)) {}

    ~UDPCarrier() {
        if (done_)
            done_();
    }

    void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

  private:
    static OnStrand<void> run(std::shared_ptr<UDPCarrier> self) {
        for (;;) {
            // The flow resumes us on its own strand's caller: ours.
            UDPReadResult batch = co_await asio::co_spawn(self->strand_, readBatch(self->flow_),
                                                          asio::use_awaitable_t<Strand>{});
            if (!batch || !batch->datagrams || !batch->endpoints || batch->datagrams->empty())
                break;
            for (std::size_t i = 0; i < batch->datagrams->size(); ++i) {
                const auto destination = socketEndpointOf((*batch->endpoints)[i]);
                if (!destination)
                    continue;
                if (const auto socket = self->socketFor(*destination)) {
                    const Bytes& datagram = (*batch->datagrams)[i];
                    ::send(socket->native_handle(), datagram.data(), datagram.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
                }
            }
        }
        boost::system::error_code ignored;
        for (auto& [destination, socket] : self->sockets_)
            socket->close(ignored);
        self->sockets_.clear();
        self->flow_->closeWithError();
    }

    static asio::awaitable<UDPReadResult> readBatch(std::shared_ptr<CapturedUDPFlow> flow) {
        co_return co_await flow->readDatagrams();
    }

    std::shared_ptr<Datagram> socketFor(const UdpEndpoint& destination) {
        if (const auto found = sockets_.find(destination); found != sockets_.end())
            return found->second;
        if (sockets_.size() >= Limits::datagramsPerRead)
            return nullptr;
        try {
            UniqueFd fd = bypassSocket(destination.address(), SOCK_DGRAM);
            if (::connect(fd.get(), destination.data(),
                          static_cast<socklen_t>(destination.size())) != 0) {
                return nullptr;
            }
            auto socket = std::make_shared<Datagram>(strand_);
            socket->assign(
                asio::generic::datagram_protocol(familyOf(destination.address()), IPPROTO_UDP),
                fd.release());
            sockets_.emplace(destination, socket);
            asio::co_spawn(strand_, answers(shared_from_this(), socket, destination),
                           asio::detached);
            return socket;
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    // What the destination sends back goes to the application from the destination.
    static OnStrand<void> answers(std::shared_ptr<UDPCarrier> self,
                                  std::shared_ptr<Datagram> socket, UdpEndpoint destination) {
        thread_local std::array<std::uint8_t, Limits::datagramLimit> buffer;
        for (;;) {
            auto [error] = co_await socket->async_wait(Datagram::wait_read, onStrand);
            if (error || !socket->is_open())
                co_return;
            for (;;) {
                const ssize_t count = retryOnInterrupt([&] {
                    return ::recv(socket->native_handle(), buffer.data(), buffer.size(),
                                  MSG_DONTWAIT | MSG_TRUNC);
                });
                if (count < 0)
                    break;  // drained, or an ICMP error: the destination's answer is silence
                if (static_cast<std::size_t>(count) > buffer.size())
                    continue;
                self->flow_->sendToApplication(Bytes(buffer.begin(), buffer.begin() + count),
                                               destination);
            }
        }
    }

    Strand strand_;
    std::shared_ptr<CapturedUDPFlow> flow_;
    std::map<UdpEndpoint, std::shared_ptr<Datagram>> sockets_;
    std::function<void()> done_;
};

}  // namespace

void carryTCPDirectly(asio::any_io_executor executor, UniqueFd application, TcpEndpoint destination,
                      std::function<void()> done) {
    auto carrier =
        std::make_shared<TCPCarrier>(std::move(executor), std::move(application), std::move(done));
    carrier->start(destination);
}

void carryUDPDirectly(asio::any_io_executor executor, std::shared_ptr<CapturedUDPFlow> flow,
                      std::function<void()> done) {
    auto carrier =
        std::make_shared<UDPCarrier>(std::move(executor), std::move(flow), std::move(done));
    carrier->start();
}

}  // namespace kestrova::capture
