#include "helper/OperationLock.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/Errors.hpp"
#include "helper/Limits.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t otherUser = 65534;

fs::path lockFolder(const fs::path& base) {
    return base / ("kestrova-capture-control-" + std::to_string(::getuid()));
}
fs::path lockFile(const fs::path& base) {
    return lockFolder(base) / "operation.lock";
}

enum class Outcome { acquired, timedOut, cancelled, otherError };

const char* name(Outcome o) {
    switch (o) {
        case Outcome::acquired:
            return "acquired";
        case Outcome::timedOut:
            return "timedOut";
        case Outcome::cancelled:
            return "cancelled";
        case Outcome::otherError:
            return "otherError";
    }
    return "?";
}
std::ostream& operator<<(std::ostream& os, Outcome o) {
    return os << name(o);
}

Outcome classify(const std::exception_ptr& e) {
    if (!e)
        return Outcome::acquired;
    try {
        std::rethrow_exception(e);
    } catch (LifecycleError error) {
        return error == LifecycleError::timedOut ? Outcome::timedOut : Outcome::otherError;
    } catch (const std::system_error& error) {
        return isCancellation(error.code()) ? Outcome::cancelled : Outcome::otherError;
    } catch (...) {
        return Outcome::otherError;
    }
}

// Runs one acquisition on a single-threaded io_context, as the helper does,
// together with whatever the test has already scheduled there. A caller may
// have turned off Asio's own throw on a cancelled co_await; the lock must
// still report the cancellation. `beforeAcquire` runs inside the task.
Outcome runAcquire(asio::io_context& io, OperationLock& lock, Limits::Seconds timeout,
                   asio::cancellation_slot slot = {}, bool callerThrowsIfCancelled = true,
                   const std::function<void()>& beforeAcquire = {}) {
    std::optional<std::exception_ptr> done;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::this_coro::throw_if_cancelled(callerThrowsIfCancelled);
            if (beforeAcquire)
                beforeAcquire();
            co_await lock.acquire(timeout);
        },
        asio::bind_cancellation_slot(slot, [&](std::exception_ptr e) { done = e; }));
    io.run();
    return done ? classify(*done) : Outcome::otherError;
}

Outcome acquireOn(OperationLock& lock, Limits::Seconds timeout) {
    asio::io_context io;
    return runAcquire(io, lock, timeout);
}

Outcome acquireNow(OperationLock& lock) {
    return acquireOn(lock, Limits::Seconds{0.0});
}

bool writeByte(int fd, char c) {
    return ::write(fd, &c, 1) == 1;
}
char readByte(int fd) {
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : '\0';
}

// Another process holding the lock through an open file of its own (flock
// belongs to the open file, so a forked copy of ours would not contend).
// It keeps the lock until told to let go, or until the holder object goes.
class Holder {
  public:
    explicit Holder(const fs::path& file) {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0)
            return;
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return;
        }
        const std::string path = file.string();
        pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here to _exit.
            ::close(toChild[1]);
            ::close(fromChild[0]);
            int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
                writeByte(fromChild[1], 'E');
                ::_exit(1);
            }
            writeByte(fromChild[1], 'L');
            while (readByte(toChild[0]) == 'U') {
                ::flock(fd, LOCK_UN);
                writeByte(fromChild[1], 'R');
            }
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        command_ = toChild[1];
        reply_ = fromChild[0];
        pid_ = pid;
        holding_ = pid > 0 && readByte(reply_) == 'L';
    }

    ~Holder() {
        if (command_ >= 0)
            ::close(command_);  // end of input ends the child
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        if (reply_ >= 0)
            ::close(reply_);
    }

    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool holding() const { return holding_; }

    // Returns once the other process has given the lock up.
    bool letGo() {
        holding_ = !(writeByte(command_, 'U') && readByte(reply_) == 'R');
        return !holding_;
    }

  private:
    pid_t pid_ = -1;
    int command_ = -1;
    int reply_ = -1;
    bool holding_ = false;
};

struct Snapshot {
    bool present = false;
    struct stat st {};
};

Snapshot snapshot(const fs::path& path) {
    Snapshot s;
    s.present = ::lstat(path.c_str(), &s.st) == 0;
    return s;
}

