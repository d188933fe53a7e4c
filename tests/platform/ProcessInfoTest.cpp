#include "platform/ProcessInfo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/CaseName.hpp"
#include "tests/support/SpawnedProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

using ProcessInfo::AuditToken;
using testing::SpawnedProcess;
using testing::TempDir;

// A copy of sleep whose command name holds what a naive /proc/PID/stat parser
// trips over: spaces, parentheses and a newline.
constexpr const char* awkwardName = "a b) (c\n) d";

class RunningChild : public ::testing::Test {
  protected:
    void SetUp() override {
        program = std::filesystem::canonical(folder.path()) / awkwardName;
        std::filesystem::copy_file("/usr/bin/sleep", program);
        child = std::make_unique<SpawnedProcess>(program, std::vector<std::string>{"1000"});
    }

    TempDir folder;
    std::filesystem::path program;
    std::unique_ptr<SpawnedProcess> child;
};

std::uint32_t ownLoginUid() {
    std::ifstream in("/proc/self/loginuid");
    std::uint64_t value = ProcessInfo::unsetLoginUid;
    if (!(in >> value))
        return ProcessInfo::unsetLoginUid;
    return static_cast<std::uint32_t>(value);
}

// Clock ticks since boot, the unit of the start time.
std::uint64_t ticksNow() {
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    in >> seconds;
    return static_cast<std::uint64_t>(seconds * static_cast<double>(::sysconf(_SC_CLK_TCK))) + 1;
}

std::optional<pid_t> liveId(const AuditToken& token) {
    const auto process = ProcessInfo::processOfToken(token);
    if (!process)
        return std::nullopt;
    return process->pid();
}

