#include "platform/sysext/ApprovalWatch.hpp"

#include <sys/inotify.h>

#include <boost/asio/buffer.hpp>

namespace kestrova::SystemExtension {

namespace {

// Whatever can make a copy appear, change or go: entries made, moved or removed, their owner,
// mode or capabilities changed, their content written, the folder itself moved or removed.
constexpr std::uint32_t watched = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB |
                                  IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                  IN_DONT_FOLLOW;

}  // namespace

ApprovalWatch::ApprovalWatch(boost::asio::any_io_executor executor, std::filesystem::path folder,
                             std::function<bool()> approved, std::function<void()> onApproved)
    : events_(std::move(executor)),
      folder_(std::move(folder)),
      approved_(std::move(approved)),
      onApproved_(std::move(onApproved)) {}

void ApprovalWatch::start(boost::asio::any_io_executor executor, std::filesystem::path folder,
                          std::function<bool()> approved, std::function<void()> onApproved) {
    const std::shared_ptr<ApprovalWatch> watch(new ApprovalWatch(
        std::move(executor), std::move(folder), std::move(approved), std::move(onApproved)));
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
        watch->events_.assign(fd);
        watch->arm();
    }
    if (watch->settled() || !watch->events_.is_open())
        return;
    watch->await();
}

void ApprovalWatch::arm() {
    std::filesystem::path prefix = folder_.root_path();
    ::inotify_add_watch(events_.native_handle(), prefix.c_str(), watched);
    for (const auto& component : folder_.relative_path()) {
        prefix /= component;
        // A folder that does not exist (yet) has no watch; its parent's tells when it comes.
        ::inotify_add_watch(events_.native_handle(), prefix.c_str(), watched);
    }
}

bool ApprovalWatch::settled() {
    if (!approved_())
        return false;
    boost::system::error_code ignored;
    events_.close(ignored);
    onApproved_();
    return true;
}

void ApprovalWatch::await() {
    events_.async_read_some(
        boost::asio::buffer(buffer_),
        [self = shared_from_this()](boost::system::error_code error, std::size_t) {
            // The events say only that something changed; what counts is
            // asked again. A watch that cannot be read sees nothing more.
            if (error)
                return;
            self->arm();
            if (!self->settled())
                self->await();
        });
}

}  // namespace kestrova::SystemExtension
