#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ChildProcess.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/TempDir.hpp"

// Real processes for the helper's end-to-end tests: the helper, the desktop app and the engine of
// this build, signed copies of them, and the processes a session leaves behind.
namespace kestrova::testing {

// How long any one wait for a process may take before the test gives up on it. Far beyond what
// the slowest build needs; reaching it means the awaited event never came.
inline constexpr std::chrono::seconds processDeadline{90};

std::filesystem::path helperProgram();     // build/bin/com.kestrovaapp.network-capture
std::filesystem::path extensionProgram();  // build/bin/com.kestrovaapp.network-capture.extension
std::filesystem::path desktopProgram();    // build/bin/kestrova-desktop
std::filesystem::path engineProgram();     // build/bin/kestrova-engine
// Becomes the helper of this build after leading a session or process group of its own, or with a
// standard descriptor closed, as its environment says (lead_main.cpp).
std::filesystem::path leadProgram();
// The caller-authentication probe of the helper tests: run as "launch PROGRAM ARGS..." it prints
// "launcher PID" and runs PROGRAM as its child on the same streams; "namespace-init PROGRAM ..."
// runs PROGRAM as the child of process 1 of a new process-id namespace.
std::filesystem::path probeProgram();

// Who signs a copy.
enum class Signer {
    build,        // the build's own team
    foreignTeam,  // team OTHERTEAM1, certified by the development anchor
    adHoc,        // a team key that certifies itself
};

// Copies of programs, each signed under an identifier of the test's choosing, in a private folder.
class SignedCopies {
  public:
    // None when `signer` needs the development anchor and the build has another one.
    std::optional<std::filesystem::path> make(const std::filesystem::path& source,
                                              std::string_view identifier,
                                              Signer signer = Signer::build,
                                              const std::string& name = {});
    const std::filesystem::path& folder() const { return dir_.path(); }

  private:
    TempDir dir_;
    int count_ = 0;
};

// A child process whose standard output and error are pipes read by the test; its standard input
// is /dev/null or a pipe written by the test. Every wait gives up after processDeadline with
// std::runtime_error. The destructor kills and reaps a child that is still there.
class Process {
  public:
    enum class Input { none, pipe };

    Process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            Input input = Input::none);

    pid_t pid() const { return child_.pid(); }

    void write(std::string_view bytes);
    void closeInput();

    // The first complete line of standard output (or error) from the next one on that satisfies
    // `accept`; everything read is kept. Throws when the stream ends first.
    std::string awaitOutLine(const std::function<bool(const std::string&)>& accept);
    std::string awaitErrLine(const std::function<bool(const std::string&)>& accept);
    // The same for standard output, waiting only `wait`: none when no such line came by then.
    std::optional<std::string> awaitOutLineWithin(
        const std::function<bool(const std::string&)>& accept, std::chrono::milliseconds wait);

    // Reads both streams to their end, then waits for the child: its exit status, or -1 when a
    // signal ended it.
    int finish();
    void signal(int number);

    // Everything read so far.
    const std::string& out() const { return child_.out(); }
    const std::string& err() const { return child_.err(); }

  private:
    std::string awaitLine(ChildProcess::Source source,
                          const std::function<bool(const std::string&)>& accept);
    // The first accepted line of `source`, or none when the stream ends first. Throws ETIMEDOUT
    // (std::system_error) once `deadline` has passed.
    std::optional<std::string> lineBefore(ChildProcess::Source source,
                                          const std::function<bool(const std::string&)>& accept,
                                          ChildProcess::Clock::time_point deadline);
    std::string sofar() const;

    ChildProcess child_;
};

// Whether `pid` ends within `wait` (it is not reaped); false when it still runs afterwards.
bool endsWithin(pid_t pid, std::chrono::milliseconds wait);

// The processes whose parent is `pid` now.
std::vector<pid_t> childrenOf(pid_t pid);

// The extension processes of the state root's connections that run now.
std::vector<pid_t> runningExtensions();

// A run of a program to its end, as its parent saw it.
struct Run {
    int status = -1;
    std::string out;
    std::string err;
};
Run runToEnd(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// A session as the desktop app starts it: `kestrova-desktop [OPTIONS] run-engine [ARGS]` runs the
// engine, which runs the helper's start as its child.
class DesktopSession {
  public:
    explicit DesktopSession(const std::vector<std::string>& options = {},
                            const std::vector<std::string>& engineArguments = {});

    // Until the helper has printed its status line and its last start phase. Throws when the
    // session ends first.
    void awaitConnected();
    // Until the engine reports its helper's end; its exit code, or -1 after a signal.
    int awaitHelperEnd();

    pid_t engine() const { return engine_; }
    pid_t helper() const { return helper_; }
    // The session's id as the engine announced it.
    const std::string& session() const { return session_; }
    // The helper's status line as the engine passed it on.
    const std::string& statusLine() const { return statusLine_; }
    Process& desktop() { return desktop_; }

  private:
    Process desktop_;
    pid_t engine_ = -1;
    pid_t helper_ = -1;
    std::string session_;
    std::string statusLine_;
};

// The machine's operation lock, held by this test process as another helper run would hold it.
class HeldOperationLock {
  public:
    HeldOperationLock();
    ~HeldOperationLock();
    HeldOperationLock(const HeldOperationLock&) = delete;
    HeldOperationLock& operator=(const HeldOperationLock&) = delete;
    void release();
    static std::filesystem::path path();

  private:
    UniqueFd fd_;
};

// Sets an environment variable for the life of the object, putting the earlier value back.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::string name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Waits for a child of this process that is not a Process (one adopted as subreaper) and reaps
// it: its exit status, or -1 when a signal ended it. Throws after processDeadline.
int awaitChild(pid_t pid);

// Makes the test process the reaper of the processes its descendants leave behind (the start
// helper whose engine ended, the extension a helper launched), so that each of them can be
// awaited. At the end every one of them must end on its own within processDeadline; any that
// does not is a failure of the test, and is killed.
class Orphans {
  public:
    Orphans();
    ~Orphans();
    Orphans(const Orphans&) = delete;
    Orphans& operator=(const Orphans&) = delete;
};

// Lines of a text, without their line feeds; a last line without one counts too.
std::vector<std::string> linesOf(const std::string& text);
// The phase texts of the phase lines on a helper's standard error, in order.
std::vector<std::string> phasesOf(const std::string& err);

inline constexpr std::string_view failureLine = "Kestrova capture helper operation failed.\n";

// Whether the process runs (exists and has not ended).
bool running(pid_t pid);

// The file's capabilities in libcap's text form ("cap_net_raw=ep"); "" when it has none.
std::string fileCapabilities(const std::filesystem::path& path);

// The user nobody, for runs of the system by a user who is not root.
inline constexpr uid_t nobodyUser = 65534;
inline constexpr gid_t nobodyGroup = 65534;
// A command line that runs `command` (program first) as the user nobody, whose only
// supplementary group is `group` when given (setpriv, which leaves no_new_privs unset).
std::vector<std::string> asNobody(const std::vector<std::string>& command,
                                  std::optional<gid_t> group);
inline const std::filesystem::path setprivProgram = "/usr/bin/setpriv";

}  // namespace kestrova::testing
