#pragma once

#include <ostream>
#include <string>
#include <system_error>

#include "platform/flow/Flow.hpp"

// What the tests ask of a flow's read results. Boost's own printer of a result would print the
// value with operator<<, which the flows' values do not have: a failure message shows these.
namespace kestrova {

// The error a read gave as the std code it was made from; the empty code when it gave a value.
template <class Value>
std::error_code readError(const boost::system::result<Value>& result) {
    return result ? std::error_code{} : std::error_code{result.error()};
}

inline void PrintTo(const TCPReadResult& result, std::ostream* out) {
    if (!result) {
        *out << "error " << result.error().what();
    } else if (!result->data) {
        *out << "no data";
    } else {
        *out << result->data->size() << " bytes";
    }
}

inline void PrintTo(const UDPReadResult& result, std::ostream* out) {
    if (!result) {
        *out << "error " << result.error().what();
        return;
    }
    *out << (result->datagrams ? std::to_string(result->datagrams->size()) : "no") << " datagrams, "
         << (result->endpoints ? std::to_string(result->endpoints->size()) : "no") << " endpoints";
}

}  // namespace kestrova
