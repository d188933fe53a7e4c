#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/Errors.hpp"
#include "platform/Limits.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/UniqueFd.hpp"
#include "provider/CaptureProcess.hpp"
#include "provider/FlowRegistry.hpp"
#include "provider/InterceptScope.hpp"
#include "provider/ProcessCache.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/SpawnedProcess.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

using ProcessInfo::AuditToken;
using testing::SpawnedProcess;
using testing::TempDir;

Bytes bytesOf(const AuditToken& token) {
    const auto bytes = token.bytes();
    return Bytes(bytes.begin(), bytes.end());
}

Bytes tokenOf(pid_t pid) {
    const auto token = ProcessInfo::auditToken(pid);
    if (!token)
        throw std::runtime_error("no token for a running process");
    return bytesOf(*token);
}

Bytes withVersion(Bytes token, std::uint32_t flip) {
    auto audit = AuditToken::fromBytes(std::span<const std::uint8_t, 32>(token.data(), 32));
    audit.words[AuditToken::processIdVersion] ^= flip;
    return bytesOf(audit);
}

std::string ownPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The real resolver, counted, to see when the cache reads the process table.
struct CountingResolver {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    int operator()(const std::uint8_t* token, std::size_t length, std::int32_t* pid, char* buffer,
                   std::size_t capacity) const {
        ++*calls;
        return kestrova_capture_process(token, length, pid, buffer, capacity);
    }
};

// A sleeping copy of sleep whose name a careless /proc parser gets wrong.
class SourceProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        program = std::filesystem::canonical(folder.path()) / "curl (helper) x";
        std::filesystem::copy_file("/usr/bin/sleep", program);
        child = std::make_unique<SpawnedProcess>(program, std::vector<std::string>{"1000"});
        token = tokenOf(child->pid());
    }

    TempDir folder;
    std::filesystem::path program;
    std::unique_ptr<SpawnedProcess> child;
    Bytes token;
};

// ---- kestrova_capture_process

struct CaptureProcessArgumentsAreCheckedBeforeAnyLookupCase {
    const char* name;
    bool token;
    std::size_t length;
    bool pid;
    bool buffer;
    std::size_t capacity;
    int result;
    // The buffer afterwards, from the own path; "x" when it must be untouched.
    std::string (*text)(const std::string& own);
};

