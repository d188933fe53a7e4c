#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "platform/Limits.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/netext/ControlChannel.hpp"
#include "platform/netext/Records.hpp"
#include "platform/preferences/FilePreferences.hpp"
#include "tests/platform/FaultInjectingPreferences.hpp"
#include "tests/platform/NetextTestSupport.hpp"
#include "tests/support/CaseName.hpp"
#include "tests/support/SpawnedProcess.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using netext::ConnectionRecord;
using netext::PreferencesFiles;
using netext::StateFolder;
using testing::StateHome;

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

VPNError errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const PreferencesError& error) {
        return error.error();
    }
    ADD_FAILURE() << "no PreferencesError";
    return VPNError::configurationUnknown;
}

// ---- The state root ----

class StateRootTest : public ::testing::Test {
  protected:
    StateHome home;
};

TEST_F(StateRootTest, IsMadePrivateWithMissingParents) {
    const fs::path deep = home.path() / "a" / "b";
    ::setenv("XDG_STATE_HOME", deep.c_str(), 1);
    const auto root = StateFolder::openRoot();
    EXPECT_EQ(root.path(), deep / "kestrova-capture");
    EXPECT_EQ(modeOf(deep / "kestrova-capture"), 0700);
    EXPECT_EQ(modeOf(deep), 0700);
    EXPECT_EQ(modeOf(home.path() / "a"), 0700);
}

TEST_F(StateRootTest, FollowsHomeWhenStateHomeIsNotAbsolute) {
    const char* oldHome = ::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    for (const char* state : {"", "relative/path"}) {
        ::setenv("XDG_STATE_HOME", state, 1);
        EXPECT_EQ(netext::stateRootPath(), home.path() / ".local/state/kestrova-capture") << state;
    }
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(netext::stateRootPath(), home.path() / ".local/state/kestrova-capture");
    ::setenv("HOME", "not/absolute", 1);
    EXPECT_EQ(errorOf([] { netext::stateRootPath(); }), VPNError::configurationReadWriteFailed);
    ::setenv("HOME", savedHome.c_str(), 1);
}

struct StateRootRefusesRootsOthersCouldReachOrSwapCase {
    const char* name;
    void (*make)(const StateHome& home);
    bool needsRoot;
};

void PrintTo(const StateRootRefusesRootsOthersCouldReachOrSwapCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<StateRootRefusesRootsOthersCouldReachOrSwapCase>
stateRootRefusesRootsOthersCouldReachOrSwapCases() {
    return {
        {"symbolic link",
         [](const StateHome& home) {
             fs::create_directory(home.path() / "elsewhere");
             fs::permissions(home.path() / "elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(home.path() / "elsewhere", home.root());
         },
         false},
        {"mode 0755",
         [](const StateHome& home) {
             fs::create_directory(home.root());
             ::chmod(home.root().c_str(), 0755);
         },
         false},
        {"mode 0710",
         [](const StateHome& home) {
             fs::create_directory(home.root());
             ::chmod(home.root().c_str(), 0710);
         },
         false},
        {"regular file", [](const StateHome& home) { writeText(home.root(), "x"); }, false},
        {"other owner",
         [](const StateHome& home) {
             fs::create_directory(home.root());
             ::chmod(home.root().c_str(), 0700);
             ASSERT_EQ(::chown(home.root().c_str(), 65534, 65534), 0);
         },
         true},
    };
}

class StateRootRefusesRootsOthersCouldReachOrSwap
    : public StateRootTest,
      public ::testing::WithParamInterface<StateRootRefusesRootsOthersCouldReachOrSwapCase> {};

TEST_P(StateRootRefusesRootsOthersCouldReachOrSwap, RefusesRootsOthersCouldReachOrSwap) {
    const auto& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "another owner needs root";
    c.make(home);
    EXPECT_EQ(errorOf([] { StateFolder::openRoot(); }), VPNError::configurationReadWriteFailed);
    // Nothing is repaired behind the user's back.
    if (!fs::is_symlink(home.root()) && fs::is_directory(home.root()) && !c.needsRoot) {
        EXPECT_NE(modeOf(home.root()), 0700);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StateRootRefusesRootsOthersCouldReachOrSwap,
                         ::testing::ValuesIn(stateRootRefusesRootsOthersCouldReachOrSwapCases()),
                         testing::caseNameOf<StateRootRefusesRootsOthersCouldReachOrSwapCase>);

constexpr uid_t otherUser = 65534;

fs::path folderOf(const fs::path& path, mode_t mode, uid_t owner = 0) {
    fs::create_directory(path);
    ::chmod(path.c_str(), mode);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
}

struct StateRootUnderFoldersAnotherUserCouldChangeCase {
    const char* name;
    // Makes the folders on the way in `base`; gives the state home.
    fs::path (*make)(const fs::path& base);
    bool accepted;
};

void PrintTo(const StateRootUnderFoldersAnotherUserCouldChangeCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<StateRootUnderFoldersAnotherUserCouldChangeCase>
stateRootUnderFoldersAnotherUserCouldChangeCases() {
    return {
        {"root's folder, 0755", [](const fs::path& b) { return folderOf(b / "a", 0755); }, true},
        {"root's folder, 1777", [](const fs::path& b) { return folderOf(b / "a", 01777); }, true},
        {"another user's folder, 0755",
         [](const fs::path& b) { return folderOf(b / "a", 0755, otherUser); }, false},
        {"another user's folder above a folder of root's",
         [](const fs::path& b) { return folderOf(folderOf(b / "a", 0755, otherUser) / "b", 0755); },
         false},
        {"root's folder, 0777", [](const fs::path& b) { return folderOf(b / "a", 0777); }, false},
        {"root's folder, 0775", [](const fs::path& b) { return folderOf(b / "a", 0775); }, false},
        {"a link of root's to root's folder",
         [](const fs::path& b) {
             folderOf(b / "real", 0755);
             fs::create_directory_symlink(b / "real", b / "a");
             return b / "a";
         },
         true},
        {"a link of another user's in a sticky folder",
         [](const fs::path& b) {
             folderOf(b / "real", 0755);
             folderOf(b / "shared", 01777);
             fs::create_directory_symlink(b / "real", b / "shared" / "a");
             EXPECT_EQ(::lchown((b / "shared" / "a").c_str(), otherUser, otherUser), 0);
             return b / "shared" / "a";
         },
         false},
        {"a link to another user's folder",
         [](const fs::path& b) {
             folderOf(b / "theirs", 0755, otherUser);
             fs::create_directory_symlink(b / "theirs", b / "a");
             return b / "a";
         },
         false},
    };
}

class StateRootRefusesRootsUnderFoldersAnotherUserCouldChange
    : public StateRootTest,
      public ::testing::WithParamInterface<StateRootUnderFoldersAnotherUserCouldChangeCase> {};

// A folder on the way to the state root that another user could change lets that user put a
// folder of their own in place of the next one at any moment, and with it whatever the system
// reads or runs from there. Only folders (and links) that only root or the user can change pass:
// owned by one of them, writable by group or others only with the sticky bit.
TEST_P(StateRootRefusesRootsUnderFoldersAnotherUserCouldChange,
       RefusesRootsUnderFoldersAnotherUserCouldChange) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "folders of another user need root";
    const auto& c = GetParam();
    testing::TempDir base;
    ::chmod(base.path().c_str(), 0755);
    const fs::path stateHome = c.make(base.path());
    ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    if (c.accepted) {
        EXPECT_NO_THROW(StateFolder::openRoot());
    } else {
        EXPECT_EQ(errorOf([] { StateFolder::openRoot(); }), VPNError::configurationReadWriteFailed);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StateRootRefusesRootsUnderFoldersAnotherUserCouldChange,
                         ::testing::ValuesIn(stateRootUnderFoldersAnotherUserCouldChangeCases()),
                         testing::caseNameOf<StateRootUnderFoldersAnotherUserCouldChangeCase>);

TEST_F(StateRootTest, RefusesLooseFoldersInside) {
    fs::create_directory(home.root());
    ::chmod(home.root().c_str(), 0700);
    fs::create_directory(home.root() / "configurations");
    ::chmod((home.root() / "configurations").c_str(), 0750);
    EXPECT_EQ(errorOf([] { PreferencesFiles::open(); }), VPNError::configurationReadWriteFailed);
}

// ---- Configuration records ----

class RecordsTest : public ::testing::Test {
  protected:
    std::shared_ptr<FileProxyManager> saved(std::optional<ProtocolConfiguration> protocol,
                                            const std::string& description = "d",
                                            bool enabled = true) {
        auto manager = std::dynamic_pointer_cast<FileProxyManager>(preferences.make());
        manager->setProtocolConfiguration(std::move(protocol));
        manager->setLocalizedDescription(description);
        manager->setEnabled(enabled);
        testing::runOn(io, manager->saveToPreferences());
        return manager;
    }

    // A later run of the helper: new objects reading what is on disk.
    std::vector<std::shared_ptr<TransparentProxyManager>> loadAllAnew() {
        FilePreferences later;
        return testing::runOn(io, later.loadAllFromPreferences());
    }

    fs::path recordPath(const std::string& identifier) const {
        return home.root() / "configurations" / (identifier + ".json");
    }

    StateHome home;
    boost::asio::io_context io;
    FilePreferences preferences;
};

TunnelProviderProtocol typedProtocol() {
    using P = PropertyList;
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(CaptureIdentity::provider);
    protocol.serverAddress = "/private/tmp/kestrova-capture-0-x/engine.sock";
    protocol.providerConfiguration = P::Dictionary{
        {"integer", P::integer(1)},
        {"real", P::real(1.0)},
        {"text", P::text("1")},
        {"negative", P::integer(std::numeric_limits<std::int64_t>::min())},
        {"boolean", P::boolean(false)},
        {"unicode", P::text("caf\xc3\xa9 \"quoted\"\n")},
        {"nested", P::dictionary({{"list", P::array({P::integer(2), P::real(2.5), P::text("")})}})},
    };
    return protocol;
}

TEST_F(RecordsTest, RoundTripKeepsEveryValueAndItsType) {
    const std::vector<std::optional<ProtocolConfiguration>> protocols = {
        ProtocolConfiguration(typedProtocol()),
        ProtocolConfiguration(TunnelProviderProtocol{}),  // every setting absent
        ProtocolConfiguration(OtherProtocol{"ikev2"}),
    };
    for (const auto& protocol : protocols)
        saved(protocol, "description \xe2\x9c\x93", false);
    const auto loaded = loadAllAnew();
    ASSERT_EQ(loaded.size(), protocols.size());
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        EXPECT_EQ(loaded[i]->protocolConfiguration(), protocols[i]) << i;
        EXPECT_EQ(loaded[i]->localizedDescription(), "description \xe2\x9c\x93");
        EXPECT_FALSE(loaded[i]->isEnabled());
        EXPECT_EQ(loaded[i]->connection().status(), VPNStatus::disconnected);
        EXPECT_TRUE(loaded[i]->connection().isTunnelProviderSession());
    }
    // A real stays a real on disk, an integer an integer.
    const auto text = home.root() / "configurations";
    bool sawReal = false;
    for (const auto& entry : fs::directory_iterator(text)) {
        std::ifstream in(entry.path());
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        if (content.find("\"real\":1.0") != std::string::npos)
            sawReal = true;
    }
    EXPECT_TRUE(sawReal);
}

TEST_F(RecordsTest, FilesArePrivateAndWrittenWhole) {
    const auto manager = saved(typedProtocol());
    EXPECT_EQ(modeOf(home.root()), 0700);
    EXPECT_EQ(modeOf(home.root() / "configurations"), 0700);
    EXPECT_EQ(modeOf(recordPath(manager->identifier())), 0600);
    manager->setLocalizedDescription("changed");
    testing::runOn(io, manager->saveToPreferences());
    // Only the record itself: no temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.root() / "configurations")) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{manager->identifier() + ".json"});
    EXPECT_EQ(modeOf(recordPath(manager->identifier())), 0600);
}

TEST_F(RecordsTest, ListingOrderIsCreationOrderAcrossRuns) {
    std::vector<std::string> created;
    for (int i = 0; i < 6; ++i) {
        created.push_back(saved(OtherProtocol{"p" + std::to_string(i)})->identifier());
    }
    auto identifiers = [&] {
        std::vector<std::string> ids;
        for (const auto& manager : loadAllAnew()) {
            ids.push_back(std::dynamic_pointer_cast<FileProxyManager>(manager)->identifier());
        }
        return ids;
    };
    EXPECT_EQ(identifiers(), created);
    // Saving an early configuration again keeps its place; a removed one leaves a gap only.
    auto all = loadAllAnew();
    all[0]->setEnabled(false);
    testing::runOn(io, all[0]->saveToPreferences());
    testing::runOn(io, all[2]->removeFromPreferences());
    created.erase(created.begin() + 2);
    const auto later = saved(OtherProtocol{"late"})->identifier();
    created.push_back(later);
    EXPECT_EQ(identifiers(), created);
    EXPECT_EQ(identifiers(), created);
}

std::string validRecord(const std::string& identifier) {
    return R"({"formatVersion":1,"identifier":")" + identifier +
           R"(","sequence":7,"localizedDescription":"","enabled":true})";
}

