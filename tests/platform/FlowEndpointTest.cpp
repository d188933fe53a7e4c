#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/flow/Endpoint.hpp"
#include "tests/support/CaseName.hpp"

namespace kestrova {
namespace {

// The data path validates ports and host names itself; creation must not
// normalise them first, or "0080" and "" would reach it as something else.
struct TextsCase {
    const char* name;
    const char* host;
    const char* port;
};

void PrintTo(const TextsCase& c, std::ostream* out) {
    *out << c.name;
}

const TextsCase textsCases[] = {
    {"HostName", "example.com", "443"},
    {"BothEmpty", "", ""},
    {"PortWithLeadingZero", "::1", "0080"},
    {"NegativePortAndNonAsciiHost", "h\xC3\xA9", "-1"},
};

class FlowEndpointTexts : public ::testing::TestWithParam<TextsCase> {};

TEST_P(FlowEndpointTexts, CreationKeepsBothTextsAsGiven) {
    const auto& c = GetParam();
    const Endpoint endpoint = endpointWithHostname(c.host, c.port);
    ASSERT_NE(hostEndpoint(endpoint), nullptr);
    EXPECT_EQ(*hostEndpoint(endpoint), (HostEndpoint{c.host, c.port}));
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowEndpointTexts, ::testing::ValuesIn(textsCases),
                         testing::caseNameOf<TextsCase>);

TEST(FlowEndpoint, AnotherKindHasNoHostEndpoint) {
    EXPECT_EQ(hostEndpoint(Endpoint{OtherEndpoint{"service"}}), nullptr);
}

sockaddr_storage v4(const char* address, std::uint16_t port) {
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return storage;
}

sockaddr_storage v6(const char* address, std::uint16_t port, std::uint32_t scope = 0) {
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in6&>(storage);
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_scope_id = scope;
    ::inet_pton(AF_INET6, address, &in.sin6_addr);
    return storage;
}

struct AddressCase {
    const char* name;
    sockaddr_storage address;
    socklen_t length;
    std::optional<HostEndpoint> expected;
};

void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << c.name;
}

sockaddr_storage unixAddress() {
    sockaddr_storage storage{};
    storage.ss_family = AF_UNIX;
    return storage;
}

std::vector<AddressCase> addressCases() {
    const unsigned loopbackIndex = ::if_nametoindex("lo");
    return {
        {"ipv4", v4("127.0.0.1", 443), sizeof(sockaddr_in), HostEndpoint{"127.0.0.1", "443"}},
        {"port 0", v4("10.1.2.3", 0), sizeof(sockaddr_in), HostEndpoint{"10.1.2.3", "0"}},
        {"port 65535", v4("127.0.0.1", 65535), sizeof(sockaddr_in),
         HostEndpoint{"127.0.0.1", "65535"}},
        {"ipv6", v6("::1", 53), sizeof(sockaddr_in6), HostEndpoint{"::1", "53"}},
        {"v4-mapped", v6("::ffff:127.0.0.1", 80), sizeof(sockaddr_in6),
         HostEndpoint{"::ffff:127.0.0.1", "80"}},
        {"link-local keeps its scope", v6("fe80::1", 9, loopbackIndex), sizeof(sockaddr_in6),
         HostEndpoint{"fe80::1%lo", "9"}},
        {"ipv4 cut short", v4("127.0.0.1", 443), sizeof(sockaddr_in) - 1, std::nullopt},
        {"ipv6 cut short", v6("::1", 53), sizeof(sockaddr_in), std::nullopt},
        {"unix", unixAddress(), sizeof(sockaddr_un), std::nullopt},
        {"no family", unixAddress(), 1, std::nullopt},
    };
}

class FlowEndpointAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(FlowEndpointAddress, SocketAddressesBecomeNumericHostEndpoints) {
    const auto& c = GetParam();
    if (std::strcmp(c.name, "link-local keeps its scope") == 0 && ::if_nametoindex("lo") == 0)
        GTEST_SKIP() << "no loopback interface to scope the address to";
    EXPECT_EQ(numericHostEndpoint(reinterpret_cast<const sockaddr*>(&c.address), c.length),
              c.expected)
        << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowEndpointAddress, ::testing::ValuesIn(addressCases()),
                         testing::caseNameOf<AddressCase>);

TEST(FlowEndpoint, NoAddressIsNoHostEndpoint) {
    EXPECT_EQ(numericHostEndpoint(nullptr, sizeof(sockaddr_in)), std::nullopt);
}

}  // namespace
}  // namespace kestrova