void PrintTo(const CaptureProcessArgumentsAreCheckedBeforeAnyLookupCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<CaptureProcessArgumentsAreCheckedBeforeAnyLookupCase>
captureProcessArgumentsAreCheckedBeforeAnyLookupCases() {
    using S = const std::string&;
    const auto untouched = [](S) { return std::string("x"); };
    return {
        {"largest capacity", true, 32, true, true, 4096, 0, [](S own) { return own; }},
        {"smallest capacity", true, 32, true, true, 2, 0, [](S) { return std::string("/"); }},
        {"capacity 1", true, 32, true, true, 1, -1, untouched},
        {"capacity 0", true, 32, true, true, 0, -1, untouched},
        {"capacity 4097", true, 32, true, true, 4097, -1, untouched},
        {"length 31", true, 31, true, true, 4096, -1, untouched},
        {"length 33", true, 33, true, true, 4096, -1, untouched},
        {"length 0", true, 0, true, true, 4096, -1, untouched},
        {"no token", false, 32, true, true, 4096, -1, untouched},
        {"no pid", true, 32, false, true, 4096, -1, untouched},
        {"no buffer", true, 32, true, false, 4096, -1, [](S) { return std::string(); }},
    };
}

class CaptureProcessArgumentsAreCheckedBeforeAnyLookup
    : public ::testing::TestWithParam<CaptureProcessArgumentsAreCheckedBeforeAnyLookupCase> {};

TEST_P(CaptureProcessArgumentsAreCheckedBeforeAnyLookup, ArgumentsAreCheckedBeforeAnyLookup) {
    const auto& c = GetParam();
    const Bytes own = tokenOf(::getpid());
    std::array<std::uint8_t, 33> token{};
    std::copy(own.begin(), own.end(), token.begin());
    const std::string path = ownPath();
    ASSERT_LT(path.size(), 4096u);

    constexpr std::int32_t untouched = -7;
    const std::string text = c.text(path);
    std::vector<char> buffer(4097, 'x');
    buffer.back() = '\0';
    std::int32_t pid = untouched;
    const int result =
        kestrova_capture_process(c.token ? token.data() : nullptr, c.length, c.pid ? &pid : nullptr,
                                 c.buffer ? buffer.data() : nullptr, c.capacity);
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(pid, result == 0 ? ::getpid() : untouched) << c.name;
    if (c.buffer) {
        if (text == "x") {
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end() - 1, [](char b) {
                return b == 'x';
            })) << c.name;
        } else {
            EXPECT_EQ(std::string(buffer.data()), text) << c.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureProcessArgumentsAreCheckedBeforeAnyLookup,
    ::testing::ValuesIn(captureProcessArgumentsAreCheckedBeforeAnyLookupCases()),
    testing::caseNameOf<CaptureProcessArgumentsAreCheckedBeforeAnyLookupCase>);

TEST_F(SourceProcess, TokenGivesProcessAndPath) {
    std::int32_t pid = 0;
    char buffer[4096];
    ASSERT_EQ(kestrova_capture_process(token.data(), token.size(), &pid, buffer, sizeof buffer), 0);
    EXPECT_EQ(pid, child->pid());
    EXPECT_EQ(std::string(buffer), program.string());

    ProcessCache cache;
    EXPECT_EQ(cache.lookup(token),
              (FlowProcess{static_cast<std::uint32_t>(child->pid()), program.string()}));
}

TEST_F(SourceProcess, TokenOfAnEndedProcessIsRefusedAndNotCached) {
    CountingResolver resolver;
    ProcessCache cache(resolver);
    std::int32_t pid = 0;
    char buffer[4096];

    child->killAndAwaitExit();
    EXPECT_EQ(kestrova_capture_process(token.data(), token.size(), &pid, buffer, sizeof buffer),
              -1);
    EXPECT_EQ(cache.lookup(token), std::nullopt);

    child->reap();
    EXPECT_EQ(kestrova_capture_process(token.data(), token.size(), &pid, buffer, sizeof buffer),
              -1);
    EXPECT_EQ(cache.lookup(token), std::nullopt);
    // Every lookup went to the process table again: nothing was kept.
    EXPECT_EQ(*resolver.calls, 2);
    EXPECT_EQ(pid, 0);
}

TEST_F(SourceProcess, RecycledProcessIdIsAnotherKeyAndRefused) {
    CountingResolver resolver;
    ProcessCache cache(resolver);
    const Bytes earlierHolder = withVersion(token, 1);

    ASSERT_TRUE(cache.lookup(token));
    std::int32_t pid = 0;
    char buffer[4096];
    EXPECT_EQ(kestrova_capture_process(earlierHolder.data(), earlierHolder.size(), &pid, buffer,
                                       sizeof buffer),
              -1);
    EXPECT_EQ(cache.lookup(earlierHolder), std::nullopt);
    EXPECT_EQ(*resolver.calls, 2);
    EXPECT_TRUE(cache.lookup(token));
    EXPECT_EQ(*resolver.calls, 2);
}

TEST_F(SourceProcess, CachedProcessOutlivesItsProcess) {
    CountingResolver resolver;
    ProcessCache cache(resolver);
    const auto first = cache.lookup(token);
    ASSERT_TRUE(first);
    child->killAndAwaitExit();
    child->reap();
    // A flow of the process may still be offered after it ended; its token
    // still names that instance alone.
    EXPECT_EQ(cache.lookup(token), first);
    EXPECT_EQ(*resolver.calls, 1);
}

// What a flow's source looks like when its executable cannot be read: the
// reader lacks the right to look into the source process. As root, a child
// gives up its privileges and looks at this (root) process; otherwise it looks
// at process 1 when that belongs to another user.
TEST(CaptureProcess, UnreadablePathIsAdmittedWithoutPath) {
    constexpr uid_t nobody = 65534;
    pid_t target = ::getpid();
    if (::geteuid() != 0) {
        target = 1;
        const auto init = ProcessInfo::auditToken(1);
        if (!init || init->words[AuditToken::effectiveUid] == ::geteuid()) {
            GTEST_SKIP() << "needs root or a process 1 of another user";
        }
    }
    const Bytes token = tokenOf(target);

    struct Report {
        int result = 1;
        std::int32_t pid = 0;
        char firstByte = 'x';
        bool looked = false;
        std::uint32_t lookedPid = 0;
        bool lookedHasPath = true;
    };
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) {
            ::_exit(2);
        }
        Report report;
        char buffer[4096];
        report.result = kestrova_capture_process(token.data(), token.size(), &report.pid, buffer,
                                                 sizeof buffer);
        report.firstByte = buffer[0];
        ProcessCache cache;
        if (const auto process = cache.lookup(token)) {
            report.looked = true;
            report.lookedPid = process->pid;
            report.lookedHasPath = process->path.has_value();
        }
        const bool sent = ::write(writeEnd.get(), &report, sizeof report) == sizeof report;
        ::_exit(sent ? 0 : 3);
    }
    writeEnd.close();
    Report report;
    const ssize_t n = ::read(readEnd.get(), &report, sizeof report);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof report));

    EXPECT_EQ(report.result, 0);
    EXPECT_EQ(report.pid, target);
    EXPECT_EQ(report.firstByte, '\0');
    EXPECT_TRUE(report.looked);
    EXPECT_EQ(report.lookedPid, static_cast<std::uint32_t>(target));
    EXPECT_FALSE(report.lookedHasPath);
}

