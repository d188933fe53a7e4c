#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/CaptureIdentity.hpp"
#include "base/Errors.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "lifecycle/ProviderConfiguration.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova {
namespace {

// Letters in both UUIDs, so that their case shows in what is written.
const Uuid session = *Uuid::parse("abcdef01-2345-4678-9abc-def012345678");
const Uuid id = *Uuid::parse("fedcba98-7654-4321-8fed-cba987654321");
const std::string socketPath = HelperRequest::engineSocketPath(501, session.lowercase());
const StartParameters parameters{
    session, socketPath, 4242, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};

using Edit = std::function<void(TunnelProviderProtocol&)>;

ProtocolConfiguration written(const Edit& edit = {}) {
    auto protocol = ProviderConfiguration::providerProtocol(parameters, id);
    if (edit)
        edit(protocol);
    return protocol;
}

Edit setEntry(std::string key, PropertyList value) {
    return [key = std::move(key), value = std::move(value)](TunnelProviderProtocol& protocol) {
        (*protocol.providerConfiguration).insert_or_assign(key, value);
    };
}

Edit dropEntry(std::string key) {
    return [key = std::move(key)](TunnelProviderProtocol& protocol) {
        protocol.providerConfiguration->erase(key);
    };
}

Edit setServerAddress(std::optional<std::string> address) {
    return [address = std::move(address)](TunnelProviderProtocol& protocol) {
        protocol.serverAddress = address;
    };
}

Edit setProvider(std::optional<std::string> provider) {
    return [provider = std::move(provider)](TunnelProviderProtocol& protocol) {
        protocol.providerBundleIdentifier = provider;
    };
}

const Edit dropDictionary = [](TunnelProviderProtocol& protocol) {
    protocol.providerConfiguration.reset();
};

TEST(ProviderConfiguration, WritesTheSixEntries) {
    const auto protocol = ProviderConfiguration::providerProtocol(parameters, id);
    EXPECT_EQ(protocol.providerBundleIdentifier, CaptureIdentity::provider);
    EXPECT_EQ(protocol.serverAddress, socketPath);
    ASSERT_TRUE(protocol.providerConfiguration);

    const PropertyList::Dictionary expected{
        {"owner", PropertyList::text("kestrova-network-capture-v1")},
        {"configuration", PropertyList::text("FEDCBA98-7654-4321-8FED-CBA987654321")},
        {"session", PropertyList::text("abcdef01-2345-4678-9abc-def012345678")},
        {"enginePID", PropertyList::integer(4242)},
        {"capability", PropertyList::text(parameters.capability)},
        {"protocolVersion", PropertyList::integer(1)},
    };
    // Equality compares kinds too: the numbers must be integers, the rest texts,
    // and there is no "socket" entry.
    EXPECT_EQ(*protocol.providerConfiguration, expected);
}

struct OwnershipCase {
    const char* what;
    ProtocolConfiguration configuration;
    bool owned;
};

std::vector<OwnershipCase> ownershipCases() {
    return {
        {"as written", written(), true},
        {"without a configuration entry", written(dropEntry("configuration")), true},
        {"with a further entry", written(setEntry("extra", PropertyList::boolean(true))), true},
        {"without an owner entry", written(dropEntry("owner")), false},
        {"owner entry a number", written(setEntry("owner", PropertyList::integer(1))), false},
        {"owner in another case",
         written(setEntry("owner", PropertyList::text("Kestrova-network-capture-v1"))), false},
        {"owner with a trailing blank",
         written(setEntry("owner", PropertyList::text("kestrova-network-capture-v1 "))), false},
        {"provider is the helper", written(setProvider("com.kestrovaapp.network-capture")), false},
        {"provider missing", written(setProvider(std::nullopt)), false},
        {"no provider configuration", written(dropDictionary), false},
        {"not a tunnel-provider protocol", OtherProtocol{"ikev2"}, false},
    };
}

class ProviderConfigurationOwnership : public ::testing::TestWithParam<OwnershipCase> {};

TEST_P(ProviderConfigurationOwnership, OwnershipRule) {
    const auto& c = GetParam();
    EXPECT_EQ(ProviderConfiguration::isOwned(c.configuration), c.owned);
    const auto* owned = ProviderConfiguration::ownedProtocol(c.configuration);
    EXPECT_EQ(owned, c.owned ? std::get_if<TunnelProviderProtocol>(&c.configuration) : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProviderConfigurationOwnership,
                         ::testing::ValuesIn(ownershipCases()), testing::caseNameOf<OwnershipCase>);

struct IdentifierCase {
    const char* what;
    std::optional<PropertyList> value;
    std::optional<Uuid> expected;
};

std::vector<IdentifierCase> identifierCases() {
    const auto upper = *Uuid::parse("FEDCBA98-7654-4321-8FED-CBA987654321");
    return {
        {"upper case", PropertyList::text("FEDCBA98-7654-4321-8FED-CBA987654321"), upper},
        {"lower case", PropertyList::text("fedcba98-7654-4321-8fed-cba987654321"), upper},
        {"missing", std::nullopt, std::nullopt},
        {"a number", PropertyList::integer(7), std::nullopt},
        {"text that is no UUID", PropertyList::text("not-a-uuid"), std::nullopt},
        {"in braces", PropertyList::text("{FEDCBA98-7654-4321-8FED-CBA987654321}"), std::nullopt},
    };
}

class ProviderConfigurationIdentifier : public ::testing::TestWithParam<IdentifierCase> {};

TEST_P(ProviderConfigurationIdentifier, StoreReadsIdentifiersInEitherCase) {
    const auto& c = GetParam();
    for (const char* key : {"configuration", "session"}) {
        auto protocol = ProviderConfiguration::providerProtocol(parameters, id);
        if (c.value) {
            setEntry(key, *c.value)(protocol);
        } else {
            dropEntry(key)(protocol);
        }
        const auto read = std::string(key) == "session"
                              ? ProviderConfiguration::sessionId(protocol)
                              : ProviderConfiguration::configurationId(protocol);
        EXPECT_EQ(read, c.expected) << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProviderConfigurationIdentifier,
                         ::testing::ValuesIn(identifierCases()),
                         testing::caseNameOf<IdentifierCase>);

TEST(ProviderConfiguration, NoIdentifierWithoutAProviderConfiguration) {
    EXPECT_EQ(ProviderConfiguration::configurationId(TunnelProviderProtocol{}), std::nullopt);
}

TEST(ProviderConfiguration, UpperCaseSessionIsListedButRefusedAtStart) {
    const auto configuration =
        written(setEntry("session", PropertyList::text(session.uppercase())));
    EXPECT_EQ(ProviderConfiguration::sessionId(std::get<TunnelProviderProtocol>(configuration)),
              session);
    EXPECT_THROW(ProviderConfiguration::startParameters(configuration), RequestError);
}

enum class Outcome { accepted, unauthorized, invalidFrame, requestInvalid, jsonError, other };

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
    constexpr const char* names[] = {
        "accepted",   "IPCError.unauthorized", "IPCError.invalidFrame", "RequestError.invalid",
        "JSON error", "another error"};
    return out << names[static_cast<int>(outcome)];
}

Outcome startOutcome(const ProtocolConfiguration& configuration) {
    try {
        const auto read = ProviderConfiguration::startParameters(configuration);
        return read == parameters ? Outcome::accepted : Outcome::other;
    } catch (IPCError error) {
        if (error == IPCError::unauthorized)
            return Outcome::unauthorized;
        if (error == IPCError::invalidFrame)
            return Outcome::invalidFrame;
        return Outcome::other;
    } catch (RequestError error) {
        return error == RequestError::invalid ? Outcome::requestInvalid : Outcome::other;
    } catch (const nlohmann::json::exception&) {
        return Outcome::jsonError;
    }
}

struct StartInputCase {
    const char* what;
    ProtocolConfiguration configuration;
    Outcome outcome;
};

std::vector<StartInputCase> startInputCases() {
    const std::string sessionDir = "/private/tmp/kestrova-capture-501-" + session.lowercase();
    return {
        {"as written", written(), Outcome::accepted},
        {"without the configuration entry", written(dropEntry("configuration")), Outcome::accepted},
        {"with a socket entry besides the server address",
         written(setEntry("socket", PropertyList::text("/elsewhere"))), Outcome::accepted},

        // Steps that establish the configuration as the system's own.
        {"not a tunnel-provider protocol", OtherProtocol{"ikev2"}, Outcome::unauthorized},
        {"provider is the helper", written(setProvider("com.kestrovaapp.network-capture")),
         Outcome::unauthorized},
        {"provider missing", written(setProvider(std::nullopt)), Outcome::unauthorized},
        {"no provider configuration", written(dropDictionary), Outcome::unauthorized},
        {"owner of another product", written(setEntry("owner", PropertyList::text("other-v1"))),
         Outcome::unauthorized},
        {"owner missing", written(dropEntry("owner")), Outcome::unauthorized},
        {"enginePID missing", written(dropEntry("enginePID")), Outcome::unauthorized},
        {"enginePID as text", written(setEntry("enginePID", PropertyList::text("4242"))),
         Outcome::unauthorized},
        // Only integers count as numbers: a real is refused even when whole.
        {"enginePID as real", written(setEntry("enginePID", PropertyList::real(4242.0))),
         Outcome::unauthorized},
        {"enginePID as boolean", written(setEntry("enginePID", PropertyList::boolean(true))),
         Outcome::unauthorized},
        {"enginePID beyond 32 bits",
         written(setEntry("enginePID", PropertyList::integer(2147483648))), Outcome::unauthorized},
        {"server address missing", written(setServerAddress(std::nullopt)), Outcome::unauthorized},
        {"session missing", written(dropEntry("session")), Outcome::unauthorized},
        {"capability missing", written(dropEntry("capability")), Outcome::unauthorized},

        // Values that cannot be written as JSON fail before the socket is looked at.
        {"session not UTF-8, socket without user",
         [] {
             auto c = written(setEntry("session", PropertyList::text("\xff\xfe")));
             setServerAddress("/x")(std::get<TunnelProviderProtocol>(c));
             return c;
         }(),
         Outcome::jsonError},
        {"protocolVersion not finite",
         written(setEntry("protocolVersion",
                          PropertyList::real(std::numeric_limits<double>::infinity()))),
         Outcome::jsonError},

        // The user id comes from the socket path's shape.
        {"five path pieces", written(setServerAddress(sessionDir + "/extra/engine.sock")),
         Outcome::invalidFrame},
        {"three path pieces", written(setServerAddress("/private/tmp/engine.sock")),
         Outcome::invalidFrame},
        {"fewer than three '-' pieces",
         written(setServerAddress("/private/tmp/kestrova-capture/engine.sock")),
         Outcome::invalidFrame},
        {"user id not a number",
         written(setServerAddress("/private/tmp/kestrova-capture-me-" + session.lowercase() +
                                  "/engine.sock")),
         Outcome::invalidFrame},
        {"user id with a sign",
         written(setServerAddress("/private/tmp/kestrova-capture-+501-" + session.lowercase() +
                                  "/engine.sock")),
         Outcome::invalidFrame},
        {"user id beyond 32 bits",
         written(setServerAddress("/private/tmp/kestrova-capture-4294967296-" +
                                  session.lowercase() + "/engine.sock")),
         Outcome::invalidFrame},
        // Empty pieces are dropped when finding the user, but the path itself
        // must still be the one the start-input rules build.
        {"doubled slashes",
         written(setServerAddress("//private/tmp//kestrova-capture-501-" + session.lowercase() +
                                  "/engine.sock")),
         Outcome::requestInvalid},

        // Then the start-input rules decide.
        {"protocolVersion missing", written(dropEntry("protocolVersion")), Outcome::requestInvalid},
        {"protocolVersion 2", written(setEntry("protocolVersion", PropertyList::integer(2))),
         Outcome::requestInvalid},
        {"protocolVersion as real", written(setEntry("protocolVersion", PropertyList::real(1.0))),
         Outcome::requestInvalid},
        {"protocolVersion as text", written(setEntry("protocolVersion", PropertyList::text("1"))),
         Outcome::requestInvalid},
        {"session in upper case",
         written(setEntry("session", PropertyList::text(session.uppercase()))),
         Outcome::requestInvalid},
        {"session and socket in upper case",
         [] {
             auto c = written(setEntry("session", PropertyList::text(session.uppercase())));
             setServerAddress(HelperRequest::engineSocketPath(501, session.uppercase()))(
                 std::get<TunnelProviderProtocol>(c));
             return c;
         }(),
         Outcome::requestInvalid},
        {"session as a number", written(setEntry("session", PropertyList::integer(1))),
         Outcome::requestInvalid},
        {"session as a dictionary",
         written(setEntry("session", PropertyList::dictionary(
                                         {{"a", PropertyList::text(session.lowercase())}}))),
         Outcome::requestInvalid},
        {"capability as a number", written(setEntry("capability", PropertyList::integer(7))),
         Outcome::requestInvalid},
        {"capability in upper case",
         written(setEntry("capability", PropertyList::text("00112233445566778899AABBCCDDEEFF"
                                                           "00112233445566778899AABBCCDDEEFF"))),
         Outcome::requestInvalid},
        {"enginePID 1", written(setEntry("enginePID", PropertyList::integer(1))),
         Outcome::requestInvalid},
        {"socket of another session",
         written(setServerAddress(
             HelperRequest::engineSocketPath(501, "00000000-0000-0000-0000-000000000000"))),
         Outcome::requestInvalid},
    };
}

class ProviderConfigurationStartInput : public ::testing::TestWithParam<StartInputCase> {};

TEST_P(ProviderConfigurationStartInput, ExtensionReadsTheStoredStartInput) {
    EXPECT_EQ(startOutcome(GetParam().configuration), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProviderConfigurationStartInput,
                         ::testing::ValuesIn(startInputCases()),
                         testing::caseNameOf<StartInputCase>);

TEST(ProviderConfiguration, SurvivesAStoredRecord) {
    // A record keeps the dictionary as JSON; what comes back must read the same.
    const auto protocol = ProviderConfiguration::providerProtocol(parameters, id);
    const auto stored = PropertyList::toJson(*protocol.providerConfiguration).dump();
    const auto dictionary = PropertyList::dictionaryFromJson(nlohmann::json::parse(stored));
    ASSERT_TRUE(dictionary);
    const ProtocolConfiguration reloaded = TunnelProviderProtocol{
        protocol.providerBundleIdentifier, protocol.serverAddress, *dictionary};
    EXPECT_EQ(std::get<TunnelProviderProtocol>(reloaded), protocol);
    EXPECT_EQ(ProviderConfiguration::configurationId(std::get<TunnelProviderProtocol>(reloaded)),
              id);
    EXPECT_EQ(ProviderConfiguration::startParameters(reloaded), parameters);
}

}  // namespace
}  // namespace kestrova
