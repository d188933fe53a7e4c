// The one-line report of a helper run as another process reads it. Decoding
// never throws; a decoded report took each member from a value of its own
// JSON type, and encodes to a line that decodes to the same report.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/FuzzSupport.hpp"
#include "lifecycle/Status.hpp"

using namespace kestrova;

namespace {

bool integerMember(const nlohmann::json& object, const char* name, std::int64_t expected) {
    const auto found = object.find(name);
    return found != object.end() && (found->is_number_integer() || found->is_number_unsigned()) &&
           *found == expected;
}

bool booleanMember(const nlohmann::json& object, const char* name, bool expected) {
    const auto found = object.find(name);
    return found != object.end() && found->is_boolean() && found->get<bool>() == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = textOf({data, size});
    const auto status = Status::decode(text);
    if (!status)
        return 0;

    const auto object = nlohmann::json::parse(text, nullptr, false);
    KESTROVA_FUZZ_CHECK(object.is_object());
    KESTROVA_FUZZ_CHECK(integerMember(object, "protocolVersion", status->protocolVersion));
    KESTROVA_FUZZ_CHECK(integerMember(object, "configured", status->configured));
    KESTROVA_FUZZ_CHECK(booleanMember(object, "connected", status->connected));
    KESTROVA_FUZZ_CHECK(booleanMember(object, "verifiedStopped", status->verifiedStopped));

    const auto line = status->json();
    KESTROVA_FUZZ_CHECK(line.find_first_of(" \n\r\t") == std::string::npos);
    KESTROVA_FUZZ_CHECK(Status::decode(line) == status);
    return 0;
}