// What a failed construction must leave alone: nothing created, nothing repaired.
void expectUnchanged(const Snapshot& before, const Snapshot& after, const char* what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(before.present, after.present);
    if (!before.present)
        return;
    EXPECT_EQ(before.st.st_ino, after.st.st_ino);
    EXPECT_EQ(before.st.st_mode, after.st.st_mode);
    EXPECT_EQ(before.st.st_uid, after.st.st_uid);
    EXPECT_EQ(before.st.st_nlink, after.st.st_nlink);
}

class OperationLockTest : public ::testing::Test {
  protected:
    void SetUp() override { savedMask_ = ::umask(022); }
    void TearDown() override { ::umask(savedMask_); }

    testing::TempDir base_;

  private:
    mode_t savedMask_ = 0;
};

TEST_F(OperationLockTest, CreatesPrivateFolderAndFileThenReusesThem) {
    { OperationLock first(base_.path()); }
    struct stat folder {};
    struct stat file {};
    ASSERT_EQ(::lstat(lockFolder(base_.path()).c_str(), &folder), 0);
    ASSERT_EQ(::lstat(lockFile(base_.path()).c_str(), &file), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0600u);

    // A later run reuses the same file and leaves its contents alone.
    {
        int fd = ::open(lockFile(base_.path()).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "kept", 4), 4);
        ::close(fd);
    }
    OperationLock second(base_.path());
    struct stat again {};
    ASSERT_EQ(::lstat(lockFile(base_.path()).c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, file.st_ino);
    EXPECT_EQ(again.st_size, 4);
    EXPECT_EQ(acquireNow(second), Outcome::acquired);
}

TEST_F(OperationLockTest, MissingBaseFolderIsNotCreated) {
    const fs::path base = base_ / "absent";
    EXPECT_THROW(OperationLock{base}, RequestError);
    EXPECT_FALSE(fs::exists(base));
}

// A folder or lock file that someone else made, or made wrong, is refused.
struct Rejected {
    const char* name;
    bool needsRoot;  // changes owners
    std::function<void(const fs::path& base)> prepare;
};

