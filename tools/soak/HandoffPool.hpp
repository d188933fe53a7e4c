#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/netext/FlowHandoff.hpp"

// Handing flows to the running extension without blocking the soak's io_context: the blocking
// call runs on a few threads of its own and its verdict resumes the caller on its executor.
namespace kestrova::soak {

struct Extension {
    std::filesystem::path socket;
    pid_t pid = 0;
};

class HandoffPool {
  public:
    explicit HandoffPool(std::size_t threads);
    ~HandoffPool();
    HandoffPool(const HandoffPool&) = delete;
    HandoffPool& operator=(const HandoffPool&) = delete;

    // `flowSocket` stays open and must stay so until the verdict is back.
    boost::asio::awaitable<std::optional<netext::FlowHandoff::Handoff>> offer(
        Extension extension, int flowSocket, netext::FlowHandoff::Request request);

    void join();

  private:
    boost::asio::thread_pool pool_;
};

}  // namespace kestrova::soak
