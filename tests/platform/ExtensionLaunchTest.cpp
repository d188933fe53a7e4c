// The launch of a detached program from the descriptor of a file that was checked: what runs is
// that file, whatever is put at its path between the check and the start.
#include "platform/preferences/ExtensionLaunch.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// The launched program is no child of the launcher; as the reaper of what its children leave
// behind, the test can wait for it.
class Reaper {
  public:
    Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Reaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    static int awaitExit(pid_t pid) {
        int status = 0;
        if (retryOnInterrupt([&] { return ::waitpid(pid, &status, 0); }) < 0)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

void writeScript(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

// The attack: between the check of the program and its start, the file at its path is replaced
// by another program (a folder swapped, a rename over it). Each case changes the path in its own
// way while the launched process waits for the go-ahead; the checked file runs all the same.
struct ExtensionLaunchCase {
    std::string what;
    bool replaceFolder;
};

void PrintTo(const ExtensionLaunchCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<ExtensionLaunchCase> extensionLaunchCases() {
    return {{"the file replaced by another program", false},
            {"the folder swapped for another", true}};
}

class ExtensionLaunch : public ::testing::TestWithParam<ExtensionLaunchCase> {};

TEST_P(ExtensionLaunch, RunsTheCheckedFileWhateverIsPutAtItsPathAfterwards) {
    const auto& c = GetParam();
    Reaper reaper;
    testing::TempDir dir;
    fs::create_directory(dir / "bin");
    const fs::path program = dir / "bin" / "program";
    const fs::path checked = dir / "checked-ran";
    const fs::path swapped = dir / "swapped-ran";
    // An executable file, as every deliverable is: touch, told to make the mark of the
    // checked program.
    fs::copy_file("/usr/bin/touch", program);
    const UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);

    const auto process = launchDetached(fd.get(), program, {checked.string()},
                                        {"PATH=/usr/bin:/bin"}, [&](const ExtensionProcess&) {
                                            if (c.replaceFolder) {
                                                fs::rename(dir / "bin", dir / "old-bin");
                                                fs::create_directory(dir / "bin");
                                            } else {
                                                fs::remove(program);
                                            }
                                            writeScript(program, "echo ran > " + swapped.string());
                                        });
    EXPECT_EQ(Reaper::awaitExit(process.pid), 0);
    EXPECT_TRUE(fs::exists(checked)) << "the checked program did not run";
    EXPECT_FALSE(fs::exists(swapped)) << "the program put at the path ran";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtensionLaunch, ::testing::ValuesIn(extensionLaunchCases()),
                         testing::caseNameOf<ExtensionLaunchCase>);

}  // namespace
}  // namespace kestrova
