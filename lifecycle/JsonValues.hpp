#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::JsonValues {

// The one rule for every integer the system reads from JSON: only a JSON
// integer counts. 1.0, true and "1" are not integers, whatever they spell.
std::optional<std::int64_t> integer(const nlohmann::json& value);
std::optional<std::int32_t> integer32(const nlohmann::json& value);

// The one JSON value the whole text holds, or a discarded value: for malformed text, for text with
// anything but blanks after the value, and for text holding a NUL byte anywhere, which the reader
// alone would take for the end of its input.
nlohmann::json parse(std::string_view text);

// Looks a member up by name; none when the value is not an object or the member is missing.
const nlohmann::json* member(const nlohmann::json& object, const char* name);

}  // namespace kestrova::JsonValues
