// A provider-configuration dictionary as the JSON reader gives it. What
// converts must lose nothing: back to JSON it is the same value, and written
// out and read again it is the same property list, each value of the same kind.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzSupport.hpp"
#include "platform/PropertyList.hpp"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = nlohmann::json::parse(textOf({data, size}), nullptr, false);
    if (json.is_discarded())
        return 0;

    const auto value = PropertyList::fromJson(json);
    const auto dictionary = PropertyList::dictionaryFromJson(json);
    KESTROVA_FUZZ_CHECK(dictionary.has_value() == (value.has_value() && json.is_object()));
    if (!value)
        return 0;
    if (dictionary)
        KESTROVA_FUZZ_CHECK(PropertyList::dictionary(*dictionary) == *value);

    // Compared as written text, which tells 1 from 1.0; the reader's texts
    // are UTF-8 and its numbers finite, so writing cannot fail.
    const auto written = value->toJson().dump();
    KESTROVA_FUZZ_CHECK(written == json.dump());
    const auto reread = PropertyList::fromJson(nlohmann::json::parse(written));
    KESTROVA_FUZZ_CHECK(reread == value);
    return 0;
}
