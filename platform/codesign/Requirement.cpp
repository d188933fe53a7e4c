#include "platform/codesign/Requirement.hpp"

#include <algorithm>

#include "platform/codesign/Signature.hpp"

namespace kestrova::codesign {
namespace {

constexpr std::string_view head = "anchor apple generic and certificate leaf[subject.OU] = \"";
constexpr std::string_view middle = "\" and identifier \"";
constexpr std::string_view tail = "\"";

}  // namespace

std::optional<Requirement> Requirement::fromText(std::string_view text) {
    if (!text.starts_with(head) || !text.ends_with(tail) ||
        text.size() < head.size() + tail.size()) {
        return std::nullopt;
    }
    std::string_view inner = text.substr(head.size(), text.size() - head.size() - tail.size());
    // Neither identifier may hold a quote, so the first one inside ends the team.
    std::size_t split = inner.find('"');
    if (split == std::string_view::npos || !inner.substr(split).starts_with(middle)) {
        return std::nullopt;
    }
    std::string_view team = inner.substr(0, split);
    std::string_view identifier = inner.substr(split + middle.size());
    if (!isIdentifierText(team, teamIdentifierMax) ||
        !isIdentifierText(identifier, signingIdentifierMax)) {
        return std::nullopt;
    }
    return Requirement(std::string(team), std::string(identifier));
}

bool isTeamIdentifier(std::string_view text) {
    return text.size() == 10 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

}  // namespace kestrova::codesign
