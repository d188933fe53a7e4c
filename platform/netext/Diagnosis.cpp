#include "platform/netext/Diagnosis.hpp"

#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "base/Errors.hpp"

namespace kestrova::diagnosis {
namespace {

std::mutex keptLock;
std::optional<Note> kept;

// The enumerations of the shared capture library, by the domain their error objects carry.
// A code outside an enumeration's cases reads as "domain code", as any unknown error object does.
std::optional<std::string> lifecycleName(std::string_view domain, std::int64_t code) {
    const std::error_category* const categories[] = {&ipcErrorCategory(), &requestErrorCategory(),
                                                     &lifecycleErrorCategory()};
    if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max())
        return std::nullopt;
    for (const auto* category : categories)
        if (domain == category->name())
            return category->message(static_cast<int>(code));
    return std::nullopt;
}

}  // namespace

bool enabled() {
    const char* value = std::getenv(switchVariable);
    return value != nullptr && std::string_view(value) == "1";
}

void note(Note note) {
    if (!enabled())
        return;
    std::lock_guard guard(keptLock);
    if (!kept)
        kept = std::move(note);
}

std::optional<Note> current() {
    std::lock_guard guard(keptLock);
    return kept;
}

void restore(std::optional<Note> earlier) {
    std::lock_guard guard(keptLock);
    kept = std::move(earlier);
}

std::string errnoText(int number) {
    const char* name = ::strerrorname_np(number);
    std::string text = name != nullptr ? name : "errno " + std::to_string(number);
    return text + " (" + std::strerror(number) + ")";
}

nlohmann::ordered_json toJson(const Note& note) {
    nlohmann::ordered_json object;
    object["step"] = note.step;
    object["error"] = note.error;
    if (note.number != 0)
        object["errno"] = errnoText(note.number);
    if (!note.path.empty())
        object["path"] = note.path;
    if (!note.detail.empty())
        object["detail"] = note.detail;
    return object;
}

std::optional<Note> fromJson(const nlohmann::json& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const auto found = value.find(name);
        if (found == value.end())
            return std::string();
        if (!found->is_string())
            return std::nullopt;
        return found->get<std::string>();
    };
    const auto step = text("step");
    const auto error = text("error");
    const auto path = text("path");
    const auto detail = text("detail");
    const auto number = text("errno");
    if (!step || !error || !path || !detail || !number || step->empty())
        return std::nullopt;
    Note note{*step, *error, 0, *path, *detail};
    // Read back from a record, the errno is known only as the text it was written as.
    if (!number->empty())
        note.detail = note.detail.empty() ? *number : *number + "; " + note.detail;
    return note;
}

std::string describe(const Note& note) {
    std::string text = note.step + ": " + note.error;
    if (note.number != 0)
        text += ", " + errnoText(note.number);
    if (!note.path.empty())
        text += ", " + note.path;
    if (!note.detail.empty())
        text += " (" + note.detail + ")";
    return text;
}

std::string_view errorName(VPNError error) {
    switch (error) {
        case VPNError::configurationInvalid:
            return "VPNError.configurationInvalid";
        case VPNError::configurationDisabled:
            return "VPNError.configurationDisabled";
        case VPNError::connectionFailed:
            return "VPNError.connectionFailed";
        case VPNError::configurationStale:
            return "VPNError.configurationStale";
        case VPNError::configurationReadWriteFailed:
            return "VPNError.configurationReadWriteFailed";
        case VPNError::configurationUnknown:
            return "VPNError.configurationUnknown";
    }
    return "VPNError.unknown";
}

std::string errorName(const ConnectionError& error) {
    if (auto name = lifecycleName(error.domain, error.code))
        return *name;
    if (error.domain == vpnErrorCategory().name() && error.code >= 1 && error.code <= 6)
        return std::string(errorName(static_cast<VPNError>(error.code)));
    return error.domain + " " + std::to_string(error.code);
}

std::vector<pid_t> flockHolders(dev_t device, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:2883608 0 EOF"; a waiter's line has "->" after
    // its number, and holds nothing.
    std::vector<pid_t> holders;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        if (!(fields >> number >> kind) || kind == "->" || kind != "FLOCK")
            continue;
        if (!(fields >> mode >> access >> pid >> file))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long node = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &node) != 3)
            continue;
        if (::makedev(major, minor) != device || node != inode)
            continue;
        const long holder = std::strtol(pid.c_str(), nullptr, 10);
        if (holder > 0)
            holders.push_back(static_cast<pid_t>(holder));
    }
    return holders;
}

}  // namespace kestrova::diagnosis
