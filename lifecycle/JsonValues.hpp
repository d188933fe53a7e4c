#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrova::JsonValues {

// The one rule for every integer the system reads from JSON: only a JSON
// integer counts. 1.0, true and "1" are not integers, whatever they spell.
std::optional<std::int64_t> integer(const nlohmann::json& value);
std::optional<std::int32_t> integer32(const nlohmann::json& value);

// Looks a member up by name; none when the value is not an object or the member is missing.
const nlohmann::json* member(const nlohmann::json& object, const char* name);

}  // namespace kestrova::JsonValues
