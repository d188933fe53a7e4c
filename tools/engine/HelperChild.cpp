#include "tools/engine/HelperChild.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include <boost/asio/read_until.hpp>
#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"
#include "lifecycle/Status.hpp"
#include "platform/UniqueFd.hpp"
#include "tools/common/SignedProgram.hpp"

namespace kestrova::engine {

namespace {

namespace asio = boost::asio;

// More than any status line; a helper that writes more without a line feed is not read on.
constexpr std::size_t statusLineMax = 4'096;

std::system_error failure(int error, const char* what) {
    return std::system_error(error, std::generic_category(), what);
}

// Spawns `program start` with its standard input and output piped to the engine; its standard
// error is the engine's. Everything else the engine holds is close-on-exec, and the child starts
// with the default action for every signal (the engine ignores SIGPIPE) and none blocked. The
// helper runs as the engine's child, which the helper takes for its signed caller: only a file
// signed as the helper by the engine's own team runs, and exactly the file that was checked.
ChildProcess spawn(const std::string& program) {
    const auto helper = tools::SignedProgram::open(program, CaptureIdentity::helper);
    if (!helper) {
        throw std::system_error(EPERM, std::generic_category(),
                                program + " is not signed as the capture helper (" +
                                    std::string(CaptureIdentity::helper) +
                                    ") by this engine's team");
    }
    SpawnRequest request{program,
                         {"start"},
                         std::nullopt,
                         SpawnRequest::Stream::pipe(),
                         SpawnRequest::Stream::pipe(),
                         SpawnRequest::Stream::inherited()};
    request.executable = helper->fd();
    return ChildProcess::spawn(request);
}

}  // namespace

HelperChild::HelperChild(asio::io_context& io, const std::string& program,
                         const std::string& startInput, Print print, std::function<void()> ended)
    : print_(std::move(print)),
      ended_(std::move(ended)),
      child_(spawn(program)),
      output_(io),
      process_(io),
      signals_(io, SIGTERM, SIGINT) {
    // The loop watches a descriptor of its own: the child's stays the child's until it is closed.
    UniqueFd process(::fcntl(child_.pidfd(), F_DUPFD_CLOEXEC, 0));
    if (!process)
        throw failure(errno, "pidfd");
    print_(nlohmann::json{{"helper", "started"}, {"pid", child_.pid()}}.dump());

    // The start input is far smaller than a pipe holds: this write does not wait for the helper.
    // Closing the pipe then ends the input, which the helper reads to its end. A helper that
    // ended without reading it says why by its exit.
    child_.write(startInput);
    child_.closeInput();

    output_.assign(child_.output().release());
    process_.assign(process.release());
    readStatusLine();
    awaitEnd();
    // The engine ends at once on these; the helper, left behind, sees its parent gone.
    signals_.async_wait([this](const boost::system::error_code& error, int) {
        if (!error)
            closeAll();
    });
}

HelperChild::~HelperChild() {
    closeAll();
}

void HelperChild::readStatusLine() {
    reading_ = true;
    asio::async_read_until(output_, asio::dynamic_buffer(line_, statusLineMax), '\n',
                           [this](const boost::system::error_code& error, std::size_t length) {
                               reading_ = false;
                               // Without an error the one line has come: the helper writes nothing
                               // after it. An error is its end (or failure) without a status line.
                               if (!error)
                                   printStatusLine(line_.substr(0, length - 1));
                               boost::system::error_code ignored;
                               output_.close(ignored);
                               if (ending_)
                                   finish();
                           });
}

void HelperChild::printStatusLine(const std::string& line) {
    if (Status::decode(line)) {
        // As the helper wrote it, members in its order.
        nlohmann::ordered_json report{{"helper", "status"}};
        report["status"] = nlohmann::ordered_json::parse(line);
        print_(report.dump());
    } else {
        print_(nlohmann::json{{"helper", "output"}, {"text", line}}.dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

void HelperChild::awaitEnd() {
    process_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [this](const boost::system::error_code& error) {
                            if (error)
                                return;
                            reap();
                        });
}

void HelperChild::reap() {
    // Only the engine reaps its child; anything else would be a fault of the engine's own, and
    // counts as the helper's failure.
    ending_ = ChildProcess::Ending{1, std::nullopt};
    try {
        const auto ending = child_.wait();
        if (ending.code || ending.signal)
            ending_ = ending;
    } catch (const std::system_error&) {
    }
    // A line written just before the end is still in the pipe: it is reported first.
    if (!reading_)
        finish();
}

void HelperChild::finish() {
    if (ending_->code)
        print_(nlohmann::json{{"helper", "exited"}, {"code", *ending_->code}}.dump());
    else if (ending_->signal)
        print_(nlohmann::json{{"helper", "killed"}, {"signal", *ending_->signal}}.dump());
    closeAll();
    if (ended_)
        ended_();
}

void HelperChild::closeAll() {
    boost::system::error_code ignored;
    output_.close(ignored);
    process_.close(ignored);
    signals_.cancel(ignored);
    // An engine that ends first leaves its helper running: it stops the session itself.
    if (!child_.reaped())
        child_.abandon();
}

int HelperChild::exitStatus() const {
    if (!ending_)
        return 0;
    return ending_->succeeded() ? 0 : 1;
}

}  // namespace kestrova::engine
