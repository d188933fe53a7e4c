#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace kestrova::SystemExtension {

// Waits, without polling, for an approval that arrives through the file system: every change in
// the system folder and in each folder on the way to it (inotify) makes it ask `approved` again,
// and the first yes ends the watch with one call of `onApproved`. Everything runs on the
// executor given. The watch owns itself while it waits and is never withdrawn: it ends with the
// approval, or when its executor's context goes.
class ApprovalWatch final : public std::enable_shared_from_this<ApprovalWatch> {
  public:
    // Sets the watches, then asks once: a change made before the watches were set is not missed.
    // When no watch can be set, only that one answer counts.
    static void start(boost::asio::any_io_executor executor, std::filesystem::path folder,
                      std::function<bool()> approved, std::function<void()> onApproved);

    ApprovalWatch(const ApprovalWatch&) = delete;
    ApprovalWatch& operator=(const ApprovalWatch&) = delete;

  private:
    ApprovalWatch(boost::asio::any_io_executor executor, std::filesystem::path folder,
                  std::function<bool()> approved, std::function<void()> onApproved);

    // Watches every folder of the path that exists now; a folder made later is seen by the watch
    // on its parent, and the next call watches it too.
    void arm();
    // True, after onApproved, when approved.
    bool settled();
    void await();

    boost::asio::posix::stream_descriptor events_;
    std::filesystem::path folder_;
    std::function<bool()> approved_;
    std::function<void()> onApproved_;
    alignas(8) std::array<char, 4096> buffer_{};
};

}  // namespace kestrova::SystemExtension