// ---- ProcessCache with made-up processes

// Resolves every token to the process id in its word 5 and a fixed path, and
// counts how often it is asked.
struct MadeUpTable {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::shared_ptr<std::string> path = std::make_shared<std::string>("/usr/bin/made-up");
    std::shared_ptr<int> result = std::make_shared<int>(0);

    ProcessCache::Resolver resolver() const {
        return [*this](const std::uint8_t* token, std::size_t length, std::int32_t* pid,
                       char* buffer, std::size_t capacity) {
            ++*calls;
            if (*result != 0)
                return *result;
            const auto audit = AuditToken::fromBytes(std::span<const std::uint8_t, 32>(token, 32));
            EXPECT_EQ(length, 32u);
            *pid = static_cast<std::int32_t>(audit.words[AuditToken::processId]);
            std::memcpy(buffer, path->data(), std::min(path->size(), capacity));
            return 0;
        };
    }
};

Bytes madeUpToken(std::uint32_t n) {
    AuditToken token;
    token.words[AuditToken::processId] = n + 2;
    token.words[AuditToken::processIdVersion] = n * 7919;
    return bytesOf(token);
}

TEST(ProcessCache, TokensOfTheWrongShapeAreNotLookedUp) {
    MadeUpTable table;
    ProcessCache cache(table.resolver());
    const std::optional<Bytes> tokens[] = {std::nullopt, Bytes{}, Bytes(31, 1), Bytes(33, 1)};
    for (const auto& token : tokens)
        EXPECT_EQ(cache.lookup(token), std::nullopt);
    EXPECT_EQ(*table.calls, 0);
}

TEST(ProcessCache, FailureIsNotRemembered) {
    MadeUpTable table;
    *table.result = -1;
    ProcessCache cache(table.resolver());
    EXPECT_EQ(cache.lookup(madeUpToken(1)), std::nullopt);
    EXPECT_EQ(cache.lookup(madeUpToken(1)), std::nullopt);
    EXPECT_EQ(*table.calls, 2);
    *table.result = 0;
    EXPECT_EQ(cache.lookup(madeUpToken(1)), (FlowProcess{3, "/usr/bin/made-up"}));
    EXPECT_EQ(cache.lookup(madeUpToken(1)), (FlowProcess{3, "/usr/bin/made-up"}));
    EXPECT_EQ(*table.calls, 3);
}

TEST(ProcessCache, OldestEntryLeavesFirstEvenWhenJustUsed) {
    MadeUpTable table;
    ProcessCache cache(table.resolver());
    const auto n = static_cast<std::uint32_t>(ProcessCache::capacity);
    for (std::uint32_t i = 0; i < n; ++i)
        ASSERT_TRUE(cache.lookup(madeUpToken(i)));
    ASSERT_EQ(*table.calls, static_cast<int>(n));

    ASSERT_TRUE(cache.lookup(madeUpToken(0)));  // a hit, which does not make it younger
    EXPECT_EQ(*table.calls, static_cast<int>(n));
    ASSERT_TRUE(cache.lookup(madeUpToken(n)));  // one more: the oldest goes
    EXPECT_EQ(*table.calls, static_cast<int>(n) + 1);
    ASSERT_TRUE(cache.lookup(madeUpToken(1)));  // only that one
    EXPECT_EQ(*table.calls, static_cast<int>(n) + 1);
    EXPECT_EQ(cache.lookup(madeUpToken(0)), (FlowProcess{2, "/usr/bin/made-up"}));
    EXPECT_EQ(*table.calls, static_cast<int>(n) + 2);
}

struct ProcessCachePathIsTextUpToTheFirstZeroWithBadBytesReplacedCase {
    const char* name;
    std::string written;
    std::optional<std::string> path;
};

