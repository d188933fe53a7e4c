#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/Bytes.hpp"

// Shared by every fuzz target. The same target source is built twice: into a
// libFuzzer executable (clang) and into a replay executable that feeds it the
// committed corpus (any compiler, ReplayMain.cpp).
//
// A finding is either an exception that escapes LLVMFuzzerTestOneInput (the
// C++ runtime terminates while the throwing frame is still on the stack, so
// the sanitizer's report shows where it came from), a sanitizer report, or a
// failed KESTROVA_FUZZ_CHECK: a property every input must keep.

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kestrova::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz property broken: %s\n", file, line, what);
    std::abort();
}

// Takes the input apart front to back. A field the input is too short for
// comes out short (take) or zero (byte), so every input means something and
// the fuzzer need not learn a length prefix before it reaches the code under test.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    std::uint8_t byte() {
        if (rest_.empty())
            return 0;
        const std::uint8_t value = rest_.front();
        rest_ = rest_.subspan(1);
        return value;
    }

    // Up to count bytes.
    ByteView take(std::size_t count) {
        const auto taken = rest_.first(std::min(count, rest_.size()));
        rest_ = rest_.subspan(taken.size());
        return taken;
    }

    // Exactly count bytes, zero-filled past the end of the input.
    Bytes exactly(std::size_t count) {
        const auto taken = take(count);
        Bytes out(taken.begin(), taken.end());
        out.resize(count, 0);
        return out;
    }

    ByteView rest() {
        const auto all = rest_;
        rest_ = {};
        return all;
    }

  private:
    ByteView rest_;
};

// The capability of the sessions the targets make up.
inline constexpr std::string_view sessionCapability =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// 64 lower-case hexadecimal digits: the only form a session capability takes.
inline bool isCapabilityText(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace kestrova::fuzz

#define KESTROVA_FUZZ_CHECK(condition) \
    ((condition) ? void(0) : ::kestrova::fuzz::fail(#condition, __FILE__, __LINE__))
