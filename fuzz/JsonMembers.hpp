#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Checks of one member of a JSON object that the targets read back on their own.
namespace kestrova::fuzz {

inline bool hasText(const nlohmann::json& object, const char* name, const std::string& expected) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() && found->get<std::string>() == expected;
}

// 1.0 compares equal to 1 in the reader; only a JSON integer counts here.
inline bool hasInteger(const nlohmann::json& object, const char* name, std::int64_t expected) {
    const auto found = object.find(name);
    return found != object.end() && (found->is_number_integer() || found->is_number_unsigned()) &&
           *found == expected;
}

inline bool hasBoolean(const nlohmann::json& object, const char* name, bool expected) {
    const auto found = object.find(name);
    return found != object.end() && found->is_boolean() && found->get<bool>() == expected;
}

}  // namespace kestrova::fuzz
