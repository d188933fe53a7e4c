#pragma once

#include <string>

#include "platform/UniqueFd.hpp"

namespace kestrova::testing {

// A destination network beside the test's own, for tests that capture: a second network
// namespace joined to the test process's by a veth pair, so that flows leave this namespace the
// way they leave a machine. This side holds 10.200.0.1/24 and fd00:200::1/64, the far side
// 10.200.0.2, 10.200.0.3 and fd00:200::2. Both namespaces are the test's own (IsolatedNetwork):
// nothing here touches the machine's network, and everything goes when the lab does.
class NetworkLab {
  public:
    static constexpr const char* destination4 = "10.200.0.2";
    static constexpr const char* otherDestination4 = "10.200.0.3";
    static constexpr const char* destination6 = "fd00:200::2";
    static constexpr const char* local4 = "10.200.0.1";

    // Throws std::runtime_error when the namespaces or the link cannot be made (not root).
    NetworkLab();
    ~NetworkLab();
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    // A socket (non-blocking, close-on-exec) that lives in the destination namespace: servers
    // there are made from these.
    UniqueFd destinationSocket(int family, int type) const;

    // The destination namespace as a file, for `nsenter --net=`.
    std::string destinationPath() const;

  private:
    UniqueFd destination_;
};

}  // namespace kestrova::testing
