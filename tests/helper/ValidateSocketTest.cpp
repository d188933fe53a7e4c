// The engine socket check over real sockets, files and folders.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "base/Errors.hpp"
#include "helper/Identity.hpp"
#include "platform/UniqueFd.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

constexpr uid_t otherUser = 65534;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::system_error(errno, std::generic_category(), what);
}

// A Unix socket file at `path` with exactly `mode`; nothing listens on it.
void makeSocket(const fs::path& path, mode_t mode) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(fd.valid(), "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    ASSERT_LT(text.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    check(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0,
          "bind");
    check(::chmod(path.c_str(), mode) == 0, "chmod");
}

// <temp>/d (0700) holding engine.sock (0600): what a valid session leaves on disk.
struct Layout {
    testing::TempDir top;
    fs::path dir = top / "d";
    fs::path socket = dir / "engine.sock";

    Layout() {
        check(::mkdir(dir.c_str(), 0700) == 0 && ::chmod(dir.c_str(), 0700) == 0, "mkdir");
        makeSocket(socket, 0600);
    }
};

struct Case {
    std::string name;
    // Changes the layout and gives the socket path to check.
    std::function<std::string(Layout&)> prepare;
    bool valid;
    bool changesOwner = false;
};

void chmodOrThrow(const fs::path& path, mode_t mode) {
    check(::chmod(path.c_str(), mode) == 0, "chmod");
}

std::string withDirMode(Layout& l, mode_t mode) {
    chmodOrThrow(l.dir, mode);
    return l.socket;
}
std::string withSocketMode(Layout& l, mode_t mode) {
    chmodOrThrow(l.socket, mode);
    return l.socket;
}

class ValidateSocket : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateSocket, AcceptsOnlyAPrivateSocketInAPrivateDirectory) {
    const Case& c = GetParam();
    if (c.changesOwner && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    Layout layout;
    StartParameters parameters;
    parameters.socket = c.prepare(layout);
    parameters.enginePID = 2;
    if (c.valid) {
        EXPECT_NO_THROW(Identity::validateSocket(parameters));
        return;
    }
    try {
        Identity::validateSocket(parameters);
        ADD_FAILURE() << "accepted";
    } catch (RequestError e) {
        EXPECT_EQ(e, RequestError::invalid);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ValidateSocket,
    ::testing::ValuesIn(std::vector<Case>{
        {"Private", [](Layout& l) { return l.socket.string(); }, true},
        // Only the nine permission bits count.
        {"DirectoryStickyBit", [](Layout& l) { return withDirMode(l, 01700); }, true},
        {"DirectoryMode0750", [](Layout& l) { return withDirMode(l, 0750); }, false},
        {"DirectoryMode0711", [](Layout& l) { return withDirMode(l, 0711); }, false},
        {"DirectoryMode0777", [](Layout& l) { return withDirMode(l, 0777); }, false},
        {"SocketMode0666", [](Layout& l) { return withSocketMode(l, 0666); }, false},
        {"SocketMode0640", [](Layout& l) { return withSocketMode(l, 0640); }, false},
        {"SocketMode0700", [](Layout& l) { return withSocketMode(l, 0700); }, false},
        {"SocketPathIsASymlinkToASocket",
         [](Layout& l) {
             fs::remove(l.socket);
             makeSocket(l.dir / "real.sock", 0600);
             fs::create_symlink("real.sock", l.socket);
             return l.socket.string();
         },
         false},
        {"DirectoryIsASymlinkToAPrivateDirectory",
         [](Layout& l) {
             fs::create_directory_symlink(l.dir, l.top / "link");
             return (l.top / "link" / "engine.sock").string();
         },
         false},
        {"DirectoryOfAnotherUser",
         [](Layout& l) {
             check(::chown(l.dir.c_str(), otherUser, otherUser) == 0, "chown");
             return l.socket.string();
         },
         false, true},
        {"SocketOfAnotherUser",
         [](Layout& l) {
             check(::chown(l.socket.c_str(), otherUser, otherUser) == 0, "chown");
             return l.socket.string();
         },
         false, true},
        {"RegularFile",
         [](Layout& l) {
             fs::remove(l.socket);
             UniqueFd file(::open(l.socket.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
             check(file.valid(), "open");
             chmodOrThrow(l.socket, 0600);
             return l.socket.string();
         },
         false},
        {"Missing",
         [](Layout& l) {
             fs::remove(l.socket);
             return l.socket.string();
         },
         false},
        {"DirectoryMissing", [](Layout& l) { return (l.top / "gone" / "engine.sock").string(); },
         false},
        {"TrailingSlash", [](Layout& l) { return l.socket.string() + "/"; }, false},
        // The C string would name the valid socket: the check must not stop at the NUL.
        {"EmbeddedNul", [](Layout& l) { return l.socket.string() + std::string("\0x", 2); }, false},
        {"Empty", [](Layout&) { return std::string(); }, false},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrova
