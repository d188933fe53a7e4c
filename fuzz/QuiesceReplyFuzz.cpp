// The extension's answer to a quiesce request as the helper judges it. The
// check never throws, and it confirms exactly a reply of at most 128 bytes that
// is one JSON object, without a NUL byte, whose "quiesced" is true and whose "protocolVersion" is
// the integer 1.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzSupport.hpp"
#include "fuzz/JsonMembers.hpp"
#include "lifecycle/ProviderReply.hpp"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes reply(data, data + size);
    const bool confirmed = ProviderReply::confirms(reply);
    KESTROVA_FUZZ_CHECK(!ProviderReply::confirms(std::nullopt));
    if (size > 128) {
        KESTROVA_FUZZ_CHECK(!confirmed);
        return 0;
    }
    // A NUL byte is no JSON text, although the reader alone would stop at it.
    const auto text = textOf(reply);
    const auto object = nlohmann::json::parse(text, nullptr, false);
    const bool expected = text.find('\0') == std::string_view::npos && object.is_object() &&
                          fuzz::hasBoolean(object, "quiesced", true) &&
                          fuzz::hasInteger(object, "protocolVersion", 1);
    KESTROVA_FUZZ_CHECK(confirmed == expected);
    return 0;
}
