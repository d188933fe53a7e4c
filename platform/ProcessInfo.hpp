#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/UniqueFd.hpp"

// What the system learns about another process, read from /proc. Every read is
// bounded, and a process that exits (or whose id is taken by a new process)
// while it is read gives no result instead of a mixture of two processes.
namespace kestrova::ProcessInfo {

// The identity of one process instance, as the flow source hands it over:
// eight 32-bit words, 32 bytes little-endian on the wire.
struct AuditToken {
    static constexpr std::size_t size = 32;

    enum Word : std::size_t {
        loginUid = 0,
        effectiveUid = 1,
        effectiveGid = 2,
        realUid = 3,
        realGid = 4,
        processId = 5,
        sessionId = 6,
        // The low 32 bits of the start time: a recycled process id gives another token.
        processIdVersion = 7,
    };

    std::array<std::uint32_t, 8> words{};

    static AuditToken fromBytes(std::span<const std::uint8_t, size> bytes);
    std::array<std::uint8_t, size> bytes() const;

    friend bool operator==(const AuditToken&, const AuditToken&) = default;
};

// The login uid of a process whose login uid was never set (or cannot be read).
inline constexpr std::uint32_t unsetLoginUid = 0xFFFF'FFFF;

// The fields of /proc/PID/stat the system uses.
struct Stat {
    char state = 0;               // field 3
    pid_t parent = 0;             // field 4
    pid_t session = 0;            // field 6
    std::uint64_t startTime = 0;  // field 22, clock ticks since boot
};

// A zombie or dead process has ended even though /proc still shows it.
constexpr bool hasEnded(char state) {
    return state == 'Z' || state == 'X';
}

// One process instance, pinned by its open /proc/PID folder: once that process
// has been reaped every read fails, even when a new process has taken its id,
// so whatever is read through one object belongs to one instance.
class PinnedProcess {
  public:
    // None when no process has this id.
    static std::optional<PinnedProcess> open(pid_t pid);

    pid_t pid() const { return pid_; }

    // Its /proc/PID/stat; none once it is gone or when the line is malformed.
    std::optional<Stat> stat() const;

    // Its token; none when it has ended or a read fails.
    std::optional<AuditToken> auditToken() const;

    // Its executable path, as pidPath below.
    int path(char* buffer, std::size_t capacity) const;

  private:
    PinnedProcess(pid_t pid, UniqueFd folder) : pid_(pid), folder_(std::move(folder)) {}

    pid_t pid_;
    UniqueFd folder_;
};

// Reads /proc/PID/stat; none when the process does not exist or the line is malformed.
std::optional<Stat> stat(pid_t pid);
std::optional<pid_t> parentPid(pid_t pid);
std::optional<std::uint64_t> startTime(pid_t pid);
std::optional<char> state(pid_t pid);

// True while the process with this id is the instance that started at
// `startTime` and has not ended.
bool isRunning(pid_t pid, std::uint64_t startTime);

// Builds the token of a running process; none when it is gone, has ended or a
// read fails.
std::optional<AuditToken> auditToken(pid_t pid);

// The process id a token names, read from the token alone (it may be stale).
pid_t auditTokenToPid(const AuditToken& token);

// The process a token names, while that very instance still runs; none for a
// token of an ended process or of an earlier holder of a recycled id.
std::optional<PinnedProcess> processOfToken(const AuditToken& token);

// The executable path of a process: written to `buffer`, cut to `capacity - 1`
// bytes and NUL-terminated. Returns its length, or -1 (errno set) when it
// cannot be read or nothing fits.
int pidPath(pid_t pid, char* buffer, std::size_t capacity);

}  // namespace kestrova::ProcessInfo
