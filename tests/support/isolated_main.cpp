// kestrova-test-isolated PROGRAM [ARGUMENTS...]: runs PROGRAM in the test process's own network,
// system folder and group database (IsolatedNetwork.hpp), for tests that are programs of their
// own rather than test executables. As root it refuses to run PROGRAM without them (exit 125);
// without root it runs PROGRAM as it is.
#include <unistd.h>

#include <cstdio>

#include "tests/support/IsolatedNetwork.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kestrova-test-isolated PROGRAM [ARGUMENTS...]\n");
        return 125;
    }
    if (!kestrova::testing::isolateTestProcess() && ::geteuid() == 0) {
        std::fprintf(stderr, "kestrova-test-isolated: cannot isolate the test from the machine\n");
        return 125;
    }
    ::execv(argv[1], argv + 1);
    std::perror("kestrova-test-isolated: exec");
    return 125;
}
