#pragma once

namespace kestrova::testing {

// Moves this process into network and mount namespaces of its own, with only a loopback
// interface that is up, when it may (as root). Every process the tests start inherits them, so
// that a capture session a test starts acts on this private network only, never on the machine's
// own, and two tests that capture at once never meet. Must run before any thread is started.
// True when the process is isolated.
bool isolateNetwork();

// Whether isolateNetwork() succeeded in this process.
bool networkIsolated();

}  // namespace kestrova::testing
