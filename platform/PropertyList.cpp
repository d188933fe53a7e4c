#include "platform/PropertyList.hpp"

#include <cmath>
#include <limits>

#include "platform/Limits.hpp"

namespace kestrova {
namespace {

std::optional<PropertyList> convert(const nlohmann::json& json, std::size_t depth) {
    using Type = nlohmann::json::value_t;
    switch (json.type()) {
        case Type::string:
            return PropertyList::text(json.get<std::string>());
        case Type::boolean:
            return PropertyList::boolean(json.get<bool>());
        case Type::number_integer:
            return PropertyList::integer(json.get<std::int64_t>());
        case Type::number_unsigned: {
            // The reader gives every non-negative integer as unsigned; only those
            // that fit the signed range are property-list integers.
            const auto value = json.get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
            return PropertyList::integer(static_cast<std::int64_t>(value));
        }
        case Type::number_float:
            return PropertyList::real(json.get<double>());
        case Type::array: {
            if (depth >= Limits::propertyListDepthMax)
                return std::nullopt;
            PropertyList::Array array;
            array.reserve(json.size());
            for (const auto& element : json) {
                auto value = convert(element, depth + 1);
                if (!value)
                    return std::nullopt;
                array.push_back(std::move(*value));
            }
            return PropertyList::array(std::move(array));
        }
        case Type::object: {
            if (depth >= Limits::propertyListDepthMax)
                return std::nullopt;
            PropertyList::Dictionary dictionary;
            for (const auto& [key, element] : json.items()) {
                auto value = convert(element, depth + 1);
                if (!value)
                    return std::nullopt;
                dictionary.emplace(key, std::move(*value));
            }
            return PropertyList::dictionary(std::move(dictionary));
        }
        case Type::null:
        case Type::binary:
        case Type::discarded:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> PropertyList::asInteger() const {
    const auto* value = std::get_if<std::int64_t>(&value_);
    return value ? std::optional(*value) : std::nullopt;
}

std::optional<double> PropertyList::asReal() const {
    const auto* value = std::get_if<double>(&value_);
    return value ? std::optional(*value) : std::nullopt;
}

std::optional<bool> PropertyList::asBoolean() const {
    const auto* value = std::get_if<bool>(&value_);
    return value ? std::optional(*value) : std::nullopt;
}

nlohmann::json PropertyList::toJson() const {
    return std::visit(
        [](const auto& value) -> nlohmann::json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, double>) {
                if (!std::isfinite(value)) {
                    throw nlohmann::json::out_of_range::create(
                        406, "number overflow serializing a real that is not finite", nullptr);
                }
                return value;
            } else if constexpr (std::is_same_v<T, Array>) {
                auto array = nlohmann::json::array();
                for (const auto& element : value)
                    array.push_back(element.toJson());
                return array;
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                return toJson(value);
            } else {
                return value;
            }
        },
        value_);
}

std::optional<PropertyList> PropertyList::fromJson(const nlohmann::json& json) {
    return convert(json, 0);
}

nlohmann::json PropertyList::toJson(const Dictionary& dictionary) {
    auto object = nlohmann::json::object();
    for (const auto& [key, value] : dictionary)
        object[key] = value.toJson();
    return object;
}

std::optional<PropertyList::Dictionary> PropertyList::dictionaryFromJson(
    const nlohmann::json& json) {
    if (!json.is_object())
        return std::nullopt;
    auto value = convert(json, 0);
    if (!value)
        return std::nullopt;
    return std::move(*std::get_if<Dictionary>(&value->value_));
}

}  // namespace kestrova
