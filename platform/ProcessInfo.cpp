#include "platform/ProcessInfo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "platform/SystemCall.hpp"
#include "platform/UniqueFd.hpp"

namespace kestrova::ProcessInfo {
namespace {

// A stat line is well below 1 KiB (the command name holds at most 15 bytes);
// status lists the ids within its first few hundred bytes.
constexpr std::size_t readCap = 4096;

UniqueFd openProcess(pid_t pid) {
    char path[32] = "/proc/";
    *std::to_chars(path + 6, path + sizeof path - 1, pid).ptr = '\0';
    return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

struct Contents {
    std::string text;
    bool complete = false;  // the whole file fit under the cap
};

// Reads at most `readCap` bytes of a file below an open /proc/PID folder. A
// folder whose process has been reaped refuses every further open, so all
// reads through one folder belong to one process instance.
std::optional<Contents> readAt(int folder, const char* name) {
    UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    Contents contents;
    char buffer[readCap + 1];
    std::size_t filled = 0;
    while (filled < sizeof buffer) {
        const ssize_t n = retryOnInterrupt(
            [&] { return ::read(fd.get(), buffer + filled, sizeof buffer - filled); });
        if (n < 0)
            return std::nullopt;
        if (n == 0) {
            contents.complete = true;
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled > readCap)
        filled = readCap;
    contents.text.assign(buffer, filled);
    return contents;
}

template <typename Integer>
std::optional<Integer> parseDecimal(std::string_view text) {
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<Stat> parseStat(std::string_view line) {
    // The command name in field 2 may hold spaces, parentheses and newlines;
    // the kernel puts nothing after it that could contain ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(close + 1);
    if (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);

    // Fields 3 to 22 are what follows the name.
    constexpr std::size_t wanted = 20;
    std::array<std::string_view, wanted> fields;
    std::size_t count = 0;
    while (count < wanted) {
        if (rest.empty() || rest.front() != ' ')
            return std::nullopt;
        rest.remove_prefix(1);
        const std::size_t space = rest.find(' ');
        fields[count++] = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
    }

    Stat stat;
    if (fields[0].size() != 1)
        return std::nullopt;
    stat.state = fields[0][0];
    const auto parent = parseDecimal<pid_t>(fields[1]);
    const auto session = parseDecimal<pid_t>(fields[3]);
    const auto start = parseDecimal<std::uint64_t>(fields[19]);
    if (!parent || *parent < 0 || !session || *session < 0 || !start)
        return std::nullopt;
    stat.parent = *parent;
    stat.session = *session;
    stat.startTime = *start;
    return stat;
}

std::optional<Stat> readStat(int folder) {
    const auto contents = readAt(folder, "stat");
    if (!contents || !contents->complete)
        return std::nullopt;
    return parseStat(contents->text);
}

struct Ids {
    std::uint32_t real = 0;
    std::uint32_t effective = 0;
};

// One "Uid:" or "Gid:" line of /proc/PID/status: real, effective, saved and
// file-system id, separated by tabs.
std::optional<Ids> parseIds(std::string_view status, std::string_view key) {
    std::size_t at = 0;
    while (true) {
        if (status.substr(at, key.size()) == key)
            break;
        at = status.find('\n', at);
        if (at == std::string_view::npos)
            return std::nullopt;
        ++at;
    }
    std::string_view line = status.substr(at + key.size());
    const std::size_t end = line.find('\n');
    // A line cut by the read cap is not trusted.
    if (end == std::string_view::npos)
        return std::nullopt;
    line = line.substr(0, end);

    std::array<std::uint32_t, 2> values{};
    for (auto& value : values) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            return std::nullopt;
        line.remove_prefix(start);
        const std::size_t stop = line.find_first_of(" \t");
        const auto parsed = parseDecimal<std::uint32_t>(line.substr(0, stop));
        if (!parsed)
            return std::nullopt;
        value = *parsed;
        line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
    }
    return Ids{values[0], values[1]};
}

// None when the file cannot be read; text that is no login uid counts as unset.
std::optional<std::uint32_t> readLoginUid(int folder) {
    const auto contents = readAt(folder, "loginuid");
    if (!contents)
        return std::nullopt;
    if (!contents->complete)
        return unsetLoginUid;
    std::string_view text = contents->text;
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    return parseDecimal<std::uint32_t>(text).value_or(unsetLoginUid);
}

void putLittleEndian(std::uint8_t* out, std::uint32_t word) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

std::uint32_t getLittleEndian(const std::uint8_t* in) {
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i)
        word |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return word;
}

}  // namespace

AuditToken AuditToken::fromBytes(std::span<const std::uint8_t, size> bytes) {
    AuditToken token;
    for (std::size_t i = 0; i < token.words.size(); ++i) {
        token.words[i] = getLittleEndian(bytes.data() + 4 * i);
    }
    return token;
}

std::array<std::uint8_t, AuditToken::size> AuditToken::bytes() const {
    std::array<std::uint8_t, size> out{};
    for (std::size_t i = 0; i < words.size(); ++i)
        putLittleEndian(out.data() + 4 * i, words[i]);
    return out;
}

std::optional<PinnedProcess> PinnedProcess::open(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    UniqueFd folder = openProcess(pid);
    if (!folder)
        return std::nullopt;
    return PinnedProcess(pid, std::move(folder));
}

std::optional<Stat> PinnedProcess::stat() const {
    return readStat(folder_.get());
}

std::optional<AuditToken> PinnedProcess::auditToken() const {
    // Every read goes through the pinned folder, so they all describe this
    // instance or fail.
    const auto fields = stat();
    if (!fields || hasEnded(fields->state))
        return std::nullopt;
    const auto status = readAt(folder_.get(), "status");
    if (!status)
        return std::nullopt;
    const auto uids = parseIds(status->text, "Uid:");
    const auto gids = parseIds(status->text, "Gid:");
    if (!uids || !gids)
        return std::nullopt;
    auto loginUid = readLoginUid(folder_.get());
    if (!loginUid) {
        // A kernel without audit support has no such file; a process that
        // has been reaped meanwhile has no token.
        if (!stat())
            return std::nullopt;
        loginUid = unsetLoginUid;
    }

    AuditToken token;
    token.words[AuditToken::loginUid] = *loginUid;
    token.words[AuditToken::effectiveUid] = uids->effective;
    token.words[AuditToken::effectiveGid] = gids->effective;
    token.words[AuditToken::realUid] = uids->real;
    token.words[AuditToken::realGid] = gids->real;
    token.words[AuditToken::processId] = static_cast<std::uint32_t>(pid_);
    token.words[AuditToken::sessionId] = static_cast<std::uint32_t>(fields->session);
    token.words[AuditToken::processIdVersion] = static_cast<std::uint32_t>(fields->startTime);
    return token;
}

int PinnedProcess::path(char* buffer, std::size_t capacity) const {
    if (buffer == nullptr || capacity < 2) {
        if (buffer != nullptr && capacity > 0)
            buffer[0] = '\0';
        errno = EINVAL;
        return -1;
    }
    const std::size_t room = std::min<std::size_t>(capacity - 1, std::numeric_limits<int>::max());
    const ssize_t n = ::readlinkat(folder_.get(), "exe", buffer, room);
    if (n < 0) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[n] = '\0';
    return static_cast<int>(n);
}

std::optional<Stat> stat(pid_t pid) {
    const auto process = PinnedProcess::open(pid);
    if (!process)
        return std::nullopt;
    return process->stat();
}

std::optional<pid_t> parentPid(pid_t pid) {
    const auto s = stat(pid);
    if (!s)
        return std::nullopt;
    return s->parent;
}

std::optional<std::uint64_t> startTime(pid_t pid) {
    const auto s = stat(pid);
    if (!s)
        return std::nullopt;
    return s->startTime;
}

std::optional<char> state(pid_t pid) {
    const auto s = stat(pid);
    if (!s)
        return std::nullopt;
    return s->state;
}

bool isRunning(pid_t pid, std::uint64_t startTime) {
    const auto s = stat(pid);
    return s && !hasEnded(s->state) && s->startTime == startTime;
}

std::optional<AuditToken> auditToken(pid_t pid) {
    const auto process = PinnedProcess::open(pid);
    if (!process)
        return std::nullopt;
    return process->auditToken();
}

pid_t auditTokenToPid(const AuditToken& token) {
    return static_cast<pid_t>(token.words[AuditToken::processId]);
}

std::optional<PinnedProcess> processOfToken(const AuditToken& token) {
    auto process = PinnedProcess::open(auditTokenToPid(token));
    if (!process)
        return std::nullopt;
    // The id alone may by now belong to a later process: the start time tells.
    const auto s = process->stat();
    if (!s || hasEnded(s->state) ||
        static_cast<std::uint32_t>(s->startTime) != token.words[AuditToken::processIdVersion]) {
        return std::nullopt;
    }
    return process;
}

int pidPath(pid_t pid, char* buffer, std::size_t capacity) {
    const auto process = PinnedProcess::open(pid);
    if (!process) {
        if (buffer != nullptr && capacity > 0)
            buffer[0] = '\0';
        return -1;
    }
    return process->path(buffer, capacity);
}

}  // namespace kestrova::ProcessInfo
