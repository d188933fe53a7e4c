// Caller authentication with real signed processes: the probe program is signed as the helper,
// and copies of it, signed as the helper's callers, run it as their child.
#include "helper/Identity.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "helper/ParentProcess.hpp"
#include "lifecycle/HelperOperation.hpp"
#include "platform/codesign/Files.hpp"
#include "platform/codesign/Keys.hpp"
#include "platform/codesign/Signature.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/PeerProcess.hpp"
#include "tests/support/SigningMaterial.hpp"
#include "tests/support/TempDir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::PeerProcess;
using testing::runProgram;
using testing::TempDir;
using testing::testPeerPath;

constexpr std::string_view desktopId = "com.kestrovaapp.desktop";
constexpr std::string_view desktopLocalId = "com.kestrovaapp.desktop.networkcapture.local";
constexpr std::string_view engineId = "com.kestrovaapp.network-capture.engine";
constexpr std::string_view otherId = "com.kestrovaapp.other";

fs::path probePath() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "kestrova-test-identity-probe";
}

std::string buildTeam() {
    return testing::signingCertificate().team;
}

// Who vouches for a copy's team certificate.
enum class Issuer {
    build,     // the build's own team key and certificate
    anchored,  // a fresh team key certified by the development anchor
    adHoc,     // a fresh team key that certifies itself
};

// Signed copies of a program in a private folder.
class SignedCopies {
  public:
    // A copy of `source` signed under `identifier`; nullopt when the certificate it needs cannot
    // be issued because the build's anchor is not the development anchor.
    std::optional<fs::path> make(const fs::path& source, std::string_view identifier,
                                 Issuer issuer = Issuer::build, std::string_view team = {}) {
        const fs::path copy = dir_ / ("copy" + std::to_string(count_++));
        fs::copy_file(source, copy);
        if (issuer == Issuer::build) {
            auto key = codesign::PrivateKey::readFile(testing::signingKeyFile());
            if (!key || !codesign::signFile(copy, identifier, testing::signingCertificate(), *key))
                throw std::runtime_error("cannot sign with the build's key");
            return copy;
        }
        std::optional<codesign::PrivateKey> anchor;
        if (issuer == Issuer::anchored) {
            anchor = testing::developmentAnchorKey();
            if (!anchor)
                return std::nullopt;
        }
        const fs::path certFile = dir_ / ("cert" + std::to_string(count_++));
        const codesign::PrivateKey key =
            testing::writeTeam(certFile, team, anchor ? &*anchor : nullptr);
        const auto bytes = codesign::readFile(certFile, 4096);
        const auto cert = bytes ? codesign::TeamCertificate::decode(*bytes) : std::nullopt;
        if (!cert || !codesign::signFile(copy, identifier, *cert, key))
            throw std::runtime_error("cannot sign with a team of the test's own");
        return copy;
    }

  private:
    TempDir dir_;
    int count_ = 0;
};

void expectVerdict(std::int32_t pid, std::string_view team, HelperOperation operation,
                   bool accepted, const std::string& what) {
    try {
        Identity::verify(pid, team, operation);
        EXPECT_TRUE(accepted) << what << " passed for " << text(operation);
    } catch (RequestError e) {
        EXPECT_FALSE(accepted) << what << " refused for " << text(operation);
        EXPECT_EQ(e, RequestError::unauthorized) << what;
    }
}

// --- kestrova_parent_pid ------------------------------------------------------------------------

TEST(ParentPid, IsOursForALiveChildAndMinusOneOtherwise) {
    for (std::int32_t pid : {0, 1, -1, std::numeric_limits<std::int32_t>::min()})
        EXPECT_EQ(kestrova_parent_pid(pid), -1) << pid;

    PeerProcess child("/bin/cat");
    EXPECT_EQ(kestrova_parent_pid(child.pid()), ::getpid());
    child.killLeavingZombie();
    EXPECT_EQ(kestrova_parent_pid(child.pid()), ::getpid()) << "the record outlives the exit";
    child.killAndReap();
    EXPECT_EQ(kestrova_parent_pid(child.pid()), -1) << "a reaped child names no parent";
}

// --- verify: one process against the permitted identifiers --------------------------------------

TEST(IdentityVerify, ThePeersOwnIdentifierDecidesWhichOperationsItMayAskFor) {
    const std::string team = buildTeam();
    auto desktop = PeerProcess::announced(testPeerPath("desktop"));
    auto engine = PeerProcess::announced(testPeerPath("engine"));
    auto other = PeerProcess::announced(testPeerPath("other"));
    struct Case {
        const PeerProcess* peer;
        HelperOperation operation;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{
             {&desktop, HelperOperation::prepare, true},
             {&desktop, HelperOperation::stop, true},
             {&desktop, HelperOperation::status, true},
             {&desktop, HelperOperation::start, false},
             {&engine, HelperOperation::start, true},
             {&engine, HelperOperation::prepare, false},
             {&engine, HelperOperation::status, false},
             {&other, HelperOperation::status, false},
             {&other, HelperOperation::start, false},
         }) {
        expectVerdict(c.peer->pid(), team, c.operation, c.accepted,
                      "process " + std::to_string(c.peer->pid()));
    }
    // The team given is the one required, whatever the peer's signature names.
    expectVerdict(desktop.pid(), "ZZZZZZZZZZ", HelperOperation::status, false, "another team");
}

TEST(IdentityVerify, OnlyAValidSignatureOfTheTeamCounts) {
    const std::string team = buildTeam();
    SignedCopies copies;
    auto local = copies.make(testPeerPath("desktop"), desktopLocalId);
    auto localDesktop = PeerProcess::announced(*local);
    expectVerdict(localDesktop.pid(), team, HelperOperation::prepare, true,
                  "the local desktop app");

    std::vector<std::pair<std::string, std::unique_ptr<PeerProcess>>> refused;
    if (auto foreign =
            copies.make(testPeerPath("desktop"), desktopId, Issuer::anchored, "OTHERTEAM1")) {
        refused.emplace_back("a desktop app of another team",
                             std::make_unique<PeerProcess>(PeerProcess::announced(*foreign)));
    } else {
        ADD_FAILURE() << "the build's anchor is not the development anchor: no foreign team";
    }
    auto adHoc = copies.make(testPeerPath("desktop"), desktopId, Issuer::adHoc, team);
    refused.emplace_back("an ad-hoc signed desktop app",
                         std::make_unique<PeerProcess>(PeerProcess::announced(*adHoc)));
    refused.emplace_back("an unsigned program", std::make_unique<PeerProcess>("/bin/cat"));
    for (const auto& [what, peer] : refused)
        expectVerdict(peer->pid(), team, HelperOperation::status, false, what);

    auto ended = PeerProcess::announced(testPeerPath("desktop"));
    ended.killLeavingZombie();
    expectVerdict(ended.pid(), team, HelperOperation::status, false, "a desktop app that ended");
    ended.killAndReap();
    expectVerdict(ended.pid(), team, HelperOperation::status, false, "a reaped desktop app");
    for (std::int32_t pid : {0, -1})
        expectVerdict(pid, team, HelperOperation::status, false,
                      "process id " + std::to_string(pid));
}

// A validly signed caller whose process runs code from elsewhere as well: a library its
// environment asks the dynamic loader for, or a debugger attached to it. The untouched peer beside
// them shows that the check refuses only what it should.
struct ForeignCodeCase {
    std::string what;
    std::vector<std::string> variables;  // added to the peer's environment
    bool traced = false;
    bool accepted = false;
};

const std::vector<ForeignCodeCase>& foreignCodeCases() {
    static const std::vector<ForeignCodeCase> cases{
        {"an untouched desktop app", {}, false, true},
        {"one with an unrelated variable", {"KESTROVA_TEST_UNRELATED=LD_PRELOAD"}, false, true},
        {"one with LD_PRELOAD", {"LD_PRELOAD=/nonexistent/kestrova-inject.so"}},
        {"one with LD_AUDIT", {"LD_AUDIT=/nonexistent/kestrova-audit.so"}},
        {"one with LD_LIBRARY_PATH", {"LD_LIBRARY_PATH=/nonexistent"}},
        {"one with GLIBC_TUNABLES", {"GLIBC_TUNABLES=glibc.malloc.check=3"}},
        {"one with an empty LD_PRELOAD", {"LD_PRELOAD="}},
        {"one traced by a debugger", {}, true},
    };
    return cases;
}

TEST(IdentityVerify, ACallerRunningCodeFromElsewhereIsRefused) {
    const std::string team = buildTeam();
    for (const ForeignCodeCase& c : foreignCodeCases()) {
        PeerProcess peer = PeerProcess::announced(testPeerPath("desktop"), c.variables);
        std::optional<testing::Tracer> tracer;
        if (c.traced)
            tracer.emplace(peer.pid());
        expectVerdict(peer.pid(), team, HelperOperation::status, c.accepted, c.what);
    }
}

// --- authenticateParent through chains of real processes ----------------------------------------

struct Role {
    std::string_view identifier;
    Issuer issuer = Issuer::build;
    std::string_view team = {};  // empty: the build's team
};

const std::map<std::string_view, Role>& roles() {
    static const std::map<std::string_view, Role> table{
        {"desktop", {desktopId}},
        {"desktop-local", {desktopLocalId}},
        {"engine", {engineId}},
        {"other", {otherId}},
        {"foreign-desktop", {desktopId, Issuer::anchored, "OTHERTEAM1"}},
        {"ad-hoc-desktop", {desktopId, Issuer::adHoc}},
    };
    return table;
}

struct Outcome {
    int status = -1;
    std::vector<std::int32_t> launchers;  // outermost first
    std::string verdict;                  // the probe's line
};

// Runs `programs[0]`, which runs `programs[1]`, ..., which runs the probe with `operation`.
Outcome runChain(const std::vector<fs::path>& programs, const fs::path& probe,
                 HelperOperation operation) {
    std::vector<std::string> arguments;
    for (std::size_t i = 1; i < programs.size(); ++i) {
        arguments.push_back("launch");
        arguments.push_back(programs[i].string());
    }
    if (!programs.empty()) {
        arguments.push_back("launch");
        arguments.push_back(probe.string());
    }
    arguments.push_back("authenticate");
    arguments.push_back(std::string(text(operation)));
    const auto result = runProgram(programs.empty() ? probe : programs[0], arguments);

    Outcome outcome;
    outcome.status = result.status;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("launcher "))
            outcome.launchers.push_back(std::stoi(line.substr(9)));
        else
            outcome.verdict = line;
    }
    return outcome;
}

// The probe's line when the innermost launcher is accepted as the parent.
std::string authorized(const Outcome& outcome, HelperOperation operation) {
    const auto& l = outcome.launchers;
    const std::int32_t parent = l.empty() ? ::getpid() : l.back();
    std::string grandparent = "-";
    if (operation == HelperOperation::start)
        grandparent = std::to_string(l.size() >= 2 ? l[l.size() - 2] : ::getpid());
    return "authorized " + std::to_string(parent) + " " + grandparent;
}

void expectOutcome(const Outcome& outcome, std::size_t chainLength, HelperOperation operation,
                   bool accepted) {
    ASSERT_EQ(outcome.launchers.size(), chainLength);
    if (accepted) {
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.verdict, authorized(outcome, operation));
    } else {
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.verdict, "unauthorized");
    }
}

struct ChainCase {
    std::string name;
    std::vector<std::string_view> chain;  // roles from the outermost to the helper's parent
    HelperOperation operation;
    bool accepted;
};

class AuthenticateParent : public ::testing::TestWithParam<ChainCase> {
  protected:
    fs::path program(std::string_view role) {
        auto known = programs_.find(role);
        if (known != programs_.end())
            return known->second;
        const Role& r = roles().at(role);
        const std::string team = r.team.empty() ? buildTeam() : std::string(r.team);
        auto copy = copies_.make(probePath(), r.identifier, r.issuer, team);
        if (!copy)
            throw std::runtime_error("no development anchor");
        return programs_.emplace(role, *copy).first->second;
    }

    SignedCopies copies_;
    std::map<std::string_view, fs::path> programs_;
};

TEST_P(AuthenticateParent, AcceptsExactlyThePermittedCallers) {
    const ChainCase& c = GetParam();
    std::vector<fs::path> programs;
    for (std::string_view role : c.chain) {
        if (roles().at(role).issuer == Issuer::anchored && !testing::developmentAnchorKey())
            GTEST_SKIP() << "the build's anchor is not the development anchor";
        programs.push_back(program(role));
    }
    expectOutcome(runChain(programs, probePath(), c.operation), c.chain.size(), c.operation,
                  c.accepted);
}

using Op = HelperOperation;
INSTANTIATE_TEST_SUITE_P(
    Chains, AuthenticateParent,
    ::testing::ValuesIn(std::vector<ChainCase>{
        {"DesktopStatus", {"desktop"}, Op::status, true},
        {"DesktopPrepare", {"desktop"}, Op::prepare, true},
        {"DesktopStop", {"desktop"}, Op::stop, true},
        {"LocalDesktopStatus", {"desktop-local"}, Op::status, true},
        {"DesktopStatusUnderAnEngine", {"engine", "desktop"}, Op::status, true},
        {"EngineUnderDesktopStart", {"desktop", "engine"}, Op::start, true},
        {"EngineUnderLocalDesktopStart", {"desktop-local", "engine"}, Op::start, true},
        {"EngineStatus", {"engine"}, Op::status, false},
        {"DesktopStart", {"desktop"}, Op::start, false},
        {"EngineUnderUnsignedStart", {"engine"}, Op::start, false},
        {"EngineUnderEngineStart", {"engine", "engine"}, Op::start, false},
        {"EngineUnderOtherIdentifierStart", {"other", "engine"}, Op::start, false},
        {"EngineUnderForeignDesktopStart", {"foreign-desktop", "engine"}, Op::start, false},
        {"EngineUnderAdHocDesktopStart", {"ad-hoc-desktop", "engine"}, Op::start, false},
        {"OtherIdentifierStatus", {"other"}, Op::status, false},
        {"ForeignDesktopStatus", {"foreign-desktop"}, Op::status, false},
        {"AdHocDesktopStatus", {"ad-hoc-desktop"}, Op::status, false},
        {"UnsignedParentStatus", {}, Op::status, false},
    }),
    [](const auto& info) { return info.param.name; });

TEST(AuthenticateParentAtProcessOne, IsRefusedEvenWhenProcessOneIsSignedAsTheDesktopApp) {
    SignedCopies copies;
    const auto desktop = copies.make(probePath(), desktopId);
    const auto result =
        runProgram(*desktop, {"namespace-init", probePath().string(), "authenticate", "status"});
    if (result.status == 4)
        GTEST_SKIP() << "no process-id namespace can be made here";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "unauthorized\n");
}

// The helper accepts whoever its own team is, provided that team is well formed: every caller
// of a helper whose team identifier is not ten capitals or digits is refused.
struct AuthenticateParentOwnTeamCase {
    const char* name;
    std::string_view team;
    bool accepted;
};

void PrintTo(const AuthenticateParentOwnTeamCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<AuthenticateParentOwnTeamCase> authenticateParentOwnTeamCases() {
    return {{"TenCapitalsAndDigits", "OTHERTEAM1", true},
            {"NineCharacters", "KSTRVDEV0", false},
            {"ElevenCharacters", "KSTRVDEV011", false},
            {"ASmallLetter", "kSTRVDEV01", false},
            {"ADash", "KSTRV-EV01", false}};
}

class AuthenticateParentOwnTeam : public ::testing::TestWithParam<AuthenticateParentOwnTeamCase> {};

TEST_P(AuthenticateParentOwnTeam, OnlyAWellFormedOwnTeamAcceptsAnyone) {
    const auto& c = GetParam();
    if (!testing::developmentAnchorKey())
        GTEST_SKIP() << "the build's anchor is not the development anchor";
    SCOPED_TRACE(std::string(c.team));
    SignedCopies copies;
    const auto probe = copies.make(probePath(), CaptureIdentity::helper, Issuer::anchored, c.team);
    const auto desktop = copies.make(probePath(), desktopId, Issuer::anchored, c.team);
    const auto engine = copies.make(probePath(), engineId, Issuer::anchored, c.team);
    expectOutcome(runChain({*desktop}, *probe, Op::status), 1, Op::status, c.accepted);
    expectOutcome(runChain({*desktop, *engine}, *probe, Op::start), 2, Op::start, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthenticateParentOwnTeam,
                         ::testing::ValuesIn(authenticateParentOwnTeamCases()),
                         testing::caseNameOf<AuthenticateParentOwnTeamCase>);

// --- the order of the checks, with the parent ids scripted -------------------------------------

// Parents that change at a chosen read: no real process can be made to end at that moment.
struct Script {
    std::vector<std::int32_t> parents;       // successive answers for the helper's parent
    std::vector<std::int32_t> grandparents;  // successive answers for the parent's parent
    std::set<std::int32_t> refused = {};     // processes verify refuses
    bool ownTeamFails = false;
};

struct ScriptedRun {
    std::optional<Identity::Caller> caller;  // none: unauthorized
    std::vector<std::string> log;
};

ScriptedRun runScript(const Script& script, HelperOperation operation) {
    ScriptedRun run;
    std::size_t parentReads = 0, grandparentReads = 0;
    auto next = [](const std::vector<std::int32_t>& answers, std::size_t& reads) {
        if (reads >= answers.size()) {
            ADD_FAILURE() << "read " << reads + 1 << " was not expected";
            return -1;
        }
        return answers[reads++];
    };
    const Identity::Sources sources{
        .parentPID =
            [&] {
                run.log.push_back("parent");
                return next(script.parents, parentReads);
            },
        .parentOf =
            [&](std::int32_t pid) {
                run.log.push_back("parentOf " + std::to_string(pid));
                return next(script.grandparents, grandparentReads);
            },
        .ownTeam =
            [&] {
                run.log.push_back("team");
                if (script.ownTeamFails)
                    throw RequestError::unauthorized;
                return std::string("TEAMTEAM01");
            },
        .verify =
            [&](std::int32_t pid, std::string_view team, HelperOperation op) {
                run.log.push_back("verify " + std::to_string(pid) + " " + std::string(team) + " " +
                                  std::string(text(op)));
                if (script.refused.contains(pid))
                    throw RequestError::unauthorized;
            },
    };
    try {
        run.caller = Identity::authenticateParent(operation, sources);
    } catch (RequestError e) {
        EXPECT_EQ(e, RequestError::unauthorized);
    }
    return run;
}

struct ScriptCase {
    std::string what;
    HelperOperation operation;
    Script script;
    std::optional<Identity::Caller> caller;
    std::vector<std::string> log;
};

void PrintTo(const ScriptCase& c, std::ostream* out) {
    *out << c.what;
}

std::vector<ScriptCase> authenticateParentScriptedCases() {
    const std::string v10s = "verify 10 TEAMTEAM01 status";
    const std::string v10 = "verify 10 TEAMTEAM01 start";
    const std::string v20 = "verify 20 TEAMTEAM01 prepare";
    const std::vector<std::string> startLog = {"parent", "team",        v10,     "parentOf 10",
                                               v20,      "parentOf 10", "parent"};
    return {
        {"status",
         Op::status,
         {{10, 10}, {}},
         Identity::Caller{10, {}},
         {"parent", "team", v10s, "parent"}},
        {"start", Op::start, {{10, 10}, {20, 20}}, Identity::Caller{10, 20}, startLog},
        {"status, parent replaced",
         Op::status,
         {{10, 11}, {}},
         {},
         {"parent", "team", v10s, "parent"}},
        {"start, parent adopted by init", Op::start, {{10, 1}, {20, 20}}, {}, startLog},
        {"start, grandparent replaced",
         Op::start,
         {{10, 10}, {20, 21}},
         {},
         {"parent", "team", v10, "parentOf 10", v20, "parentOf 10"}},
        {"parent is init", Op::status, {{1}, {}}, {}, {"parent"}},
        {"parent not visible", Op::start, {{0}, {}}, {}, {"parent"}},
        {"grandparent is init", Op::start, {{10}, {1}}, {}, {"parent", "team", v10, "parentOf 10"}},
        {"own team refused", Op::status, {{10}, {}, {}, true}, {}, {"parent", "team"}},
        {"parent refused", Op::start, {{10}, {}, {10}}, {}, {"parent", "team", v10}},
        {"grandparent refused",
         Op::start,
         {{10}, {20}, {20}},
         {},
         {"parent", "team", v10, "parentOf 10", v20}},
    };
}

class AuthenticateParentScripted : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(AuthenticateParentScripted, AParentThatChangesDuringTheChecksIsRefused) {
    const auto& c = GetParam();
    const ScriptedRun run = runScript(c.script, c.operation);
    EXPECT_EQ(run.caller, c.caller) << c.what;
    EXPECT_EQ(run.log, c.log) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, AuthenticateParentScripted,
                         ::testing::ValuesIn(authenticateParentScriptedCases()),
                         testing::caseNameOf<ScriptCase>);

}  // namespace
}  // namespace kestrova
