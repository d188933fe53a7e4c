#pragma once

#include <memory>
#include <mutex>

#include "base/Bytes.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/preferences/TransparentProxyManager.hpp"

namespace kestrova {

// The thread on which app messages travel to running extensions and their replies come back, so
// that the caller's thread never waits for an extension. It is started by the first exchange and
// joined when the messenger goes; exchanges still pending then end with no reply.
class ProviderMessenger {
  public:
    ProviderMessenger();
    ~ProviderMessenger();
    ProviderMessenger(const ProviderMessenger&) = delete;
    ProviderMessenger& operator=(const ProviderMessenger&) = delete;

    // Sends `request` (a whole request frame) on `socket`, a connection to an extension's control
    // socket, and reads its reply. The handler, when given, is called exactly once on the
    // messenger's thread: with the reply, or with none when there is none, the connection fails,
    // Limits::providerMessageTimeout passes, or the messenger goes first. Never called inline.
    void exchange(UniqueFd socket, Bytes request, ProviderMessageResponseHandler handler);

  private:
    struct Worker;
    std::mutex lock_;
    std::shared_ptr<Worker> worker_;
};

}  // namespace kestrova