void makeFolder(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
void makeFile(const fs::path& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
void goodFolder(const fs::path& base) {
    makeFolder(lockFolder(base), 0700);
}

const Rejected rejectedCases[] = {
    {"FolderMode0755", false, [](const fs::path& b) { makeFolder(lockFolder(b), 0755); }},
    {"FolderMode0500", false, [](const fs::path& b) { makeFolder(lockFolder(b), 0500); }},
    {"FolderOfAnotherUser", true,
     [](const fs::path& b) {
         goodFolder(b);
         ASSERT_EQ(::chown(lockFolder(b).c_str(), otherUser, otherUser), 0);
     }},
    {"FolderIsLinkToGoodFolder", false,
     [](const fs::path& b) {
         makeFolder(b / "real", 0700);
         ASSERT_EQ(::symlink((b / "real").c_str(), lockFolder(b).c_str()), 0);
     }},
    {"FolderIsFile", false, [](const fs::path& b) { makeFile(lockFolder(b), 0700); }},
    {"FileWithSecondLink", false,
     [](const fs::path& b) {
         goodFolder(b);
         makeFile(lockFile(b), 0600);
         ASSERT_EQ(::link(lockFile(b).c_str(), (b / "second").c_str()), 0);
     }},
    {"FileMode0644", false,
     [](const fs::path& b) {
         goodFolder(b);
         makeFile(lockFile(b), 0644);
     }},
    {"FileMode0400", false,
     [](const fs::path& b) {
         goodFolder(b);
         makeFile(lockFile(b), 0400);
     }},
    {"FileOfAnotherUser", true,
     [](const fs::path& b) {
         goodFolder(b);
         makeFile(lockFile(b), 0600);
         ASSERT_EQ(::chown(lockFile(b).c_str(), otherUser, otherUser), 0);
     }},
    {"FileIsLinkToGoodFile", false,
     [](const fs::path& b) {
         goodFolder(b);
         makeFile(b / "target", 0600);
         ASSERT_EQ(::symlink((b / "target").c_str(), lockFile(b).c_str()), 0);
     }},
    {"FileIsFifo", false,
     [](const fs::path& b) {
         goodFolder(b);
         ASSERT_EQ(::mkfifo(lockFile(b).c_str(), 0600), 0);
     }},
    {"FileIsFolder", false,
     [](const fs::path& b) {
         goodFolder(b);
         makeFolder(lockFile(b), 0700);
     }},
};

void PrintTo(const Rejected& c, std::ostream* os) {
    *os << c.name;
}

class OperationLockRejects : public ::testing::TestWithParam<Rejected> {
  protected:
    void SetUp() override { savedMask_ = ::umask(022); }
    void TearDown() override { ::umask(savedMask_); }

    testing::TempDir base_;

  private:
    mode_t savedMask_ = 0;
};

TEST_P(OperationLockRejects, EveryConstructionUntilRemoved) {
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    ASSERT_NO_FATAL_FAILURE(GetParam().prepare(base_.path()));
    const fs::path folder = lockFolder(base_.path());
    const fs::path file = lockFile(base_.path());
    const Snapshot folderBefore = snapshot(folder);
    const Snapshot fileBefore = snapshot(file);

    for (int run = 0; run < 2; ++run) {
        try {
            OperationLock lock(base_.path());
            ADD_FAILURE() << "construction succeeded";
        } catch (RequestError error) {
            EXPECT_EQ(error, RequestError::invalid);
        }
    }
    expectUnchanged(folderBefore, snapshot(folder), "folder");
    expectUnchanged(fileBefore, snapshot(file), "lock file");

    fs::remove_all(folder);
    EXPECT_NO_THROW(OperationLock{base_.path()});
}

INSTANTIATE_TEST_SUITE_P(Cases, OperationLockRejects, ::testing::ValuesIn(rejectedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The default pause, counted: what the helper itself waits between attempts.
struct CountedPause {
    std::size_t pauses = 0;
    std::size_t attemptsBeforeLastPause = 0;
    const OperationLock* lock = nullptr;

    OperationLock::Pause pause() {
        return [this]() -> asio::awaitable<void> {
            ++pauses;
            attemptsBeforeLastPause = lock->attempts();
            co_await OperationLock::defaultPause()();
        };
    }
};

TEST_F(OperationLockTest, TimesOutWhileAnotherProcessHoldsIt) {
    CountedPause counted;
    OperationLock lock(base_.path(), counted.pause());
    counted.lock = &lock;
    Holder holder(lockFile(base_.path()));
    ASSERT_TRUE(holder.holding());

    const auto start = Clock::now();
    EXPECT_EQ(acquireOn(lock, Limits::Seconds{0.5}), Outcome::timedOut);
    const Limits::Seconds elapsed = Clock::now() - start;
    EXPECT_GE(elapsed.count(), 0.5);
    // One attempt at once and one after every pause, the last of them past the time-out.
    EXPECT_GE(counted.pauses, 1u);
    EXPECT_EQ(lock.attempts(), counted.pauses + 1);
    EXPECT_EQ(counted.attemptsBeforeLastPause, counted.pauses);
    // Every default pause lasts at least 100 ms, so no pause begins after the fifth: by then
    // 0.5 s have passed. Fewer only when the machine is slow to wake the sleeper.
    EXPECT_LE(counted.pauses, 5u);
}

TEST(OperationLockPause, TheDefaultOneLastsTheRetryInterval) {
    asio::io_context io;
    std::optional<std::exception_ptr> done;
    const auto start = Clock::now();
    asio::co_spawn(io, OperationLock::defaultPause()(), [&](std::exception_ptr e) { done = e; });
    io.run();
    ASSERT_TRUE(done.has_value());
    EXPECT_FALSE(*done);
    EXPECT_GE(Clock::now() - start, Limits::operationLockRetry);
}

// A pause of the test's own, which returns at once: the holder lets go during the third, and
// the attempt after it takes the lock, however slow the machine.
TEST_F(OperationLockTest, TriesOnceAfterEveryPause) {
    std::optional<Holder> holder;
    std::size_t pauses = 0;
    bool letGo = false;
    OperationLock lock(base_.path(), [&]() -> asio::awaitable<void> {
        if (++pauses == 3)
            letGo = holder->letGo();
        co_return;
    });
    holder.emplace(lockFile(base_.path()));
    ASSERT_TRUE(holder->holding());
    EXPECT_EQ(acquireOn(lock, Limits::Seconds{60.0}), Outcome::acquired);
    ASSERT_TRUE(letGo);
    EXPECT_EQ(pauses, 3u);
    EXPECT_EQ(lock.attempts(), 4u);
}

TEST_F(OperationLockTest, SucceedsOnTheAttemptAfterTheHolderLetsGo) {
    OperationLock lock(base_.path());
    Holder holder(lockFile(base_.path()));
    ASSERT_TRUE(holder.holding());

    std::size_t attemptsWhileHeld = 0;
    bool letGo = false;
    asio::io_context io;
    asio::steady_timer later(io, std::chrono::milliseconds(200));
    later.async_wait([&](boost::system::error_code) {
        // Waiting here for the holder's word keeps the lock's retries from
        // running between its release and our count.
        letGo = holder.letGo();
        attemptsWhileHeld = lock.attempts();
    });
    const Outcome outcome = runAcquire(io, lock, Limits::Seconds{10.0});
    ASSERT_TRUE(letGo);
    EXPECT_EQ(outcome, Outcome::acquired);
    EXPECT_GE(attemptsWhileHeld, 2u);
    EXPECT_EQ(lock.attempts(), attemptsWhileHeld + 1);
}

TEST_F(OperationLockTest, NoTimeLeftMeansExactlyOneAttempt) {
    OperationLock lock(base_.path());
    Holder holder(lockFile(base_.path()));
    ASSERT_TRUE(holder.holding());
    for (double timeout : {0.0, -1.0, std::nan("")}) {
        SCOPED_TRACE(timeout);
        EXPECT_EQ(acquireOn(lock, Limits::Seconds{timeout}), Outcome::timedOut);
        EXPECT_EQ(lock.attempts(), 1u);
    }
    ASSERT_TRUE(holder.letGo());
    EXPECT_EQ(acquireNow(lock), Outcome::acquired);
    EXPECT_EQ(lock.attempts(), 1u);
}

TEST_F(OperationLockTest, ReleaseWithoutTheLockChangesNothing) {
    OperationLock lock(base_.path());
    lock.release();
    EXPECT_EQ(acquireNow(lock), Outcome::acquired);
    lock.release();
    lock.release();
    EXPECT_EQ(acquireNow(lock), Outcome::acquired);
    lock.release();

    // Nor does it take the lock from another process that holds it.
    Holder holder(lockFile(base_.path()));
    ASSERT_TRUE(holder.holding());
    lock.release();
    EXPECT_EQ(acquireNow(lock), Outcome::timedOut);
}

TEST_F(OperationLockTest, ReleaseAndDestructionGiveTheLockUp) {
    // flock excludes separate opens of the file even within one process.
    OperationLock other(base_.path());
    auto lock = std::make_unique<OperationLock>(base_.path());
    ASSERT_EQ(acquireNow(*lock), Outcome::acquired);
    EXPECT_EQ(acquireNow(other), Outcome::timedOut);
    lock->release();
    EXPECT_EQ(acquireNow(other), Outcome::acquired);
    other.release();

    ASSERT_EQ(acquireNow(*lock), Outcome::acquired);
    lock.reset();
    EXPECT_EQ(acquireNow(other), Outcome::acquired);
}

TEST_F(OperationLockTest, ProgramsStartedWhileHeldDoNotKeepIt) {
    auto lock = std::make_unique<OperationLock>(base_.path());
    ASSERT_EQ(acquireNow(*lock), Outcome::acquired);

    // A long-running program started from this process, as the extension is
    // started from a helper run; it ends when its input closes.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, input[0], 0), 0);
    pid_t pid = -1;
    char program[] = "/bin/cat";
    char* argv[] = {program, nullptr};
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(spawned, 0);

    lock.reset();
    OperationLock other(base_.path());
    EXPECT_EQ(acquireNow(other), Outcome::acquired);

    ::close(input[1]);
    ::waitpid(pid, nullptr, 0);
}

// Cancelling the waiting task during a sleep, or while it runs before its
// first sleep.
struct Cancelled {
    const char* name;
    bool duringSleep;
    bool callerThrowsIfCancelled;
};

const Cancelled cancelledCases[] = {
    {"DuringSleep", true, true},
    {"DuringSleepCallerNotThrowing", true, false},
    // A caller that still throws on cancellation never gets this far: Asio
    // throws at its co_await before the lock is tried.
    {"BeforeFirstSleepCallerNotThrowing", false, false},
};

void PrintTo(const Cancelled& c, std::ostream* os) {
    *os << c.name;
}

class OperationLockCancel : public ::testing::TestWithParam<Cancelled> {
  protected:
    testing::TempDir base_;
};

TEST_P(OperationLockCancel, EndsWithTheCancellation) {
    OperationLock lock(base_.path());
    Holder holder(lockFile(base_.path()));
    ASSERT_TRUE(holder.holding());

    asio::io_context io;
    asio::cancellation_signal signal;
    auto cancel = [&signal] { signal.emit(asio::cancellation_type::terminal); };
    bool letGo = !GetParam().duringSleep;
    asio::steady_timer timer(io, std::chrono::milliseconds(250));
    if (GetParam().duringSleep) {
        // The lock is free by the time the sleep is cancelled: the cancelled
        // task must give up rather than try once more and take it.
        timer.async_wait([&](boost::system::error_code) {
            letGo = holder.letGo();
            cancel();
        });
    }
    // Far longer than the test may take: only the cancellation can end it early.
    const Outcome outcome = runAcquire(
        io, lock, Limits::Seconds{60.0}, signal.slot(), GetParam().callerThrowsIfCancelled,
        GetParam().duringSleep ? std::function<void()>{} : std::function<void()>{cancel});
    EXPECT_EQ(outcome, Outcome::cancelled);
    if (!GetParam().duringSleep) {
        EXPECT_EQ(lock.attempts(), 1u);
    }

    EXPECT_TRUE(letGo);

    // The object stays usable.
    ASSERT_TRUE(holder.letGo());
    EXPECT_EQ(acquireNow(lock), Outcome::acquired);
}

INSTANTIATE_TEST_SUITE_P(Cases, OperationLockCancel, ::testing::ValuesIn(cancelledCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The lock lives in the user's private runtime folder when the system gives one, where no other
// user can make anything first, and in /private/tmp otherwise. A runtime folder that is not
// private, or that lies in a folder another user could change, is no such folder.
struct OperationLockPlaceCase {
    std::string what;
    std::function<void(const fs::path& root, const fs::path& runtime)> make;
    bool runtime;
};

void PrintTo(const OperationLockPlaceCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<OperationLockPlaceCase> operationLockPlaceCases() {
    return {
        {"none", [](const fs::path&, const fs::path&) {}, false},
        {"the user's, 0700",
         [](const fs::path&, const fs::path& runtime) { fs::create_directory(runtime); }, true},
        {"the user's, 0755",
         [](const fs::path&, const fs::path& runtime) {
             fs::create_directory(runtime);
             ::chmod(runtime.c_str(), 0755);
         },
         false},
        {"another user's, 0700",
         [](const fs::path&, const fs::path& runtime) {
             fs::create_directory(runtime);
             ASSERT_EQ(::chown(runtime.c_str(), otherUser, otherUser), 0);
         },
         false},
        {"a link to a folder of the user's",
         [](const fs::path& root, const fs::path& runtime) {
             fs::create_directory(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", runtime);
         },
         false},
        {"in a folder others may write",
         [](const fs::path& root, const fs::path& runtime) {
             fs::create_directory(runtime);
             ::chmod(root.c_str(), 0777);
         },
         false},
        {"in a folder of another user",
         [](const fs::path& root, const fs::path& runtime) {
             fs::create_directory(runtime);
             ASSERT_EQ(::chown(root.c_str(), otherUser, otherUser), 0);
         },
         false},
    };
}

class OperationLockPlace : public ::testing::TestWithParam<OperationLockPlaceCase> {};

TEST_P(OperationLockPlace, TheUsersPrivateRuntimeFolderWhenThereIsOne) {
    const auto& c = GetParam();
    const uid_t user = ::getuid();
    testing::TempDir folder;
    ::chmod(folder.path().c_str(), 0755);
    const fs::path root = folder / "user";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    const fs::path runtime = root / std::to_string(user);
    // Made with the mode the system gives it.
    const mode_t mask = ::umask(077);
    c.make(root, runtime);
    ::umask(mask);
    EXPECT_EQ(OperationLock::deliverableBase(user, root),
              c.runtime ? runtime : fs::path("/private/tmp"))
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, OperationLockPlace, ::testing::ValuesIn(operationLockPlaceCases()),
                         testing::caseNameOf<OperationLockPlaceCase>);

// The deliverable's own lock. Other runs on this machine may hold it or have
// made its folder already; both are fine.
TEST(OperationLockRealPath, ConstructsAcquiresAndReleases) {
    ASSERT_TRUE(fs::is_directory("/private/tmp"))
        << "/private/tmp is missing; scripts/setup.sh creates it";
    OperationLock lock;
    EXPECT_EQ(acquireOn(lock, Limits::operationLockTimeout), Outcome::acquired);
    lock.release();

    const fs::path base = OperationLock::deliverableBase(::getuid());
    struct stat folder {};
    ASSERT_EQ(::lstat(lockFolder(base).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    struct stat file {};
    ASSERT_EQ(::lstat(lockFile(base).c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kestrova
