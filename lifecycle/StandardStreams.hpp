#pragma once

// The entry of both deliverables, before anything else is opened: every standard descriptor
// (0, 1, 2) that the caller left closed gets /dev/null. Otherwise the next file the process opens
// takes the lowest free number, and becomes its standard input, output or error: the helper would
// read its start input from its lock file, or write its lines into it. A descriptor that cannot
// be given /dev/null stays closed; the process goes on, as it must not fail for a stream nobody
// reads.
namespace kestrova {

void openClosedStandardStreams() noexcept;

}  // namespace kestrova
