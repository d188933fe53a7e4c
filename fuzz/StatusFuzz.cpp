// The one-line report of a helper run as another process reads it. Decoding
// never throws; a decoded report took each member from a value of its own
// JSON type, and encodes to a line that decodes to the same report.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzSupport.hpp"
#include "fuzz/JsonMembers.hpp"
#include "lifecycle/Status.hpp"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = textOf({data, size});
    const auto status = Status::decode(text);
    if (!status)
        return 0;

    KESTROVA_FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    const auto object = nlohmann::json::parse(text, nullptr, false);
    KESTROVA_FUZZ_CHECK(object.is_object());
    KESTROVA_FUZZ_CHECK(fuzz::hasInteger(object, "protocolVersion", status->protocolVersion));
    KESTROVA_FUZZ_CHECK(fuzz::hasInteger(object, "configured", status->configured));
    KESTROVA_FUZZ_CHECK(fuzz::hasBoolean(object, "connected", status->connected));
    KESTROVA_FUZZ_CHECK(fuzz::hasBoolean(object, "verifiedStopped", status->verifiedStopped));

    const auto line = status->json();
    KESTROVA_FUZZ_CHECK(line.find_first_of(" \n\r\t") == std::string::npos);
    KESTROVA_FUZZ_CHECK(Status::decode(line) == status);
    return 0;
}
