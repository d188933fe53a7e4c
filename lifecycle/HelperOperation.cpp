#include "lifecycle/HelperOperation.hpp"

#include <array>
#include <utility>

namespace kestrova {
namespace {

constexpr std::array<std::pair<HelperOperation, std::string_view>, 4> texts{{
    {HelperOperation::prepare, "prepare"},
    {HelperOperation::start, "start"},
    {HelperOperation::stop, "stop"},
    {HelperOperation::status, "status"},
}};

}  // namespace

std::optional<HelperOperation> helperOperation(std::string_view value) {
    for (const auto& [operation, name] : texts) {
        if (name == value)
            return operation;
    }
    return std::nullopt;
}

std::string_view text(HelperOperation operation) {
    return texts[static_cast<std::size_t>(operation)].second;
}

}  // namespace kestrova
