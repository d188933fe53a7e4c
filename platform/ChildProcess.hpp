#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Spawn.hpp"
#include "platform/UniqueFd.hpp"

namespace kestrova {

// The one owner of a child process: it starts the child (spawnProcess), holds a pidfd for it and
// the ends of its piped streams, signals and reaps it, and reads what it writes. Signals and
// waits go through the pidfd, so a child that something else has reaped (a wait for any child)
// is never confused with a later process of the same id. close(), which the destructor calls,
// kills and reaps a child that is still there and is idempotent; a moved-from handle owns
// nothing. Every failure is a std::system_error of the generic category.
class ChildProcess {
  public:
    using Clock = std::chrono::steady_clock;
    // Longer than any child of the system takes to do what it is waited for; reaching it means
    // the awaited event will not come.
    static constexpr std::chrono::seconds generousWait{90};
    // No time-out: for a child whose work may take as long as a person takes to answer it.
    static constexpr Clock::duration forever = Clock::duration::max();
    // What is kept of a stream that is read: a child writing more is at fault.
    static constexpr std::size_t outputMax = 64 * 1024 * 1024;

    enum class Source { out, err };

    // How the child ended.
    struct Ending {
        std::optional<int> code;    // its exit code, when it exited
        std::optional<int> signal;  // the signal that ended it
        // Neither: something else reaped it, and its end is not known.

        static Ending fromWaitStatus(int status);
        // The exit code, or -1 when it did not exit.
        int status() const { return code.value_or(-1); }
        bool succeeded() const { return code == 0; }
        // "exit status 0", "killed by signal 9", "ended"
        std::string describe() const;
    };

    ChildProcess() = default;
    // Starts the child as `request` says; its piped streams' other ends are this handle's. Throws
    // std::system_error ("cannot run PROGRAM", ENOENT for one that does not exist).
    static ChildProcess spawn(const SpawnRequest& request);
    // Takes over a child of this process that was started otherwise (one adopted as subreaper).
    // Throws std::system_error (ESRCH) when no process has that id.
    static ChildProcess adopt(pid_t pid);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    explicit operator bool() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Readable once the child has ended; valid until close(). Callers that wait in an event loop
    // watch a duplicate of it.
    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return reaped_; }

    // The ends of the piped streams (invalid for the others); a caller may take them.
    UniqueFd& input() { return input_; }
    UniqueFd& output() { return output_; }
    UniqueFd& error() { return error_; }

    // Sends `number` to the child; false once it has been reaped (or is gone).
    bool signal(int number);

    // Blocks until the child has ended and reaps it. Throws ETIMEDOUT after `timeout` (unless it
    // is `forever`).
    Ending wait(Clock::duration timeout = generousWait);
    // Reaps the child when it has ended; none while it runs.
    std::optional<Ending> tryWait();
    // Whether the child ends within `timeout`, leaving it unreaped (a zombie until a wait).
    bool awaitEnd(Clock::duration timeout = generousWait);

    // Writes all of `bytes` to the piped standard input; false when the child no longer reads it.
    bool write(std::string_view bytes);
    void closeInput() { input_.close(); }

    // The next line (without its line feed) of the piped standard output or error; a last line
    // without one counts. None once that stream has ended. Both piped streams are read meanwhile,
    // so a child never blocks on the one nobody asked for. Throws ETIMEDOUT after `timeout`.
    std::optional<std::string> readLine(Source source, Clock::duration timeout = generousWait);
    // Reads both piped streams to their end. Throws ETIMEDOUT after `timeout`.
    void readToEnd(Clock::duration timeout = generousWait);
    // Everything read so far from a piped stream.
    const std::string& out() const { return out_.text; }
    const std::string& err() const { return err_.text; }

    // Gives the child up, leaving it running: nothing of it is this handle's any more.
    pid_t abandon();
    // Kills and reaps the child if it is still there and closes every descriptor.
    void close();

  private:
    struct Received {
        std::string text;
        std::size_t taken = 0;  // where the next line starts
    };

    // One wait for either piped stream and what it brought; false once both have ended.
    bool pump(Clock::time_point deadline);
    Ending reap();

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    bool reaped_ = false;
    std::string program_;
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd error_;
    Received out_;
    Received err_;
};

}  // namespace kestrova
