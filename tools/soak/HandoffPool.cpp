#include "tools/soak/HandoffPool.hpp"

#include <tuple>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/UniqueFd.hpp"
#include "tools/soak/Constants.hpp"

namespace kestrova::soak {

namespace asio = boost::asio;
using netext::FlowHandoff::Handoff;
using netext::FlowHandoff::Request;
using netext::FlowHandoff::Verdict;

// Plain values only travel through the completion: g++ 12 destroys values of a co_await'ed
// async_initiate once too often, and a UniqueFd destroyed twice closes a descriptor that belongs
// to someone else by then. answer < 0: no verdict; else the verdict, with the lifetime or -1.
using Signature = void(int answer, int lifetime);

namespace {

// Only pointers into the awaiting frame, which lives until the verdict resumes it.
struct Offer {
    asio::thread_pool* pool;
    const Extension* extension;
    int flowSocket;
    const Request* request;

    template <typename Handler>
    void operator()(Handler handler) {
        // The caller's io_context keeps running while the verdict is out.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(*pool, [handler = std::move(handler), work = std::move(work),
                           extension = *extension, flowSocket = flowSocket,
                           request = *request]() mutable {
            auto handoff = netext::FlowHandoff::handOff(extension.socket, extension.pid, flowSocket,
                                                        request, handoffTimeout);
            const int answer = handoff ? static_cast<int>(handoff->verdict) : -1;
            const int lifetime = handoff ? handoff->lifetime.release() : -1;
            auto executor = work.get_executor();
            asio::post(executor, [handler = std::move(handler), work = std::move(work), answer,
                                  lifetime]() mutable { std::move(handler)(answer, lifetime); });
        });
    }
};

}  // namespace

HandoffPool::HandoffPool(std::size_t threads) : pool_(threads) {}

HandoffPool::~HandoffPool() {
    join();
}

void HandoffPool::join() {
    pool_.join();
}

asio::awaitable<std::optional<Handoff>> HandoffPool::offer(Extension extension, int flowSocket,
                                                           Request request) {
    const std::tuple<int, int> answered =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
            Offer{&pool_, &extension, flowSocket, &request}, asio::use_awaitable);
    UniqueFd lifetime(std::get<1>(answered));
    if (std::get<0>(answered) < 0)
        co_return std::nullopt;
    std::optional<Handoff> handoff(std::in_place);
    handoff->verdict = static_cast<Verdict>(std::get<0>(answered));
    handoff->lifetime = std::move(lifetime);
    co_return handoff;
}

}  // namespace kestrova::soak
