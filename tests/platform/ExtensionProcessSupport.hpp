#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/ProcessInfo.hpp"
#include "platform/preferences/FilePreferences.hpp"
#include "tests/platform/NetextTestSupport.hpp"

// Shared by the tests that launch real extension processes through saved configurations.
namespace kestrova::testing {

inline FileVPNConnection& connectionOf(const std::shared_ptr<FileProxyManager>& manager) {
    return static_cast<FileVPNConnection&>(manager->connection());
}

// True once the connection shows `expected`, within the generous deadline.
inline bool awaitStatus(boost::asio::io_context& io,
                        const std::shared_ptr<FileProxyManager>& manager, int expected) {
    return eventually(io, [&] { return manager->connection().status() == expected; });
}

// True once the extension the connection launched has ended, within the generous deadline.
inline bool awaitEnded(boost::asio::io_context& io,
                       const std::shared_ptr<FileProxyManager>& manager) {
    const auto process = connectionOf(manager).extensionProcess();
    return process && eventually(io, [&] {
               return !ProcessInfo::isRunning(process->pid, process->startTime);
           });
}

// No process left behind: an extension of these connections that still runs is a failure, and
// is killed.
inline void expectNoExtensionLeft(boost::asio::io_context& io,
                                  const std::vector<std::shared_ptr<FileProxyManager>>& managers) {
    for (const auto& manager : managers) {
        const auto process = connectionOf(manager).extensionProcess();
        if (!process || !ProcessInfo::isRunning(process->pid, process->startTime))
            continue;
        ADD_FAILURE() << "extension " << process->pid << " still runs";
        ::kill(process->pid, SIGKILL);
        eventually(io, [&] { return !ProcessInfo::isRunning(process->pid, process->startTime); });
    }
}

}  // namespace kestrova::testing
