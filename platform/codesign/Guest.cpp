#include "platform/codesign/Guest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Files.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/SystemCall.hpp"
#include "platform/codesign/Anchor.hpp"
#include "platform/codesign/Signature.hpp"

extern char** environ;

namespace kestrova::codesign {
namespace {

std::optional<SigningInformation> informationOf(int fd) {
    auto signedFile = readSignature(fd);
    if (!signedFile)
        return std::nullopt;
    return SigningInformation{signedFile->signature.certificate.team,
                              signedFile->signature.identifier};
}

// A process's status record is a few kilobytes; anything far larger is not one.
constexpr std::size_t statusLimit = 64 * 1024;
// The environment a process started with can be as large as its argument space; a peer of the
// system has a small one, and one beyond this is refused rather than read without end.
constexpr std::size_t environmentLimit = 8 * 1024 * 1024;

std::optional<std::string> readStatus(int folder) {
    const auto content = files::readFile(folder, "status", statusLimit);
    if (!content)
        return std::nullopt;
    return std::string(textOf(*content));
}

// The value of "TracerPid:" in a status record; none when the line is missing or malformed.
std::optional<long> tracerOf(const std::string& status) {
    constexpr std::string_view key = "\nTracerPid:";
    const auto at = status.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    std::size_t i = at + key.size();
    while (i < status.size() && (status[i] == '\t' || status[i] == ' '))
        ++i;
    long value = 0;
    std::size_t digits = 0;
    while (i < status.size() && status[i] >= '0' && status[i] <= '9' && digits < 10) {
        value = value * 10 + (status[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || i >= status.size() || status[i] != '\n')
        return std::nullopt;
    return value;
}

// Whether the process has finished its exec: until the new program's arguments and environment
// are in place, its /proc/PID/environ reads as empty although it may hold anything. Fields 50 and
// 51 of /proc/PID/stat (env_start, env_end) are 0 until then; false also when they cannot be read.
bool environmentInPlace(int folder) {
    UniqueFd fd(::openat(folder, "stat", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    char line[2048];
    std::size_t used = 0;
    while (used < sizeof line - 1) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::read(fd.get(), line + used, sizeof line - 1 - used); });
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    line[used] = '\0';
    // The command name may hold anything, spaces and parentheses too: count after the last ')'.
    const char* close = std::strrchr(line, ')');
    if (close == nullptr)
        return false;
    // Field 2 ends at `close`; field 3 starts after the space that follows it.
    int field = 2;
    unsigned long long envEnd = 0;
    for (const char* p = close + 1; *p != '\0';) {
        while (*p == ' ')
            ++p;
        if (*p == '\0')
            break;
        ++field;
        const unsigned long long value = std::strtoull(p, nullptr, 10);
        if (field == 51) {
            envEnd = value;
            break;
        }
        while (*p != ' ' && *p != '\0')
            ++p;
    }
    return field == 51 && envEnd != 0;
}

// Reads the NUL-separated entries of /proc/PID/environ as they arrive and stops at the first
// loader variable: its name, "" when there is none, none when the record cannot be read.
std::optional<std::string> loaderVariableIn(int folder) {
    UniqueFd fd(::openat(folder, "environ", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    // Only a name's beginning decides, so that much of each entry is kept.
    constexpr std::size_t kept = 32;
    std::string name;
    bool inName = true;
    bool cut = false;
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    const auto entryEnds = [&]() -> bool {
        const bool found = !cut && isLoaderVariable(name);
        name.clear();
        inName = true;
        cut = false;
        return found;
    };
    for (;;) {
        const ssize_t n =
            retryOnInterrupt([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
        if (total > environmentLimit)
            return std::nullopt;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[static_cast<std::size_t>(i)];
            if (c == '\0') {
                const std::string found = name;
                if (entryEnds())
                    return found;
            } else if (inName && c == '=') {
                const std::string found = name;
                if (!cut && isLoaderVariable(found))
                    return found;
                inName = false;
            } else if (inName) {
                if (name.size() < kept)
                    name.push_back(c);
                else
                    cut = true;
            }
        }
    }
    // A last entry without its NUL (the record cut short by the process itself) counts too.
    if (inName && !name.empty()) {
        const std::string found = name;
        if (entryEnds())
            return found;
    }
    return std::string();
}

}  // namespace

bool isLoaderVariable(std::string_view name) {
    return name.starts_with("LD_") || name == "GLIBC_TUNABLES";
}

void dropLoaderVariables() {
    std::vector<std::string> names;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (isLoaderVariable(name))
            names.emplace_back(name);
    }
    for (const auto& name : names)
        ::unsetenv(name.c_str());
}

std::optional<SigningInformation> ownSigningInformation() {
    UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return informationOf(fd.get());
}

std::optional<SigningInformation> ownValidSigningInformation() {
    UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return validSigningInformation(fd.get());
}

bool checkValidity(int fd, const Requirement& requirement) {
    auto signedFile = readSignature(fd);
    if (!signedFile)
        return false;
    if (signedFile->signature.certificate.team != requirement.team() ||
        signedFile->signature.identifier != requirement.identifier()) {
        return false;
    }
    auto anchor = signingAnchor();
    return anchor && isValid(fd, *signedFile, *anchor);
}

std::optional<SigningInformation> validSigningInformation(int fd) {
    auto signedFile = readSignature(fd);
    auto anchor = signingAnchor();
    if (!signedFile || !anchor || !isValid(fd, *signedFile, *anchor))
        return std::nullopt;
    return SigningInformation{signedFile->signature.certificate.team,
                              signedFile->signature.identifier};
}

std::optional<GuestCode> GuestCode::forProcess(std::int32_t pid) {
    if (pid <= 0)
        return std::nullopt;
    // The pidfd comes first: it names this process, whatever later happens to the number.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd)
        return std::nullopt;
    UniqueFd folder(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return std::nullopt;
    UniqueFd executable(::openat(folder.get(), "exe", O_RDONLY | O_CLOEXEC));
    if (!executable)
        return std::nullopt;
    GuestCode code(pid, std::move(pidfd), std::move(folder), std::move(executable));
    if (!code.alive())
        return std::nullopt;
    return code;
}

std::optional<SigningInformation> GuestCode::signingInformation() const {
    auto information = informationOf(executable_.get());
    if (!information || !alive())
        return std::nullopt;
    return information;
}

bool GuestCode::checkValidity(const Requirement& requirement) const {
    return codesign::checkValidity(executable_.get(), requirement) && alive();
}

std::optional<std::string> GuestCode::foreignCode() const {
    const auto status = readStatus(folder_.get());
    const auto tracer = status ? tracerOf(*status) : std::nullopt;
    if (!tracer)
        return "its status cannot be read";
    if (*tracer != 0)
        return "traced by process " + std::to_string(*tracer);
    // First: a process caught in its exec shows an empty environment, whatever it is given.
    if (!environmentInPlace(folder_.get()))
        return "it is still starting";
    const auto variable = loaderVariableIn(folder_.get());
    if (!variable)
        return "its environment cannot be read";
    if (!variable->empty())
        return "its environment names " + *variable;
    if (!alive())
        return "it has ended";
    return std::nullopt;
}

bool GuestCode::alive() const {
    // The state is read before the pidfd is asked: while the pidfd shows no exit, the id cannot
    // have been reused, so the state read was this process's. A zombie has ended already.
    auto state = ProcessInfo::state(pid_);
    if (!state || ProcessInfo::hasEnded(*state))
        return false;
    pollfd p{pidfd_.get(), POLLIN, 0};
    return retryOnInterrupt([&] { return ::poll(&p, 1, 0); }) == 0;
}

}  // namespace kestrova::codesign
