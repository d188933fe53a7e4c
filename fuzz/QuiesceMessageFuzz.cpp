// The app message that ends a running session. The check answers yes or no
// and never throws; yes only for the exact request naming this session and
// its capability, and never while no session exists.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzSupport.hpp"
#include "fuzz/JsonMembers.hpp"
#include "provider/Limits.hpp"
#include "provider/ProviderMessage.hpp"

namespace {

using namespace kestrova;

const StartParameters& current() {
    static const StartParameters parameters{
        *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
        "/private/tmp/kestrova-capture-501-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee/engine.sock", 4242,
        std::string(fuzz::sessionCapability)};
    return parameters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView message(data, size);
    KESTROVA_FUZZ_CHECK(!ProviderMessage::permitsQuiesce(message, std::nullopt));
    if (!ProviderMessage::permitsQuiesce(message, current()))
        return 0;

    KESTROVA_FUZZ_CHECK(size <= Limits::appMessageMax);
    const auto object = nlohmann::json::parse(textOf(message), nullptr, false);
    KESTROVA_FUZZ_CHECK(object.is_object());
    KESTROVA_FUZZ_CHECK(object.size() == 4);
    KESTROVA_FUZZ_CHECK(fuzz::hasInteger(object, "protocolVersion", 1));
    KESTROVA_FUZZ_CHECK(fuzz::hasText(object, "operation", "quiesce"));
    KESTROVA_FUZZ_CHECK(fuzz::hasText(object, "session", current().session.lowercase()));
    KESTROVA_FUZZ_CHECK(fuzz::hasText(object, "capability", current().capability));
    return 0;
}
