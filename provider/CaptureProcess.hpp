#pragma once

#include <cstddef>
#include <cstdint>

// Turns a flow's 32-byte audit token into the process id and executable path
// of the process instance it names.
//
// Returns -1, touching neither `pid` nor `buffer`, when a pointer is null,
// `length` is not 32 or `capacity` is outside 2..4096; and -1 when the token
// names no running process, which includes a process that has ended and an
// earlier holder of a since recycled process id; `pid` is left as it was on
// every failure. Otherwise stores the id, writes the path (empty when it
// cannot be read) NUL-terminated into `buffer` and returns 0.
extern "C" int kestrova_capture_process(const std::uint8_t* token, std::size_t length,
                                        std::int32_t* pid, char* buffer, std::size_t capacity);
