#pragma once

#include <cerrno>
#include <concepts>
#include <type_traits>
#include <utility>

namespace kestrova {

// Runs a system call again for as long as a signal interrupts it. Calls that
// report failure as -1 with errno (read, write, accept4, fsync) and calls that
// report it as any negative value (waitpid, poll) both fit: a negative result
// with errno EINTR means "try again", anything else is the caller's result.
// The call is invoked as an lvalue each time, so it may be a lambda that
// captures what it needs by reference.
template <class Call>
requires std::signed_integral<std::invoke_result_t<Call&>>
auto retryOnInterrupt(Call&& call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR)
            return result;
    }
}

}  // namespace kestrova
