#include "platform/preferences/ProviderMessenger.hpp"

#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/Deadline.hpp"
#include "platform/Limits.hpp"
#include "platform/netext/ControlChannel.hpp"

namespace kestrova {
namespace asio = boost::asio;

namespace {

struct Exchange {
    Exchange(asio::io_context& io, Bytes request, ProviderMessageResponseHandler handler)
        : socket(io), request(std::move(request)), handler(std::move(handler)) {}

    void finish(std::optional<Bytes> reply) {
        if (done)
            return;
        done = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        if (deadline)
            deadline->clear();
        if (!handler)
            return;
        auto call = std::move(handler);
        // A handler that throws must not take the thread, and with it every other exchange, down.
        try {
            call(std::move(reply));
        } catch (...) {
            // The boundary of the caller's completion, which has nobody above it on this thread.
        }
    }

    asio::local::stream_protocol::socket socket;
    std::shared_ptr<Deadline> deadline;
    Bytes request;
    ProviderMessageResponseHandler handler;
    bool done = false;
};

}  // namespace

// Everything the thread touches. The thread holds a reference of its own, so that the messenger
// may go even from inside a response handler (the thread then cannot be joined by itself and ends
// on its own once that handler returns).
struct ProviderMessenger::Worker : std::enable_shared_from_this<Worker> {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    // Touched only on the thread.
    std::set<std::shared_ptr<Exchange>> pending;
    bool stopping = false;

    asio::awaitable<void> run(std::shared_ptr<Exchange> exchange) {
        namespace ControlChannel = netext::ControlChannel;
        // On the thread, like everything else of the exchange. Weak: an exchange that has ended
        // goes, whatever its deadline.
        exchange->deadline =
            Deadline::create(io.get_executor(), [weak = std::weak_ptr<Exchange>(exchange)] {
                if (auto ending = weak.lock())
                    ending->finish(std::nullopt);
            });
        exchange->deadline->expiresAfter(Limits::providerMessageTimeout);
        std::optional<Bytes> reply;
        try {
            co_await asio::async_write(exchange->socket, asio::buffer(exchange->request),
                                       asio::use_awaitable);
            ControlChannel::Header header{};
            co_await asio::async_read(exchange->socket, asio::buffer(header), asio::use_awaitable);
            if (auto decoded = ControlChannel::decodeReplyHeader(header);
                decoded && decoded->present) {
                Bytes payload(decoded->length);
                co_await asio::async_read(exchange->socket, asio::buffer(payload),
                                          asio::use_awaitable);
                reply = std::move(payload);
            }
        } catch (const boost::system::system_error&) {
            reply.reset();
        }
        exchange->finish(std::move(reply));
        pending.erase(exchange);
    }

    void start(UniqueFd socket, Bytes request, ProviderMessageResponseHandler handler) {
        auto exchange = std::make_shared<Exchange>(io, std::move(request), std::move(handler));
        if (stopping) {
            exchange->finish(std::nullopt);
            return;
        }
        boost::system::error_code error;
        exchange->socket.assign(asio::local::stream_protocol(), socket.get(), error);
        if (error) {
            exchange->finish(std::nullopt);
            return;
        }
        socket.release();
        pending.insert(exchange);
        asio::co_spawn(io, run(exchange), asio::detached);
    }

    void stop() {
        stopping = true;
        // Closing fails every pending read and write, so each exchange ends with no reply.
        for (const auto& exchange : std::set(pending))
            exchange->finish(std::nullopt);
        work.reset();
    }
};

ProviderMessenger::ProviderMessenger() = default;

ProviderMessenger::~ProviderMessenger() {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard guard(lock_);
        worker = std::move(worker_);
    }
    if (!worker)
        return;
    asio::post(worker->io, [worker] { worker->stop(); });
    if (worker->thread.get_id() == std::this_thread::get_id()) {
        worker->thread.detach();
    } else {
        worker->thread.join();
    }
}

void ProviderMessenger::exchange(UniqueFd socket, Bytes request,
                                 ProviderMessageResponseHandler handler) {
    std::shared_ptr<Worker> worker;
    {
        std::lock_guard guard(lock_);
        if (!worker_) {
            worker_ = std::make_shared<Worker>();
            worker_->thread = std::thread([self = worker_] { self->io.run(); });
        }
        worker = worker_;
    }
    // The descriptor travels as a plain number: the handler that owns it may be destroyed without
    // running only when the thread is gone, and then the process is ending anyway.
    asio::post(worker->io, [worker, fd = socket.release(), request = std::move(request),
                            handler = std::move(handler)]() mutable {
        worker->start(UniqueFd(fd), std::move(request), std::move(handler));
    });
}

}  // namespace kestrova
