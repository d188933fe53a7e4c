#include "platform/Files.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/IsolatedNetwork.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void put(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- bounded reads

constexpr std::size_t bound = 16;

struct ReadCase {
    const char* name;
    // Puts "file" into the folder; false when this machine cannot make it (then skipped).
    std::function<bool(const fs::path& folder)> make;
    std::size_t limit;
    files::ReadRules rules;
    int expectedError;  // 0: read
    std::optional<std::string> expectedContent;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class BoundedRead : public ::testing::TestWithParam<ReadCase> {
  protected:
    TempDir folder;
};

TEST_P(BoundedRead, ReadsOnlyWhatFitsAndIsAFileOfItsKind) {
    const auto& c = GetParam();
    if (!c.make(folder.path()))
        GTEST_SKIP() << "cannot make this kind of file here";
    UniqueFd at(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    // The same file through a folder descriptor and through a path.
    const auto viaFolder = files::readFile(at.get(), "file", c.limit, c.rules);
    const auto viaPath = files::readFile(folder / "file", c.limit, c.rules);
    for (const auto* read : {&viaFolder, &viaPath}) {
        if (c.expectedError == 0) {
            ASSERT_TRUE(read->has_value()) << read->error().message();
            if (c.expectedContent) {
                EXPECT_EQ(textOf(**read), *c.expectedContent);
            }
        } else {
            ASSERT_FALSE(read->has_value());
            EXPECT_EQ(read->error().value(), c.expectedError) << read->error().message();
        }
    }
}

bool regular(const fs::path& folder, std::size_t size) {
    put(folder / "file", std::string(size, 'x'));
    return true;
}

const ReadCase readCases[] = {
    {"ExactlyTheBound",
     [](const auto& f) { return regular(f, bound); },
     bound,
     {},
     0,
     std::string(bound, 'x')},
    {"OneByteOverTheBound",
     [](const auto& f) { return regular(f, bound + 1); },
     bound,
     {},
     EFBIG,
     std::nullopt},
    {"Empty", [](const auto& f) { return regular(f, 0); }, bound, {}, 0, std::string()},
    {"Missing", [](const auto&) { return true; }, bound, {}, ENOENT, std::nullopt},
    {"Folder",
     [](const auto& f) { return fs::create_directory(f / "file"); },
     bound,
     {},
     EINVAL,
     std::nullopt},
    // A FIFO with no writer would block an open that waits for one.
    {"Fifo",
     [](const auto& f) { return ::mkfifo((f / "file").c_str(), 0600) == 0; },
     bound,
     {},
     EINVAL,
     std::nullopt},
    {"LinkFollowed",
     [](const auto& f) {
         put(f / "target", "through a link");
         fs::create_symlink("target", f / "file");
         return true;
     },
     bound,
     {},
     0,
     std::string("through a link")},
    {"LinkRefused",
     [](const auto& f) {
         put(f / "target", "through a link");
         fs::create_symlink("target", f / "file");
         return true;
     },
     bound, files::ReadRules{.noFollow = true}, ELOOP, std::nullopt},
    {"OwnedByUser", [](const auto& f) { return regular(f, 3); }, bound,
     files::ReadRules{.ownedByUser = true}, 0, std::string("xxx")},
    {"OwnedBySomeoneElse",
     [](const auto& f) {
         regular(f, 3);
         return ::chown((f / "file").c_str(), ::geteuid() + 1, ::getegid()) == 0;
     },
     bound, files::ReadRules{.ownedByUser = true}, EPERM, std::nullopt},
    // A file of /proc says it holds nothing; only reading it shows that it is larger.
    {"SizeSaysNothingAndTooMuchFollows",
     [](const auto& f) {
         fs::create_symlink("/proc/self/status", f / "file");
         return true;
     },
     bound,
     {},
     EFBIG,
     std::nullopt},
    {"SizeSaysNothingAndAllFits",
     [](const auto& f) {
         fs::create_symlink("/proc/self/status", f / "file");
         return true;
     },
     64 * 1024,
     {},
     0,
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Files, BoundedRead, ::testing::ValuesIn(readCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedReadOfDescriptor, TakesWhatFollowsTheOffsetUpToTheBound) {
    TempDir folder;
    put(folder / "file", "0123456789");
    UniqueFd fd(::open((folder / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), 4, SEEK_SET), 4);
    const auto rest = files::readAll(fd.get(), 6);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(textOf(*rest), "456789");
    ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
    const auto tooMuch = files::readAll(fd.get(), 6);
    ASSERT_FALSE(tooMuch.has_value());
    EXPECT_EQ(tooMuch.error().value(), EFBIG);
}

// ---- atomic replacement

enum class Place {
    plain,     // a folder of the temporary tree
    full,      // a tmpfs far smaller than the new content
    readOnly,  // a tmpfs mounted read-only once the old content is in it
};

struct ReplaceCase {
    const char* name;
    Place place;
    std::optional<std::string> old;
    std::size_t newSize;
    files::Existing existing;
    int expectedError;  // 0: replaced
};

void PrintTo(const ReplaceCase& c, std::ostream* out) {
    *out << c.name;
}

// A place of its kind, mounted in this test process's own mount namespace where it needs one.
class AtomicReplace : public ::testing::TestWithParam<ReplaceCase> {
  protected:
    void SetUp() override {
        const auto& c = GetParam();
        place = c.place == Place::plain ? folder.path() : folder / "mnt";
        if (c.place != Place::plain) {
            if (!testing::installationIsolated())
                GTEST_SKIP() << "mounting needs this process's own mount namespace";
            fs::create_directory(place);
            ASSERT_EQ(::mount("kestrova-test", place.c_str(), "tmpfs", MS_NODEV | MS_NOSUID,
                              "size=64k,mode=0700"),
                      0)
                << std::strerror(errno);
            mounted = true;
        }
        if (c.old)
            put(place / "target", *c.old);
        if (c.place == Place::readOnly) {
            ASSERT_EQ(::mount(nullptr, place.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
                << std::strerror(errno);
        }
    }
    void TearDown() override {
        if (mounted)
            ::umount2(place.c_str(), MNT_DETACH);
    }

    TempDir folder;
    fs::path place;
    bool mounted = false;
};

TEST_P(AtomicReplace, NewContentWhole_OrOldContentUntouched_AndNoTemporaryLeft) {
    const auto& c = GetParam();
    const std::string content(c.newSize, 'n');
    const auto done = files::replaceFile(place / "target", bytesOf(content), 0640, c.existing);

    if (c.expectedError == 0) {
        ASSERT_TRUE(done.has_value()) << done.error().message();
        EXPECT_EQ(contentOf(place / "target"), content);
        struct stat st {};
        ASSERT_EQ(::stat((place / "target").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else {
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error().value(), c.expectedError) << done.error().message();
        if (c.old) {
            EXPECT_EQ(contentOf(place / "target"), *c.old);
        } else {
            EXPECT_FALSE(fs::exists(place / "target"));
        }
    }
    const bool there = c.expectedError == 0 || c.old.has_value();
    EXPECT_EQ(entriesOf(place),
              there ? std::vector<std::string>{"target"} : std::vector<std::string>{});
}

const ReplaceCase replaceCases[] = {
    {"NewFile", Place::plain, std::nullopt, 100, files::Existing::replace, 0},
    {"OverOldContent", Place::plain, "old content", 100, files::Existing::replace, 0},
    {"EmptyOverOldContent", Place::plain, "old content", 0, files::Existing::replace, 0},
    {"KeepingMakesAMissingFile", Place::plain, std::nullopt, 100, files::Existing::keep, 0},
    {"KeepingRefusesAnExistingFile", Place::plain, "old content", 100, files::Existing::keep,
     EEXIST},
    {"FullFileSystem", Place::full, "old content", 1024 * 1024, files::Existing::replace, ENOSPC},
    {"FullFileSystemNoOldFile", Place::full, std::nullopt, 1024 * 1024, files::Existing::replace,
     ENOSPC},
    {"ReadOnlyFolder", Place::readOnly, "old content", 100, files::Existing::replace, EROFS},
};

INSTANTIATE_TEST_SUITE_P(Files, AtomicReplace, ::testing::ValuesIn(replaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A replacement dropped before it is committed, as when checking what was written fails, leaves
// the folder as it was.
TEST(ReplacementFile, DroppedUncommittedLeavesTheFolderAsItWas) {
    TempDir folder;
    put(folder / "target", "old content");
    UniqueFd at(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    {
        auto file = files::ReplacementFile::create(at.get(), "target");
        ASSERT_TRUE(file.has_value()) << file.error().message();
        ASSERT_TRUE(file->write(bytesOf("new content")).has_value());
        EXPECT_EQ(entriesOf(folder.path()),
                  (std::vector<std::string>{file->temporaryName(), "target"}));
        // Private while it is written, whatever mode it gets in the end.
        struct stat st {};
        ASSERT_EQ(::fstat(file->fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(contentOf(folder / "target"), "old content");
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"target"});
}

TEST(ReplacementFile, RefusesANameThatLeavesItsFolder) {
    TempDir folder;
    UniqueFd at(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    for (const char* name : {"", ".", "..", "a/b", "../target"}) {
        const auto file = files::ReplacementFile::create(at.get(), name);
        ASSERT_FALSE(file.has_value()) << name;
        EXPECT_EQ(file.error().value(), EINVAL) << name;
    }
    EXPECT_TRUE(entriesOf(folder.path()).empty());
}

}  // namespace
}  // namespace kestrova
