#include "tools/engine/HelperChild.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <nlohmann/json.hpp>

#include "lifecycle/CaptureIdentity.hpp"
#include "lifecycle/Status.hpp"
#include "platform/Pipe.hpp"
#include "platform/Spawn.hpp"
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

// Spawns `program start` with the two pipe ends as its standard input and output; its standard
// error is the engine's. Everything else the engine holds is close-on-exec, and the child starts
// with the default action for every signal (the engine ignores SIGPIPE) and none blocked. The
// helper runs as the engine's child, which the helper takes for its signed caller: only a file
// signed as the helper by the engine's own team runs, and exactly the file that was checked.
pid_t spawn(const std::string& program, int input, int output) {
    const auto helper = tools::SignedProgram::open(program, CaptureIdentity::helper);
    if (!helper) {
        throw std::system_error(EPERM, std::generic_category(),
                                program + " is not signed as the capture helper (" +
                                    std::string(CaptureIdentity::helper) +
                                    ") by this engine's team");
    }
    return tools::spawnSigned(*helper, {program,
                                        {"start"},
                                        std::nullopt,
                                        SpawnRequest::Stream::from(input),
                                        SpawnRequest::Stream::from(output),
                                        SpawnRequest::Stream::inherited()});
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0)
            text.remove_prefix(static_cast<std::size_t>(n));
        else if (errno != EINTR)
            return;  // the helper ended without reading: its exit tells why
    }
}

}  // namespace

HelperChild::HelperChild(asio::io_context& io, const std::string& program,
                         const std::string& startInput, Print print, std::function<void()> ended)
    : print_(std::move(print)),
      ended_(std::move(ended)),
      output_(io),
      process_(io),
      signals_(io, SIGTERM, SIGINT) {
    Pipe input = makePipe();
    Pipe output = makePipe();
    pid_ = spawn(program, input.read.get(), output.write.get());
    input.read.close();
    output.write.close();

    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!process) {
        const int error = errno;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw failure(error, "pidfd_open");
    }
    print_(nlohmann::json{{"helper", "started"}, {"pid", pid_}}.dump());

    // The start input is far smaller than a pipe holds: this write does not wait for the helper.
    // Closing the pipe then ends the input, which the helper reads to its end.
    writeAll(input.write.get(), startInput);
    input.write.close();

    output_.assign(output.read.release());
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
                               if (status_)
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
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // Only the engine reaps its child; anything else would be a fault of the engine's own.
    status_ = reaped == pid_ ? status : W_EXITCODE(1, 0);
    // A line written just before the end is still in the pipe: it is reported first.
    if (!reading_)
        finish();
}

void HelperChild::finish() {
    if (WIFEXITED(*status_)) {
        print_(nlohmann::json{{"helper", "exited"}, {"code", WEXITSTATUS(*status_)}}.dump());
    } else if (WIFSIGNALED(*status_)) {
        print_(nlohmann::json{{"helper", "killed"}, {"signal", WTERMSIG(*status_)}}.dump());
    }
    closeAll();
    if (ended_)
        ended_();
}

void HelperChild::closeAll() {
    boost::system::error_code ignored;
    output_.close(ignored);
    process_.close(ignored);
    signals_.cancel(ignored);
}

int HelperChild::exitStatus() const {
    if (!status_)
        return 0;
    return WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0 ? 0 : 1;
}

}  // namespace kestrova::engine
