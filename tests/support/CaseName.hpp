#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace kestrova::testing {

// A test name from a case's description, so that each case of a table is a test of its own with
// a name a reader recognises: "owner in another case" gives OwnerInAnotherCase, "time-out 0, no
// match" TimeOut0NoMatch. Apostrophes vanish ("the user's" gives TheUsers); every other mark
// ends a word. GoogleTest refuses a table whose cases end up with the same name.
inline std::string caseName(std::string_view description) {
    std::string name;
    bool wordStarts = true;
    for (const char c : description) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'') {
            continue;
        }
        if (!std::isalnum(byte)) {
            wordStarts = true;
            continue;
        }
        name += wordStarts ? static_cast<char>(std::toupper(byte)) : c;
        wordStarts = false;
    }
    return name.empty() ? "Unnamed" : name;
}

// The name generator of INSTANTIATE_TEST_SUITE_P for a table whose cases have a `name` or a
// `what`.
template <typename Case>
std::string caseNameOf(const ::testing::TestParamInfo<Case>& info) {
    if constexpr (requires { info.param.name; }) {
        return caseName(info.param.name);
    } else {
        return caseName(info.param.what);
    }
}

}  // namespace kestrova::testing
