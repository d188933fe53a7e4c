#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ChildProcess.hpp"
#include "platform/UniqueFd.hpp"

// Child processes as the desktop app runs them: the capture helper and the reference engine.
namespace kestrova::desktop {

// How a child's standard streams are connected.
enum class Streams {
    shared,  // the desktop app's own three streams
    piped,   // standard input on /dev/null; standard output and error each a pipe to the app
};

// Piped: its output() and error() are the app's ends of the two pipes.
using Child = ChildProcess;

// Runs `program` with `arguments` and the app's environment, with `settings` ("NAME=value") put
// in place of any entry of the same name. The child starts with the default action for every
// signal and none blocked; it inherits no descriptor of the app but its standard streams. Throws
// std::system_error when it cannot be run.
Child spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            Streams streams, const std::vector<std::string>& settings = {});

// As spawn(), for the capture helper at `helper`, which runs under the app's signed identity: the
// file is run only when it is signed as the helper by the app's own team, and exactly the file
// that was checked runs (its descriptor is executed), whatever is put at the path meanwhile.
// Throws std::system_error (EPERM) when it is not so signed.
Child spawnHelper(const std::filesystem::path& helper, const std::vector<std::string>& arguments,
                  Streams streams, const std::vector<std::string>& settings = {});

// What ended a process: its exit code, or the signal that killed it.
struct Ending {
    pid_t pid = -1;
    std::optional<int> code;
    std::optional<int> signal;

    std::string describe() const;  // "exit status 0", "killed by signal 9"
};

// Waits, for as long as it takes, for the child to end and reaps it.
Ending await(Child& child);

// Waits for any child to end and reaps it; none when the app has no child left.
std::optional<Ending> awaitAny();

// The lines of a child's two piped streams, as they come, until a handler asks to stop or both
// streams have ended. Lines longer than a limit are cut; a last line without a line feed counts.
class LineReader {
  public:
    enum class Source { out, err };
    // Returns true to stop reading.
    using Handler = std::function<bool(Source source, const std::string& line)>;

    LineReader(UniqueFd out, UniqueFd err);

    // Delivers every complete line; returns true when a handler stopped, false once both streams
    // have ended.
    bool read(const Handler& handler);
    // Delivers what has already arrived, without waiting.
    void drain(const Handler& handler);

    // Like read(), while also waiting for other descriptors to become readable: `others` gives
    // them (asked again before every wait; an entry of -1 is never readable), and `onOther` is told
    // the position of each that became readable and returns true to stop.
    using Others = std::function<std::vector<int>()>;
    using OnOther = std::function<bool(std::size_t position)>;
    bool readAlongside(const Others& others, const Handler& handler, const OnOther& onOther);

    bool ended() const { return !out_ && !err_; }

  private:
    bool deliver(Source source, std::string& pending, const Handler& handler);
    // The complete lines already read, of both streams; true when a handler stopped.
    bool deliverPending(const Handler& handler);
    // One wait for input (-1: as long as it takes) and what it brought; true when a handler
    // stopped.
    bool step(const Handler& handler, int waitMilliseconds, const std::vector<int>& others = {},
              const OnOther& onOther = {});

    UniqueFd out_;
    UniqueFd err_;
    std::string outPending_;
    std::string errPending_;
};

// The file of this name in the folder of the running executable.
std::filesystem::path besideSelf(const std::string& name);

}  // namespace kestrova::desktop
