#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

enum class HelperOperation { prepare, start, stop, status };

// Exact, case-sensitive: "Start" or " stop" give no operation.
std::optional<HelperOperation> helperOperation(std::string_view text);
std::string_view text(HelperOperation operation);

}  // namespace kestrova