void PrintTo(const ProcessCachePathIsTextUpToTheFirstZeroWithBadBytesReplacedCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ProcessCachePathIsTextUpToTheFirstZeroWithBadBytesReplacedCase>
processCachePathIsTextUpToTheFirstZeroWithBadBytesReplacedCases() {
    const std::string fffd = "\xEF\xBF\xBD";
    return {
        {"Empty", "", std::nullopt},
        {"ZeroFirst", std::string("\0/usr/bin/x", 11), std::nullopt},
        {"Plain", "/usr/bin/curl", "/usr/bin/curl"},
        {"CutAtTheFirstZero", std::string("/bin/a\0/bin/b", 13), "/bin/a"},
        {"ValidUtf8", "/opt/Caf\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80",
         "/opt/Caf\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80"},
        {"InvalidByte", "/a\xFF", "/a" + fffd},
        {"CutInsideACharacter", "/a\xE2\x82",
         "/a" + fffd},  // cut inside a character: one replacement
        {"NextCharacterSurvives", "/a\xE2\x82x", "/a" + fffd + "x"},  // the next character survives
        {"OverlongForm", "\xC0\xAF", fffd + fffd},                    // overlong form
        {"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd},            // surrogate
        {"AboveTheLargestCodePoint", "\xF4\x90\x80\x80",
         fffd + fffd + fffd + fffd},                         // above U+10FFFF
        {"LoneContinuationBytes", "\x80\xBF", fffd + fffd},  // lone continuation bytes
        {"TruncatedFourByteCharacter", "\xF0\x9F\x98", fffd},
        {"FiveByteForm", "\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
        // A resolver that fills the whole buffer without a terminating zero.
        {"WholeBufferWithoutZero", std::string(4096, 'a'), std::string(4096, 'a')},
    };
}

class ProcessCachePathIsTextUpToTheFirstZeroWithBadBytesReplaced
    : public ::testing::TestWithParam<
          ProcessCachePathIsTextUpToTheFirstZeroWithBadBytesReplacedCase> {};

TEST_P(ProcessCachePathIsTextUpToTheFirstZeroWithBadBytesReplaced,
       PathIsTextUpToTheFirstZeroWithBadBytesReplaced) {
    const auto& c = GetParam();
    MadeUpTable table;
    *table.path = c.written;
    ProcessCache cache(table.resolver());
    const auto process = cache.lookup(madeUpToken(5));
    ASSERT_TRUE(process);
    EXPECT_EQ(process->pid, 7u);
    EXPECT_EQ(process->path, c.path) << ::testing::PrintToString(c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessCachePathIsTextUpToTheFirstZeroWithBadBytesReplaced,
    ::testing::ValuesIn(processCachePathIsTextUpToTheFirstZeroWithBadBytesReplacedCases()),
    testing::caseNameOf<ProcessCachePathIsTextUpToTheFirstZeroWithBadBytesReplacedCase>);

// ---- InterceptScope

struct InterceptScopeCase {
    const char* name;
    InterceptScope before;
    std::vector<std::string> actions;
    bool throws;
    bool enabled;
    bool closed;
};

void PrintTo(const InterceptScopeCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<InterceptScopeCase> interceptScopeCases() {
    const InterceptScope fresh{4242, false, false};
    const InterceptScope on{4242, true, false};
    const InterceptScope ended{4242, false, true};
    return {
        {"switch on", fresh, {"!4242"}, false, true, false},
        {"switch on again", on, {"!4242"}, false, true, false},
        {"empty list ends", on, {}, false, false, true},
        {"empty list ends a fresh scope", fresh, {}, false, false, true},
        {"leading zero", on, {"!04242"}, true, false, true},
        {"plus sign", fresh, {"!+4242"}, true, false, true},
        {"minus sign", fresh, {"!-4242"}, true, false, true},
        {"space after", fresh, {"!4242 "}, true, false, true},
        {"space before", fresh, {" !4242"}, true, false, true},
        {"bang alone", fresh, {"!"}, true, false, true},
        {"no bang", fresh, {"4242"}, true, false, true},
        {"another process", on, {"!4243"}, true, false, true},
        {"prefix of the id", fresh, {"!424"}, true, false, true},
        {"two entries", fresh, {"!4242", "!4242"}, true, false, true},
        {"empty entry", fresh, {""}, true, false, true},
        {"closed ignores the right message", ended, {"!4242"}, false, false, true},
        {"closed ignores a wrong message", ended, {"!1"}, false, false, true},
        {"closed ignores the empty list", ended, {}, false, false, true},
        {"engine id zero", InterceptScope{0, false, false}, {"!0"}, false, true, false},
        {"engine id zero, leading zero",
         InterceptScope{0, false, false},
         {"!00"},
         true,
         false,
         true},
        {"largest engine id",
         InterceptScope{4294967295u, false, false},
         {"!4294967295"},
         false,
         true,
         false},
    };
}

class InterceptScopeActions : public ::testing::TestWithParam<InterceptScopeCase> {};

TEST_P(InterceptScopeActions, ActionLists) {
    const auto& c = GetParam();
    InterceptScope scope = c.before;
    bool threw = false;
    try {
        scope.apply(c.actions);
    } catch (IPCError e) {
        threw = true;
        EXPECT_EQ(e, IPCError::invalidFrame) << c.name;
    }
    EXPECT_EQ(threw, c.throws) << c.name;
    EXPECT_EQ(scope.enabled, c.enabled) << c.name;
    EXPECT_EQ(scope.closed, c.closed) << c.name;
    EXPECT_EQ(scope.enginePID, c.before.enginePID) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, InterceptScopeActions, ::testing::ValuesIn(interceptScopeCases()),
                         testing::caseNameOf<InterceptScopeCase>);

// ---- FlowRegistry

TEST(FlowRegistry, LimitAndReadmissionAfterAFlowEnds) {
    const auto registry = std::make_shared<FlowRegistry>(Limits::flowsPerSession);
    std::vector<Uuid> ids;
    for (std::size_t i = 0; i < Limits::flowsPerSession; ++i) {
        const auto id = registry->reserve();
        ASSERT_TRUE(id) << i;
        ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(registry->reserve(), std::nullopt);

    registry->remove(Uuid::random());  // not one of ours
    EXPECT_EQ(registry->reserve(), std::nullopt);
    registry->remove(ids[100]);
    EXPECT_EQ(registry->size(), Limits::flowsPerSession - 1);
    EXPECT_TRUE(registry->reserve());
    EXPECT_EQ(registry->reserve(), std::nullopt);
}

TEST(FlowRegistry, CloserIsStoredOnlyForAReservedFlowWhileAccepting) {
    FlowRegistry registry(4);
    int called = 0;
    const auto closer = [&called] { ++called; };

    const auto kept = registry.reserve();
    const auto ended = registry.reserve();
    ASSERT_TRUE(kept && ended);
    EXPECT_TRUE(registry.store(*kept, closer));
    EXPECT_FALSE(registry.store(Uuid::random(), closer));
    registry.remove(*ended);
    EXPECT_FALSE(registry.store(*ended, closer));
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(called, 0);
}

TEST(FlowRegistry, ClosedBetweenReserveAndStore) {
    FlowRegistry registry(4);
    int called = 0;
    const auto live = registry.reserve();
    const auto pending = registry.reserve();
    ASSERT_TRUE(live && pending);
    ASSERT_TRUE(registry.store(*live, [&called] { ++called; }));

    registry.close();
    EXPECT_EQ(called, 1);
    EXPECT_FALSE(registry.store(*pending, [&called] { called += 10; }));
    EXPECT_EQ(called, 1);
    EXPECT_FALSE(registry.accepting());
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_EQ(registry.reserve(), std::nullopt);

    registry.close();
    EXPECT_EQ(called, 1);
}

TEST(FlowRegistry, ClosersRunOutsideTheLockAndMayCallBack) {
    const auto registry = std::make_shared<FlowRegistry>(8);
    std::vector<Uuid> ids;
    int closed = 0;
    for (int i = 0; i < 5; ++i) {
        const auto id = registry->reserve();
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    // Every flow's close ends in remove() of its own id, as a flow session's does.
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(registry->store(ids[i], [registry, id = ids[i], &closed] {
            registry->remove(id);
            EXPECT_EQ(registry->reserve(), std::nullopt);
            EXPECT_FALSE(registry->accepting());
            EXPECT_EQ(registry->size(), 0u);
            ++closed;
        }));
    }
    registry->close();
    EXPECT_EQ(closed, 4);
}

// The closer holds the flow's session; when remove() drops the last reference
// the session goes away, and what it does then must not meet a held lock.
TEST(FlowRegistry, ClosersDroppedByRemoveAreDestroyedOutsideTheLock) {
    struct Session {
        std::shared_ptr<FlowRegistry> registry;
        std::size_t* seen;
        ~Session() { *seen = registry->size(); }
    };
    const auto registry = std::make_shared<FlowRegistry>(8);
    std::size_t seen = 99;
    const auto id = registry->reserve();
    ASSERT_TRUE(id);
    auto session = std::shared_ptr<Session>(new Session{registry, &seen});
    ASSERT_TRUE(registry->store(*id, [session] {}));
    session.reset();
    registry->remove(*id);
    EXPECT_EQ(seen, 0u);
}

}  // namespace
}  // namespace kestrova
