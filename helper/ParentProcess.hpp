#pragma once

#include <cstdint>

// The parent of a process, from its process information record. Returns -1 without looking
// when `pid` is below 2, and -1 when the record cannot be read (no such process, or it has been
// reaped) or names a parent id below 2; otherwise the parent's id. A process that has ended but
// is not yet reaped still has its record, and so still names its parent.
extern "C" std::int32_t kestrova_parent_pid(std::int32_t pid);
