#pragma once

#include <unistd.h>

// The test process's own corner of the machine, made when it may (as root) before any thread
// starts. Every process the tests start inherits it.
//
// - Network: namespaces of its own with only a loopback interface that is up, so that a capture
//   session a test starts acts on this private network only, never on the machine's own, and two
//   tests that capture at once never meet.
// - System folder: a fresh tmpfs (not nosuid, so that file capabilities count) over the folder
//   the extension is installed into, in a mount namespace of its own, so that each test process
//   installs its own copy and never touches the machine's.
// - Group database: /etc behind an overlay whose changes stay in memory, so that the capture group
//   a root activation creates (or a test removes) exists for this process only.
// - Runtime folders: a fresh tmpfs over /private/tmp and /run/user (where present), so that the
//   operation lock and the sockets of one test run are never another run's.
namespace kestrova::testing {

// Makes all four; true when it all succeeded. Must run before any thread is started.
bool isolateTestProcess();

// Whether the network is this process's own.
bool networkIsolated();

// Whether the system folder and the group database are this process's own: only then may a test
// install the extension.
bool installationIsolated();

}  // namespace kestrova::testing

// For a test that installs the extension: it goes on only where installing touches nothing of the
// machine's. Without root it is skipped; as root without that isolation it fails.
#define KESTROVA_REQUIRE_PRIVATE_INSTALLATION()                                               \
    do {                                                                                      \
        if (!::kestrova::testing::installationIsolated()) {                                   \
            if (::geteuid() == 0)                                                             \
                FAIL() << "root, but the system folder and the groups are the machine's own"; \
            GTEST_SKIP() << "installing the extension needs root";                            \
        }                                                                                     \
    } while (false)
