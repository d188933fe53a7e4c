#pragma once

#include <string_view>

#include "lifecycle/Status.hpp"

namespace kestrova {

// The capture helper program: one operation per run on behalf of its parent, reported as one
// JSON line on standard output, phase lines on standard error and the exit status.
//
//   prepare  activates the capture extension; prints {"protocolVersion":1,"prepared":true}
//   status   prints the Status of the system's proxy configurations
//   stop     stops and removes every one of them; prints the Status of what remains
//   start    reads the start input from standard input (the parent must close it), replaces
//            every configuration by one for the session, prints the Status once it is connected,
//            and then stays until its parent (or the parent's parent) goes away, to stop that
//            session before it ends
//
// The parent must be the desktop app (the capture engine, run by the desktop app, for start),
// proven by code signature. Runs of one user are serialised by the operation lock, which a
// running start gives up while it only watches its parent; its final stop waits for the lock
// however long another run holds it. Every failure ends the run with the failure line as the last
// thing on standard error and exit status 1. What failed is not said, unless the opt-in
// diagnostics are on (KESTROVA_CAPTURE_DIAGNOSTICS=1 in the environment): then one line
//
//   KESTROVA_CAPTURE_DIAGNOSIS={"step":...,"error":...,"cause":{...}}
//
// comes before the failure line: the step of the run that failed, the error it ended with, and
// the first failure noted beneath it (its step, error, errno, path). Nothing secret is in it.
class CaptureHelper {
  public:
    static constexpr std::string_view failureLine = "Kestrova capture helper operation failed.\n";

    // The whole run on one io_context thread, the main serial executor. Returns the exit status:
    // 0, or 1 after the failure line has been written.
    static int main(int argc, char** argv);

    // The status's JSON and one line feed in one write to standard output. A reader that went
    // away is nobody listening, not a failure.
    static void output(const Status& status);
};

}  // namespace kestrova
