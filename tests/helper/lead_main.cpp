// Becomes the helper of this build (exec, so the helper's parent is this program's parent) after
// putting itself in a state a caller may hand the helper, chosen by the environment:
//
//   KESTROVA_TEST_LEAD=session   leads a session of its own, as a caller's setsid() before exec
//                                leaves it
//   KESTROVA_TEST_LEAD=group     leads a process group of its own in its parent's session, as a
//                                caller that spawns it with a new process group leaves it
//   KESTROVA_TEST_CLOSE=N        with descriptor N (0, 1 or 2) closed
//
// Exit status 127 when the helper cannot be run, 126 for a setting it cannot make.
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    const char* lead = std::getenv("KESTROVA_TEST_LEAD");
    if (lead != nullptr) {
        const std::string_view how(lead);
        if (how == "session" && ::setsid() < 0)
            return 126;
        if (how == "group" && ::setpgid(0, 0) != 0)
            return 126;
        if (how != "session" && how != "group")
            return 126;
    }
    if (const char* close = std::getenv("KESTROVA_TEST_CLOSE")) {
        const std::string_view which(close);
        if (which != "0" && which != "1" && which != "2")
            return 126;
        ::close(which.front() - '0');
    }
    std::vector<char*> arguments{const_cast<char*>(KESTROVA_TEST_HELPER)};
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(KESTROVA_TEST_HELPER, arguments.data());
    return 127;
}
