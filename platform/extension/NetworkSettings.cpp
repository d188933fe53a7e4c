#include "platform/extension/NetworkSettings.hpp"

#include <boost/asio/ip/address.hpp>

namespace kestrova {
namespace {

std::optional<boost::asio::ip::address> numericAddress(const std::string& text) {
    boost::system::error_code error;
    auto address = boost::asio::ip::make_address(text, error);
    if (error)
        return std::nullopt;
    return address;
}

bool validNetwork(const std::optional<HostEndpoint>& network, int prefix) {
    if (!network)
        return prefix == 0;
    const auto address = numericAddress(network->hostname);
    if (!address)
        return false;
    const int bits = address->is_v4() ? 32 : 128;
    return prefix >= 0 && prefix <= bits;
}

}  // namespace

bool isValid(const TransparentProxyNetworkSettings& settings) {
    if (!numericAddress(settings.tunnelRemoteAddress))
        return false;
    for (const auto& rule : settings.includedNetworkRules) {
        if (!validNetwork(rule.remoteNetwork, rule.remotePrefix) ||
            !validNetwork(rule.localNetwork, rule.localPrefix)) {
            return false;
        }
    }
    return true;
}

}  // namespace kestrova
