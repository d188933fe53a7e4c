#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova {

// One value of a provider-configuration dictionary as a foreign configuration
// may hold it. The kind of a value is part of its meaning: the integer 1, the
// real 1.0 and the text "1" are three different values, and a reader that
// accepts only integers must still see a real as a real after a round trip
// through a stored record.
class PropertyList {
  public:
    enum class Kind { text, integer, real, boolean, array, dictionary };

    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList, std::less<>>;

    // Named factories rather than converting constructors: an overload set over
    // int, int64_t, double, bool and const char* turns literals into the wrong
    // kind without a word.
    static PropertyList text(std::string value) {
        return PropertyList(std::in_place_type<std::string>, std::move(value));
    }
    static PropertyList integer(std::int64_t value) {
        return PropertyList(std::in_place_type<std::int64_t>, value);
    }
    static PropertyList real(double value) {
        return PropertyList(std::in_place_type<double>, value);
    }
    static PropertyList boolean(bool value) {
        return PropertyList(std::in_place_type<bool>, value);
    }
    static PropertyList array(Array value) {
        return PropertyList(std::in_place_type<Array>, std::move(value));
    }
    static PropertyList dictionary(Dictionary value) {
        return PropertyList(std::in_place_type<Dictionary>, std::move(value));
    }

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // Each gives the value only when it is of that exact kind.
    const std::string* asText() const { return std::get_if<std::string>(&value_); }
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asReal() const;
    std::optional<bool> asBoolean() const;
    const Array* asArray() const { return std::get_if<Array>(&value_); }
    const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&value_); }

    // JSON with each value's type kept: integers as JSON integers, reals as JSON
    // reals (1.0 is written "1.0"), texts as strings. A real that is not finite
    // has no JSON form: it fails with the JSON library's out_of_range error (the
    // one its reader gives for 1e400) instead of turning into null. A text that
    // is not UTF-8 fails later, with the library's type_error, when the JSON is
    // dumped.
    nlohmann::json toJson() const;

    // The inverse. None for what no property list holds (null, binary, an
    // unsigned integer above the signed 64-bit range) anywhere inside the
    // value, and for nesting deeper than Limits::propertyListDepthMax.
    static std::optional<PropertyList> fromJson(const nlohmann::json& json);

    static nlohmann::json toJson(const Dictionary& dictionary);
    // None unless the JSON is an object whose every member converts.
    static std::optional<Dictionary> dictionaryFromJson(const nlohmann::json& json);

    // Equal only when of the same kind and the same value: integer 1 differs from real 1.0.
    friend bool operator==(const PropertyList&, const PropertyList&) = default;

  private:
    // The alternatives are in the order of Kind.
    using Value = std::variant<std::string, std::int64_t, double, bool, Array, Dictionary>;

    template <class T, class Argument>
    PropertyList(std::in_place_type_t<T> kind, Argument&& value)
        : value_(kind, std::forward<Argument>(value)) {}

    Value value_;
};

}  // namespace kestrova