std::string pathOf(pid_t pid) {
    char buffer[PATH_MAX];
    const int n = ProcessInfo::pidPath(pid, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(RunningChild, StatFieldsAreFoundAfterAnAwkwardCommandName) {
    const auto stat = ProcessInfo::stat(child->pid());
    ASSERT_TRUE(stat);
    // Running until sleep reaches its wait, sleeping after.
    EXPECT_TRUE(stat->state == 'R' || stat->state == 'S') << stat->state;
    EXPECT_EQ(stat->parent, ::getpid());
    EXPECT_EQ(stat->session, ::getsid(child->pid()));
    // Started after this process and not in the future: a field off by one
    // would land on a zero or on the memory size.
    const auto ownStart = ProcessInfo::startTime(::getpid());
    ASSERT_TRUE(ownStart);
    EXPECT_GE(stat->startTime, *ownStart);
    EXPECT_LE(stat->startTime, ticksNow());

    EXPECT_EQ(ProcessInfo::parentPid(child->pid()), ::getpid());
    EXPECT_FALSE(ProcessInfo::hasEnded(ProcessInfo::state(child->pid()).value_or('X')));
    EXPECT_EQ(ProcessInfo::startTime(child->pid()), stat->startTime);
    EXPECT_TRUE(ProcessInfo::isRunning(child->pid(), stat->startTime));
    EXPECT_FALSE(ProcessInfo::isRunning(child->pid(), stat->startTime + 1));
}

TEST_F(RunningChild, TokenDescribesTheChild) {
    const auto token = ProcessInfo::auditToken(child->pid());
    ASSERT_TRUE(token);
    const auto start = ProcessInfo::startTime(child->pid());
    ASSERT_TRUE(start);
    const auto& w = token->words;
    EXPECT_EQ(w[AuditToken::loginUid], ownLoginUid());
    EXPECT_EQ(w[AuditToken::effectiveUid], ::geteuid());
    EXPECT_EQ(w[AuditToken::effectiveGid], ::getegid());
    EXPECT_EQ(w[AuditToken::realUid], ::getuid());
    EXPECT_EQ(w[AuditToken::realGid], ::getgid());
    EXPECT_EQ(w[AuditToken::processId], static_cast<std::uint32_t>(child->pid()));
    EXPECT_EQ(w[AuditToken::sessionId], static_cast<std::uint32_t>(::getsid(child->pid())));
    EXPECT_EQ(w[AuditToken::processIdVersion], static_cast<std::uint32_t>(*start));

    EXPECT_EQ(ProcessInfo::auditTokenToPid(*token), child->pid());
    EXPECT_EQ(liveId(*token), child->pid());
}

TEST_F(RunningChild, TokenOfAnotherInstanceIsRefused) {
    const auto token = ProcessInfo::auditToken(child->pid());
    ASSERT_TRUE(token);
    AuditToken recycled = *token;
    recycled.words[AuditToken::processIdVersion] ^= 1;
    EXPECT_EQ(ProcessInfo::auditTokenToPid(recycled), child->pid());
    EXPECT_EQ(liveId(recycled), std::nullopt);

    AuditToken noProcess = *token;
    noProcess.words[AuditToken::processId] = 0;
    EXPECT_EQ(liveId(noProcess), std::nullopt);
    noProcess.words[AuditToken::processId] = 0xFFFF'FFFF;  // -1 as a process id
    EXPECT_EQ(liveId(noProcess), std::nullopt);
}

TEST_F(RunningChild, EndedProcessIsGoneBeforeAndAfterReaping) {
    const auto token = ProcessInfo::auditToken(child->pid());
    ASSERT_TRUE(token);
    const auto start = ProcessInfo::startTime(child->pid());
    ASSERT_TRUE(start);

    const auto pinned = ProcessInfo::PinnedProcess::open(child->pid());
    ASSERT_TRUE(pinned);

    child->killAndAwaitExit();
    // A zombie still has its /proc entry but no longer runs.
    EXPECT_EQ(ProcessInfo::state(child->pid()), 'Z');
    EXPECT_EQ(ProcessInfo::auditToken(child->pid()), std::nullopt);
    EXPECT_EQ(liveId(*token), std::nullopt);
    EXPECT_FALSE(ProcessInfo::isRunning(child->pid(), *start));
    EXPECT_EQ(pathOf(child->pid()), "");

    EXPECT_EQ(pinned->auditToken(), std::nullopt);
    ASSERT_TRUE(pinned->stat());
    EXPECT_EQ(pinned->stat()->state, 'Z');

    child->reap();
    // Whatever process takes the id next, the pinned entry reads nothing more.
    EXPECT_EQ(pinned->stat(), std::nullopt);
    char buffer[64];
    EXPECT_EQ(pinned->path(buffer, sizeof buffer), -1);
    EXPECT_EQ(ProcessInfo::stat(child->pid()), std::nullopt);
    EXPECT_EQ(ProcessInfo::parentPid(child->pid()), std::nullopt);
    EXPECT_EQ(ProcessInfo::auditToken(child->pid()), std::nullopt);
    EXPECT_EQ(liveId(*token), std::nullopt);
    EXPECT_FALSE(ProcessInfo::isRunning(child->pid(), *start));
}

// Capacities around the length of the child's path, and what fits into each.
struct RunningChildPathIsCutToTheCapacityCase {
    const char* name;
    std::size_t (*capacity)(std::size_t length);
    int (*result)(std::size_t length);
    std::string (*text)(const std::string& full);
};

void PrintTo(const RunningChildPathIsCutToTheCapacityCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<RunningChildPathIsCutToTheCapacityCase> runningChildPathIsCutToTheCapacityCases() {
    return {
        {"the largest path", [](std::size_t) -> std::size_t { return PATH_MAX; },
         [](std::size_t length) { return static_cast<int>(length); },
         [](const std::string& full) { return full; }},
        {"the path and its zero", [](std::size_t length) { return length + 1; },
         [](std::size_t length) { return static_cast<int>(length); },
         [](const std::string& full) { return full; }},
        {"no room for the zero", [](std::size_t length) { return length; },
         [](std::size_t length) { return static_cast<int>(length - 1); },
         [](const std::string& full) { return full.substr(0, full.size() - 1); }},
        {"one character", [](std::size_t) -> std::size_t { return 2; },
         [](std::size_t) { return 1; }, [](const std::string&) { return std::string("/"); }},
        {"the zero only", [](std::size_t) -> std::size_t { return 1; },
         [](std::size_t) { return -1; }, [](const std::string&) { return std::string(); }},
    };
}

class RunningChildPathIsCutToTheCapacity
    : public RunningChild,
      public ::testing::WithParamInterface<RunningChildPathIsCutToTheCapacityCase> {};

TEST_P(RunningChildPathIsCutToTheCapacity, PathIsCutToTheCapacity) {
    const auto& c = GetParam();
    const std::string full = program.string();
    const std::size_t capacity = c.capacity(full.size());
    std::string buffer(capacity, 'x');
    EXPECT_EQ(ProcessInfo::pidPath(child->pid(), buffer.data(), capacity), c.result(full.size()))
        << capacity;
    EXPECT_EQ(std::string(buffer.c_str()), c.text(full)) << capacity;
}

INSTANTIATE_TEST_SUITE_P(Cases, RunningChildPathIsCutToTheCapacity,
                         ::testing::ValuesIn(runningChildPathIsCutToTheCapacityCases()),
                         testing::caseNameOf<RunningChildPathIsCutToTheCapacityCase>);

TEST_F(RunningChild, NoBufferGivesNoPath) {
    EXPECT_EQ(ProcessInfo::pidPath(child->pid(), nullptr, PATH_MAX), -1);
}

TEST_F(RunningChild, DeletedExecutableStillHasAPath) {
    std::filesystem::remove(program);
    EXPECT_EQ(pathOf(child->pid()), program.string() + " (deleted)");
    EXPECT_TRUE(ProcessInfo::auditToken(child->pid()));
}

TEST(ProcessInfo, OwnProcess) {
    EXPECT_EQ(ProcessInfo::parentPid(::getpid()), ::getppid());
    EXPECT_EQ(ProcessInfo::state(::getpid()), 'R');
    const auto token = ProcessInfo::auditToken(::getpid());
    ASSERT_TRUE(token);
    EXPECT_EQ(liveId(*token), ::getpid());
    EXPECT_EQ(pathOf(::getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
}

TEST(ProcessInfo, IdsThatNameNoProcess) {
    // 4194304 is the largest id Linux can hand out.
    for (const pid_t pid : {0, -1, INT_MIN, 4'194'305}) {
        EXPECT_EQ(ProcessInfo::stat(pid), std::nullopt) << pid;
        EXPECT_EQ(ProcessInfo::auditToken(pid), std::nullopt) << pid;
        EXPECT_EQ(pathOf(pid), "") << pid;
    }
}

TEST(AuditToken, WordsAreLittleEndian) {
    std::array<std::uint8_t, AuditToken::size> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i + 1);
    const AuditToken token = AuditToken::fromBytes(bytes);
    EXPECT_EQ(token.words[0], 0x04030201u);
    EXPECT_EQ(token.words[AuditToken::processId], 0x18171615u);
    EXPECT_EQ(token.words[AuditToken::processIdVersion], 0x201F1E1Du);
    EXPECT_EQ(token.bytes(), bytes);
}

}  // namespace
}  // namespace kestrova
