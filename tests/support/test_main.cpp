#include <gtest/gtest.h>

#include "tests/support/IsolatedNetwork.hpp"

// The main of every test executable: the tests run in their own network, system folder and group
// database (IsolatedNetwork.hpp) whenever the machine lets them, before GoogleTest or any test
// starts a thread.
int main(int argc, char** argv) {
    kestrova::testing::isolateTestProcess();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
