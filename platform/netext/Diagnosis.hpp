#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/netext/PreferencesError.hpp"

// The opt-in diagnostics of the helper and the extension. With KESTROVA_CAPTURE_DIAGNOSTICS=1 in
// their environment, the place where a step fails notes what it knows there (which step, which
// error, the errno, the path involved), since the system's errors carry no payload, and the
// process's entry reports the note: the helper in one line before its failure line, the
// extension beside its failed start's error object in its connection's state. Without the switch
// nothing is noted, and nothing a process writes changes.
//
// A note holds names of steps and errors, errno and paths, never a value that came with a
// request: no capability, challenge or proof can reach it.
namespace kestrova::diagnosis {

inline constexpr const char* switchVariable = "KESTROVA_CAPTURE_DIAGNOSTICS";

// Whether the switch is on ("1") in this process's environment.
bool enabled();

struct Note {
    std::string step{};    // what was being done: "save a configuration record"
    std::string error{};   // the error the step ended with: "VPNError.connectionFailed"
    int number = 0;        // the errno behind it, 0 for none
    std::string path{};    // the file or folder involved, if any
    std::string detail{};  // what a check found, if anything: "mode 0755, owner 1000"

    friend bool operator==(const Note&, const Note&) = default;
};

// Keeps `note` unless one is kept already: the first failure of a run is its cause, and what
// fails after it is mostly its consequence. Nothing when the switch is off. Safe on any thread.
void note(Note note);

// What is kept now, and putting an earlier state back: a caller that drops a failure on purpose
// (an extension that does not answer a quiesce, a stale file that is gone already) restores what
// was kept before it tried.
std::optional<Note> current();
void restore(std::optional<Note> earlier);

// errno as its name and text: "ENOSPC (No space left on device)".
std::string errnoText(int number);

// The note as one JSON object: step and error, then errno, path and detail when present.
nlohmann::ordered_json toJson(const Note& note);
// None unless `value` is such an object.
std::optional<Note> fromJson(const nlohmann::json& value);
// The note in words on one line: "step: error, errno, path (detail)".
std::string describe(const Note& note);

// The name of an error of the preferences: "VPNError.connectionFailed".
std::string_view errorName(VPNError error);
// An error object as the enumeration case it stands for ("IPCError.disconnected"); one of
// another domain as "domain code".
std::string errorName(const ConnectionError& error);

// The processes that hold a flock on the file (device and inode) now, as /proc/locks lists them.
std::vector<pid_t> flockHolders(dev_t device, ino_t inode);

}  // namespace kestrova::diagnosis
