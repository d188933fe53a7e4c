#include "platform/ProcessInfo.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "platform/UniqueFd.hpp"

namespace kestrova::ProcessInfo {
namespace {

// A stat line is well below 1 KiB (the command name holds at most 15 bytes);
// status lists the ids within its first few hundred bytes.
constexpr std::size_t readCap = 4096;

// "/proc/PID" followed by an optional leaf, as a NUL-terminated text.
struct ProcPath {
    std::array<char, 48> text{};
};

ProcPath procPath(pid_t pid, std::string_view leaf = {}) {
    ProcPath path;
    constexpr std::string_view prefix = "/proc/";
    char* out = path.text.data();
    char* const end = out + path.text.size() - 1;
    out = std::copy(prefix.begin(), prefix.end(), out);
    out = std::to_chars(out, end, pid).ptr;
    if (!leaf.empty() && end - out > static_cast<std::ptrdiff_t>(leaf.size())) {
        *out++ = '/';
        out = std::copy(leaf.begin(), leaf.end(), out);
    }
    *out = '\0';
    return path;
}

UniqueFd openProcess(pid_t pid) {
    return UniqueFd(::open(procPath(pid).text.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
        const ssize_t n = ::read(fd.get(), buffer + filled, sizeof buffer - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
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

std::uint32_t readLoginUid(int folder) {
    const auto contents = readAt(folder, "loginuid");
    if (!contents || !contents->complete)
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

std::optional<Stat> stat(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    const UniqueFd folder = openProcess(pid);
    if (!folder)
        return std::nullopt;
    return readStat(folder.get());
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
    if (pid <= 0)
        return std::nullopt;
    const UniqueFd folder = openProcess(pid);
    if (!folder)
        return std::nullopt;

    const auto before = readStat(folder.get());
    if (!before || hasEnded(before->state))
        return std::nullopt;
    const auto status = readAt(folder.get(), "status");
    if (!status)
        return std::nullopt;
    const auto uids = parseIds(status->text, "Uid:");
    const auto gids = parseIds(status->text, "Gid:");
    if (!uids || !gids)
        return std::nullopt;
    const std::uint32_t loginUid = readLoginUid(folder.get());
    // The folder pins the instance; reading stat again shows it had not ended
    // while the other fields were read.
    const auto after = readStat(folder.get());
    if (!after || hasEnded(after->state) || after->startTime != before->startTime) {
        return std::nullopt;
    }

    AuditToken token;
    token.words[AuditToken::loginUid] = loginUid;
    token.words[AuditToken::effectiveUid] = uids->effective;
    token.words[AuditToken::effectiveGid] = gids->effective;
    token.words[AuditToken::realUid] = uids->real;
    token.words[AuditToken::realGid] = gids->real;
    token.words[AuditToken::processId] = static_cast<std::uint32_t>(pid);
    token.words[AuditToken::sessionId] = static_cast<std::uint32_t>(after->session);
    token.words[AuditToken::processIdVersion] = static_cast<std::uint32_t>(after->startTime);
    return token;
}

pid_t auditTokenToPid(const AuditToken& token) {
    return static_cast<pid_t>(token.words[AuditToken::processId]);
}

std::optional<pid_t> processOfToken(const AuditToken& token) {
    const pid_t pid = auditTokenToPid(token);
    if (pid <= 0)
        return std::nullopt;
    const auto s = stat(pid);
    if (!s || hasEnded(s->state) ||
        static_cast<std::uint32_t>(s->startTime) != token.words[AuditToken::processIdVersion]) {
        return std::nullopt;
    }
    return pid;
}

int pidPath(pid_t pid, char* buffer, std::size_t capacity) {
    if (buffer == nullptr || capacity < 2 || pid <= 0) {
        if (buffer != nullptr && capacity > 0)
            buffer[0] = '\0';
        errno = EINVAL;
        return -1;
    }
    const std::size_t room = std::min<std::size_t>(capacity - 1, std::numeric_limits<int>::max());
    const ssize_t n = ::readlink(procPath(pid, "exe").text.data(), buffer, room);
    if (n < 0) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace kestrova::ProcessInfo