std::string upper(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string withField(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// A record of its own beside a good one, under the name `other`.
class RecordsBesideAGoodOneTest : public RecordsTest {
  protected:
    const std::shared_ptr<FileProxyManager> good = saved(OtherProtocol{"good"});
    const fs::path folder = home.root() / "configurations";
    const std::string other = netext::newIdentifier();
    const std::string valid = validRecord(other);
};

struct RecordsUnreadableOrMalformedRecordsAreSkippedCase {
    const char* name;
    std::string (*content)(const std::string& valid, const std::string& other);
};

void PrintTo(const RecordsUnreadableOrMalformedRecordsAreSkippedCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<RecordsUnreadableOrMalformedRecordsAreSkippedCase>
recordsUnreadableOrMalformedRecordsAreSkippedCases() {
    using S = const std::string&;
    return {
        {"not JSON", [](S, S) { return std::string("{"); }},
        {"empty", [](S, S) { return std::string(); }},
        {"array", [](S, S) { return std::string("[]"); }},
        {"other format version",
         [](S valid, S) { return withField(valid, "\"formatVersion\":1", "\"formatVersion\":2"); }},
        {"identifier of another record",
         [](S valid, S other) { return withField(valid, other, netext::newIdentifier()); }},
        {"upper-case identifier",
         [](S valid, S other) { return withField(valid, other, upper(other)); }},
        {"sequence as real",
         [](S valid, S) { return withField(valid, "\"sequence\":7", "\"sequence\":7.0"); }},
        {"negative sequence",
         [](S valid, S) { return withField(valid, "\"sequence\":7", "\"sequence\":-7"); }},
        {"enabled as text",
         [](S valid, S) { return withField(valid, "\"enabled\":true", "\"enabled\":\"true\""); }},
        {"no description",
         [](S valid, S) { return withField(valid, R"("localizedDescription":"",)", ""); }},
        {"protocol of unknown type",
         [](S valid, S) {
             return withField(valid, "}", R"(,"protocolConfiguration":{"type":"vpn"}})");
         }},
        {"provider configuration with null",
         [](S valid, S) {
             return withField(
                 valid, "}",
                 R"(,"protocolConfiguration":{"type":"tunnelProvider","providerConfiguration":{"a":null}}})");
         }},
        {"server address as number",
         [](S valid, S) {
             return withField(
                 valid, "}",
                 R"(,"protocolConfiguration":{"type":"tunnelProvider","serverAddress":1}})");
         }},
        {"too large",
         [](S valid, S) {
             return withField(valid, R"("localizedDescription":"")",
                              R"("localizedDescription":")" +
                                  std::string(Limits::preferencesRecordMax, 'x') + "\"");
         }},
    };
}

class RecordsUnreadableOrMalformedRecordsAreSkipped
    : public RecordsBesideAGoodOneTest,
      public ::testing::WithParamInterface<RecordsUnreadableOrMalformedRecordsAreSkippedCase> {};

TEST_P(RecordsUnreadableOrMalformedRecordsAreSkipped, UnreadableOrMalformedRecordsAreSkipped) {
    const auto& c = GetParam();
    // The valid text itself is listed, so the case shows its own fault.
    writeText(folder / (other + ".json"), valid);
    ASSERT_EQ(loadAllAnew().size(), 2U);
    writeText(folder / (other + ".json"), c.content(valid, other));
    const auto loaded = loadAllAnew();
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(std::dynamic_pointer_cast<FileProxyManager>(loaded[0])->identifier(),
              good->identifier());
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordsUnreadableOrMalformedRecordsAreSkipped,
                         ::testing::ValuesIn(recordsUnreadableOrMalformedRecordsAreSkippedCases()),
                         testing::caseNameOf<RecordsUnreadableOrMalformedRecordsAreSkippedCase>);

// Things that are not regular files of ours, under record names; none may stall or crash.
TEST_F(RecordsBesideAGoodOneTest, WhatIsNoRecordFileOfOursIsSkipped) {
    const std::string fifo = netext::newIdentifier();
    ASSERT_EQ(::mkfifo((folder / (fifo + ".json")).c_str(), 0600), 0);
    fs::create_directory(folder / (netext::newIdentifier() + ".json"));
    fs::create_symlink(recordPath(good->identifier()),
                       folder / (netext::newIdentifier() + ".json"));
    writeText(folder / "not-a-record.json", valid);
    writeText(folder / (other + ".json.bak"), valid);
    if (::geteuid() == 0) {
        const fs::path foreign = folder / (netext::newIdentifier() + ".json");
        writeText(foreign, valid);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    ::chmod(recordPath(good->identifier()).c_str(), 0600);
    const auto loaded = loadAllAnew();
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_EQ(loaded[0]->protocolConfiguration(), ProtocolConfiguration(OtherProtocol{"good"}));
}

struct RecordsSaveRefusesWhatCannotBeStoredAndWritesNothingCase {
    const char* name;
    std::optional<ProtocolConfiguration> protocol;
};

void PrintTo(const RecordsSaveRefusesWhatCannotBeStoredAndWritesNothingCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<RecordsSaveRefusesWhatCannotBeStoredAndWritesNothingCase>
recordsSaveRefusesWhatCannotBeStoredAndWritesNothingCases() {
    using P = PropertyList;
    auto withValue = [](P value) {
        TunnelProviderProtocol protocol;
        protocol.providerConfiguration = P::Dictionary{{"value", std::move(value)}};
        return ProtocolConfiguration(protocol);
    };
    return {
        {"no protocol", std::nullopt},
        {"infinite real", withValue(P::real(std::numeric_limits<double>::infinity()))},
        {"not a number", withValue(P::real(std::nan("")))},
        {"text that is not UTF-8", withValue(P::text("\xff\xfe"))},
    };
}

class RecordsSaveRefusesWhatCannotBeStoredAndWritesNothing
    : public RecordsTest,
      public ::testing::WithParamInterface<
          RecordsSaveRefusesWhatCannotBeStoredAndWritesNothingCase> {};

TEST_P(RecordsSaveRefusesWhatCannotBeStoredAndWritesNothing,
       SaveRefusesWhatCannotBeStoredAndWritesNothing) {
    const auto& c = GetParam();
    auto manager = std::dynamic_pointer_cast<FileProxyManager>(preferences.make());
    manager->setProtocolConfiguration(c.protocol);
    EXPECT_EQ(errorOf([&] { testing::runOn(io, manager->saveToPreferences()); }),
              VPNError::configurationInvalid);
    EXPECT_FALSE(fs::exists(recordPath(manager->identifier())));
    EXPECT_EQ(manager->connection().status(), VPNStatus::invalid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordsSaveRefusesWhatCannotBeStoredAndWritesNothing,
    ::testing::ValuesIn(recordsSaveRefusesWhatCannotBeStoredAndWritesNothingCases()),
    testing::caseNameOf<RecordsSaveRefusesWhatCannotBeStoredAndWritesNothingCase>);

TEST_F(RecordsTest, ReloadAndRemoveOfWhatIsGoneFail) {
    const auto manager = saved(OtherProtocol{"x"});
    const auto again = loadAllAnew().front();
    again->setLocalizedDescription("changed by another run");
    testing::runOn(io, again->saveToPreferences());
    testing::runOn(io, manager->loadFromPreferences());
    EXPECT_EQ(manager->localizedDescription(), "changed by another run");

    writeText(recordPath(manager->identifier()), "garbage");
    EXPECT_EQ(errorOf([&] { testing::runOn(io, manager->loadFromPreferences()); }),
              VPNError::configurationReadWriteFailed);

    testing::runOn(io, again->removeFromPreferences());
    EXPECT_EQ(again->connection().status(), VPNStatus::invalid);
    EXPECT_EQ(errorOf([&] { testing::runOn(io, manager->loadFromPreferences()); }),
              VPNError::configurationStale);
    EXPECT_EQ(manager->connection().status(), VPNStatus::invalid);
    EXPECT_EQ(errorOf([&] { testing::runOn(io, again->removeFromPreferences()); }),
              VPNError::configurationStale);
    EXPECT_TRUE(loadAllAnew().empty());
}

TEST_F(RecordsTest, UnsavedManagerIsInvalidAndCannotStartOrSend) {
    auto manager = preferences.make();
    EXPECT_EQ(manager->connection().status(), VPNStatus::invalid);
    EXPECT_FALSE(manager->protocolConfiguration());
    EXPECT_EQ(errorOf([&] { manager->connection().startVPNTunnel(); }),
              VPNError::configurationInvalid);
    bool called = false;
    EXPECT_EQ(errorOf([&] {
                  manager->connection().sendProviderMessage(bytesOf("x"),
                                                            [&](auto) { called = true; });
              }),
              VPNError::connectionFailed);
    manager->connection().stopVPNTunnel();
    EXPECT_FALSE(called);
}

// A caller's test double of the preferences needs nothing but the interfaces: failures on demand
// around the real files, which show only what really happened.
TEST_F(RecordsTest, FaultsInjectedAroundTheRealPreferences) {
    testing::FaultInjectingPreferences faulty(std::make_shared<FilePreferences>());
    auto manager = faulty.make();
    manager->setProtocolConfiguration(ProtocolConfiguration(OtherProtocol{"x"}));

    faulty.faults().save = VPNError::configurationReadWriteFailed;
    EXPECT_EQ(errorOf([&] { testing::runOn(io, manager->saveToPreferences()); }),
              VPNError::configurationReadWriteFailed);
    EXPECT_TRUE(loadAllAnew().empty());
    faulty.faults().save.reset();
    testing::runOn(io, manager->saveToPreferences());
    ASSERT_EQ(loadAllAnew().size(), 1U);

    faulty.faults().reload = VPNError::configurationStale;
    EXPECT_EQ(errorOf([&] { testing::runOn(io, manager->loadFromPreferences()); }),
              VPNError::configurationStale);
    faulty.faults().remove = VPNError::configurationReadWriteFailed;
    EXPECT_EQ(errorOf([&] { testing::runOn(io, manager->removeFromPreferences()); }),
              VPNError::configurationReadWriteFailed);
    EXPECT_EQ(loadAllAnew().size(), 1U);
    faulty.faults().loadAll = VPNError::configurationReadWriteFailed;
    EXPECT_EQ(errorOf([&] { testing::runOn(io, faulty.loadAllFromPreferences()); }),
              VPNError::configurationReadWriteFailed);

    faulty.faults() = {};
    const auto listed = testing::runOn(io, faulty.loadAllFromPreferences());
    ASSERT_EQ(listed.size(), 1U);
    testing::runOn(io, listed[0]->removeFromPreferences());
    EXPECT_TRUE(loadAllAnew().empty());
    EXPECT_EQ(manager->connection().status(), VPNStatus::disconnected)
        << "the first object has not reloaded yet";
}

// ---- Connection state ----

// A record's test name from what it holds.
std::string recordName(const ::testing::TestParamInfo<ConnectionRecord>& info) {
    const ConnectionRecord& record = info.param;
    std::string text = "status " + std::to_string(record.status) + " pid " +
                       std::to_string(record.pid) + " start " + std::to_string(record.startTime);
    if (record.error)
        text += " error " + record.error->domain + " " + std::to_string(record.error->code);
    return testing::caseName(text);
}

class ConnectionRecordRoundTrip : public ::testing::TestWithParam<ConnectionRecord> {};

TEST_P(ConnectionRecordRoundTrip, RoundTrip) {
    EXPECT_EQ(netext::decodeConnection(netext::encodeConnection(GetParam())), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionRecordRoundTrip,
    ::testing::Values(ConnectionRecord{VPNStatus::connecting, 42, 123456, std::nullopt},
                      ConnectionRecord{VPNStatus::disconnected, 7, 0,
                                       ConnectionError{"CaptureLifecycle.IPCError", 2}},
                      ConnectionRecord{VPNStatus::disconnected, 7, 1,
                                       ConnectionError{"NSCocoaErrorDomain", -1}}),
    recordName);

TEST(ConnectionRecordTest, Refusals) {
    const char* refused[] = {
        R"({"formatVersion":1,"status":6,"pid":1,"startTime":1})",
        R"({"formatVersion":1,"status":3,"pid":0,"startTime":1})",
        R"({"formatVersion":1,"status":3,"pid":1.0,"startTime":1})",
        R"({"formatVersion":1,"status":3,"pid":1,"startTime":-1})",
        R"({"formatVersion":1,"status":3,"pid":1})",
        R"({"formatVersion":1,"status":1,"pid":1,"startTime":1,"error":{"domain":"d"}})",
        R"({"formatVersion":1,"status":1,"pid":1,"startTime":1,"error":{"domain":1,"code":1}})",
        R"({"status":3,"pid":1,"startTime":1})",
        "[]",
    };
    for (const char* text : refused)
        EXPECT_FALSE(netext::decodeConnection(text)) << text;
}

// The processes a connection record may name: one that runs and one that has ended but is not
// reaped yet.
struct RecordedProcesses {
    pid_t running;
    std::uint64_t runningStart;
    pid_t zombie;
    std::uint64_t zombieStart;
};

class LiveStatusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto runningStart = ProcessInfo::startTime(running.pid());
        const auto zombieStart = ProcessInfo::startTime(zombie.pid());
        ASSERT_TRUE(runningStart && zombieStart);
        zombie.killAndAwaitExit();
        ASSERT_EQ(ProcessInfo::state(zombie.pid()), 'Z');
        processes = {running.pid(), *runningStart, zombie.pid(), *zombieStart};
    }

    testing::SpawnedProcess running{"/bin/sleep", {"1000"}};
    testing::SpawnedProcess zombie{"/bin/sleep", {"1000"}};
    RecordedProcesses processes{};
};

struct ConnectionRecordLiveStatusNeedsThatVeryProcessRunningCase {
    const char* name;
    ConnectionRecord (*record)(const RecordedProcesses& p);
    int expected;
};

void PrintTo(const ConnectionRecordLiveStatusNeedsThatVeryProcessRunningCase& c,
             std::ostream* out) {
    *out << c.name;
}

std::vector<ConnectionRecordLiveStatusNeedsThatVeryProcessRunningCase>
connectionRecordLiveStatusNeedsThatVeryProcessRunningCases() {
    using P = const RecordedProcesses&;
    return {
        {"running",
         [](P p) {
             return ConnectionRecord{VPNStatus::connected, p.running, p.runningStart, {}};
         },
         VPNStatus::connected},
        {"running, disconnecting",
         [](P p) {
             return ConnectionRecord{VPNStatus::disconnecting, p.running, p.runningStart, {}};
         },
         VPNStatus::disconnecting},
        {"recycled id",
         [](P p) {
             return ConnectionRecord{VPNStatus::connected, p.running, p.runningStart + 1, {}};
         },
         VPNStatus::disconnected},
        {"zombie",
         [](P p) {
             return ConnectionRecord{VPNStatus::connected, p.zombie, p.zombieStart, {}};
         },
         VPNStatus::disconnected},
        {"no such process",
         [](P) {
             return ConnectionRecord{
                 VPNStatus::connected, std::numeric_limits<pid_t>::max(), 1, {}};
         },
         VPNStatus::disconnected},
    };
}

class ConnectionRecordLiveStatusNeedsThatVeryProcessRunning
    : public LiveStatusTest,
      public ::testing::WithParamInterface<
          ConnectionRecordLiveStatusNeedsThatVeryProcessRunningCase> {};

TEST_P(ConnectionRecordLiveStatusNeedsThatVeryProcessRunning,
       LiveStatusNeedsThatVeryProcessRunning) {
    const auto& c = GetParam();
    EXPECT_EQ(netext::liveStatus(c.record(processes)), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionRecordLiveStatusNeedsThatVeryProcessRunning,
    ::testing::ValuesIn(connectionRecordLiveStatusNeedsThatVeryProcessRunningCases()),
    testing::caseNameOf<ConnectionRecordLiveStatusNeedsThatVeryProcessRunningCase>);

TEST(ConnectionRecordTest, NoRecordIsDisconnected) {
    EXPECT_EQ(netext::liveStatus(std::nullopt), VPNStatus::disconnected);
}

// ---- Control channel frames ----

namespace CC = netext::ControlChannel;

TEST(ControlChannelTest, RequestFrames) {
    const auto stop = CC::encodeRequest(CC::RequestKind::stop);
    ASSERT_TRUE(stop);
    EXPECT_EQ(*stop, (Bytes{1, 0, 0, 0, 0}));
    const auto message = CC::encodeRequest(CC::RequestKind::appMessage, bytesOf("hi"));
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, (Bytes{2, 0, 0, 0, 2, 'h', 'i'}));
    EXPECT_FALSE(CC::encodeRequest(CC::RequestKind::stop, bytesOf("x")));
    EXPECT_TRUE(CC::encodeRequest(CC::RequestKind::appMessage, Bytes(Limits::providerMessageMax)));
    EXPECT_FALSE(
        CC::encodeRequest(CC::RequestKind::appMessage, Bytes(Limits::providerMessageMax + 1)));
}

CC::Header requestHeader(std::uint8_t kind, std::uint32_t length) {
    return CC::Header{kind, std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                      std::uint8_t(length >> 8), std::uint8_t(length)};
}

struct ControlChannelRequestHeadersCase {
    const char* name;
    CC::Header header;
    std::optional<CC::RequestHeader> expected;
};

void PrintTo(const ControlChannelRequestHeadersCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ControlChannelRequestHeadersCase> controlChannelRequestHeadersCases() {
    const std::uint32_t max = Limits::providerMessageMax;
    return {
        {"stop", requestHeader(1, 0), CC::RequestHeader{CC::RequestKind::stop, 0}},
        {"stop with a payload", requestHeader(1, 1), std::nullopt},
        {"empty message", requestHeader(2, 0), CC::RequestHeader{CC::RequestKind::appMessage, 0}},
        {"largest message", requestHeader(2, max),
         CC::RequestHeader{CC::RequestKind::appMessage, max}},
        {"message past the limit", requestHeader(2, max + 1), std::nullopt},
        {"message length all ones", requestHeader(2, 0xFFFFFFFF), std::nullopt},
        {"kind 0", requestHeader(0, 0), std::nullopt},
        {"kind 3", requestHeader(3, 0), std::nullopt},
    };
}

class ControlChannelRequestHeaders
    : public ::testing::TestWithParam<ControlChannelRequestHeadersCase> {};

TEST_P(ControlChannelRequestHeaders, RequestFrames) {
    const auto& c = GetParam();
    EXPECT_EQ(CC::decodeRequestHeader(c.header), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlChannelRequestHeaders,
                         ::testing::ValuesIn(controlChannelRequestHeadersCases()),
                         testing::caseNameOf<ControlChannelRequestHeadersCase>);

TEST(ControlChannelTest, ReplyFrames) {
    EXPECT_EQ(CC::encodeReply(std::nullopt), (Bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(CC::encodeReply(Bytes{}), (Bytes{1, 0, 0, 0, 0}));
    EXPECT_EQ(CC::encodeReply(bytesOf("ok")), (Bytes{1, 0, 0, 0, 2, 'o', 'k'}));
    // A reply the channel cannot carry goes as none rather than cut.
    EXPECT_EQ(CC::encodeReply(Bytes(Limits::providerMessageMax + 1)), (Bytes{0, 0, 0, 0, 0}));
}

struct ControlChannelReplyHeadersCase {
    const char* name;
    CC::Header header;
    std::optional<CC::ReplyHeader> expected;
};

void PrintTo(const ControlChannelReplyHeadersCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<ControlChannelReplyHeadersCase> controlChannelReplyHeadersCases() {
    return {
        {"none", {0, 0, 0, 0, 0}, CC::ReplyHeader{false, 0}},
        {"none with a length", {0, 0, 0, 0, 1}, std::nullopt},
        {"a reply of 37 bytes", {1, 0, 0, 0, 37}, CC::ReplyHeader{true, 37}},
        {"a reply past the limit", {1, 0, 1, 0, 1}, std::nullopt},
        {"kind 2", {2, 0, 0, 0, 0}, std::nullopt},
    };
}

class ControlChannelReplyHeaders : public ::testing::TestWithParam<ControlChannelReplyHeadersCase> {
};

TEST_P(ControlChannelReplyHeaders, ReplyFrames) {
    const auto& c = GetParam();
    EXPECT_EQ(CC::decodeReplyHeader(c.header), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlChannelReplyHeaders,
                         ::testing::ValuesIn(controlChannelReplyHeadersCases()),
                         testing::caseNameOf<ControlChannelReplyHeadersCase>);

TEST(ControlChannelTest, ConnectChecksThePeerProcess) {
    testing::TempDir folder;
    const fs::path path = folder / "s";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    UniqueFd ours = CC::connectToExtension(path, ::getpid());
    ASSERT_TRUE(ours);
    EXPECT_TRUE(::fcntl(ours.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(ours.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_FALSE(CC::connectToExtension(path, ::getpid() + 1));
    EXPECT_FALSE(CC::connectToExtension(folder / "nothing", ::getpid()));
    EXPECT_FALSE(CC::connectToExtension(fs::path("/tmp/" + std::string(120, 'x')), ::getpid()));
}

}  // namespace
}  // namespace kestrova
