#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::codesign {

// The one form of code-signing requirement the system states: code anchored in the signing
// anchor, whose team certificate names `team` and whose signature names `identifier`.
class Requirement {
  public:
    // Accepts exactly
    //   anchor apple generic and certificate leaf[subject.OU] = "T" and identifier "I"
    // with nothing around it and T, I identifier texts (isIdentifierText); nothing else.
    static std::optional<Requirement> fromText(std::string_view text);

    const std::string& team() const { return team_; }
    const std::string& identifier() const { return identifier_; }

  private:
    Requirement(std::string team, std::string identifier)
        : team_(std::move(team)), identifier_(std::move(identifier)) {}
    std::string team_;
    std::string identifier_;
};

// A team identifier as the system accepts one: exactly 10 characters, each A-Z or 0-9.
bool isTeamIdentifier(std::string_view text);

}  // namespace kestrova::codesign
