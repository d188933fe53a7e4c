// The start input as the capture engine writes it to the helper: a
// malformed text may be refused only with RequestError::invalid or, for text
// that is not a JSON object or array (a NUL byte anywhere included), the JSON
// reader's own error. Anything
// accepted must say exactly what the parameters say.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/Errors.hpp"
#include "fuzz/FuzzSupport.hpp"
#include "fuzz/JsonMembers.hpp"
#include "lifecycle/HelperRequest.hpp"
#include "lifecycle/Limits.hpp"

namespace {

using namespace kestrova;

constexpr std::int32_t parentPID = 4242;
constexpr std::uint32_t uid = 501;

void checkAccepted(ByteView input, const StartParameters& parameters) {
    KESTROVA_FUZZ_CHECK(input.size() <= Limits::startInputMax);
    KESTROVA_FUZZ_CHECK(parameters.enginePID == parentPID);
    const auto session = parameters.session.lowercase();
    KESTROVA_FUZZ_CHECK(parameters.socket == HelperRequest::engineSocketPath(uid, session));
    KESTROVA_FUZZ_CHECK(parameters.socket.size() <= Limits::socketPathMax);
    KESTROVA_FUZZ_CHECK(fuzz::isCapabilityText(parameters.capability));

    // Read the text again on its own: the five members, and the values taken from them.
    KESTROVA_FUZZ_CHECK(textOf(input).find('\0') == std::string_view::npos);
    const auto object = nlohmann::json::parse(textOf(input), nullptr, false);
    KESTROVA_FUZZ_CHECK(object.is_object());
    KESTROVA_FUZZ_CHECK(object.size() == 5);
    KESTROVA_FUZZ_CHECK(fuzz::hasInteger(object, "protocolVersion", 1));
    KESTROVA_FUZZ_CHECK(fuzz::hasText(object, "session", session));
    KESTROVA_FUZZ_CHECK(fuzz::hasText(object, "socket", parameters.socket));
    KESTROVA_FUZZ_CHECK(fuzz::hasInteger(object, "enginePID", parentPID));
    KESTROVA_FUZZ_CHECK(fuzz::hasText(object, "capability", parameters.capability));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    try {
        checkAccepted(input, HelperRequest::start(input, parentPID, uid));
    } catch (RequestError error) {
        KESTROVA_FUZZ_CHECK(error == RequestError::invalid);
    } catch (const nlohmann::json::exception&) {
        // The reader's error is for text the reader refuses, or whose top
        // level is a bare scalar; a well-formed object or array must end in
        // RequestError, and an oversized input must not have been read at all.
        // A NUL byte anywhere makes the text malformed, although the reader alone would stop
        // at it and accept what came before.
        KESTROVA_FUZZ_CHECK(size <= Limits::startInputMax);
        const auto text = textOf(input);
        const auto value = nlohmann::json::parse(text, nullptr, false);
        KESTROVA_FUZZ_CHECK(text.find('\0') != std::string_view::npos || value.is_discarded() ||
                            !value.is_structured());
    }
    return 0;
}
