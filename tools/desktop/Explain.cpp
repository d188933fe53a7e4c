#include "tools/desktop/Explain.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/CaptureIdentity.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/codesign/Guest.hpp"
#include "platform/netext/Diagnosis.hpp"
#include "platform/netext/OperationLockPlace.hpp"
#include "platform/netext/PreferencesError.hpp"
#include "platform/netext/StateRoot.hpp"
#include "platform/sysext/ExtensionActivation.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

std::string textMember(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The errno's name, the first word of its text.
std::string errnoName(const HelperDiagnosis::Cause& cause) {
    return cause.errnoText.substr(0, cause.errnoText.find(' '));
}

// A path as a sentence can hold it: one longer than a line keeps its start and its end.
std::string shown(const std::string& path) {
    constexpr std::size_t longest = 120;
    if (path.size() <= longest)
        return path;
    return path.substr(0, 60) + "..." + path.substr(path.size() - 40) + " (" +
           std::to_string(path.size()) + " bytes)";
}

std::string mode(mode_t bits) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(bits & 07777));
    return text;
}

// Findings in order, each kind said once.
class Findings {
  public:
    void add(const std::string& kind, std::string sentence) {
        for (const auto& [seen, said] : findings_) {
            if (seen == kind)
                return;
        }
        findings_.emplace_back(kind, std::move(sentence));
    }
    std::vector<std::string> sentences() const {
        std::vector<std::string> result;
        for (const auto& finding : findings_)
            result.push_back(finding.second);
        return result;
    }
    bool empty() const { return findings_.empty(); }

  private:
    std::vector<std::pair<std::string, std::string>> findings_;
};

std::string installAdvice() {
    if (::geteuid() == 0)
        return "run `kestrova-desktop prepare` first";
    return "run `kestrova-desktop prepare` as root, which installs it for the group " +
           std::string(SystemExtension::captureGroup) +
           ", and make this user a member of that group";
}

std::optional<std::string> ownTeam() {
    UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!self)
        return std::nullopt;
    const auto valid = codesign::validSigningInformation(self.get());
    if (!valid)
        return std::nullopt;
    return valid->team;
}

void fromDiagnosis(const HelperDiagnosis& diagnosis, Findings& findings) {
    if (!diagnosis.cause) {
        findings.add("where", "the helper failed to " + diagnosis.step + ": " + diagnosis.error);
        return;
    }
    const auto& cause = *diagnosis.cause;
    const std::string number = errnoName(cause);
    const std::string at = cause.path.empty() ? "" : " " + shown(cause.path);

    if (cause.step == "launch the extension" && cause.error == "VPNError.connectionFailed" &&
        cause.detail.starts_with("no installed extension")) {
        findings.add("installed", "the capture extension is not installed for this user (" +
                                      cause.path + ": " + cause.errnoText +
                                      "): " + installAdvice());
        return;
    }
    if (cause.step.starts_with("check the code signature of process") ||
        cause.step.starts_with("find the")) {
        findings.add("caller", "the helper refused its caller" + at + " (" + cause.detail +
                                   "): it accepts only the desktop app and, for a start, the "
                                   "engine the desktop app runs, signed by its own team");
        return;
    }
    if (cause.step == "check the helper's own code signature") {
        findings.add("caller", "the helper" + at +
                                   " is not validly signed: use the helper of "
                                   "the same build as this program");
        return;
    }
    if (cause.step == "take the operation lock") {
        findings.add("lock", "another helper run holds the operation lock" + at +
                                 (cause.detail.empty() ? "" : " (" + cause.detail + ")") +
                                 " for longer than the 20 s a run waits: wait until it ends, or "
                                 "end that process");
        return;
    }
    if (cause.step == "open the operation lock") {
        findings.add("lock", "the operation lock" + at + " is not private (" +
                                 (cause.detail.empty() ? cause.errnoText : cause.detail) +
                                 "): remove it, and the next run makes it again");
        return;
    }
    if (cause.step == "take the preferences' lock") {
        findings.add("lock", "the preferences' lock" + at + " is held" +
                                 (cause.detail.empty() ? "" : " (" + cause.detail + ")") +
                                 " and not let go: end that process");
        return;
    }
    if (number == "ENOSPC" || number == "EDQUOT") {
        findings.add("disk", "the disk that holds" + at + " is full (" + cause.errnoText +
                                 "): free some space");
        return;
    }
    if (number == "EROFS") {
        findings.add("disk", at.substr(at.empty() ? 0 : 1) + " is on a read-only file system (" +
                                 cause.errnoText + "): the state root must be writable");
        return;
    }
    if (number == "ENAMETOOLONG") {
        findings.add("root", "the path" + at + " is too long (" + cause.errnoText +
                                 "): set XDG_STATE_HOME to a shorter folder");
        return;
    }
    if (number == "EACCES" || number == "EPERM") {
        findings.add("disk", at.substr(at.empty() ? 0 : 1) + " cannot be written or read (" +
                                 cause.errnoText + ")");
        return;
    }
    if (cause.detail.starts_with("not private")) {
        findings.add("root", "the folder" + at + " is not private (" +
                                 cause.detail.substr(std::string_view("not private: ").size()) +
                                 "): it must be a folder of user " + std::to_string(::geteuid()) +
                                 " with mode 0700 (chmod 700" + at + ")");
        return;
    }
    if (cause.step == "the extension's start") {
        findings.add("extension", "the extension's start failed with " + cause.error +
                                      (cause.detail.empty() ? "" : " (" + cause.detail + ")") +
                                      ": it could not reach the engine or install its capture");
        return;
    }
    if (cause.step.starts_with("wait for the connection to be connected")) {
        findings.add("extension", "the extension did not connect within 15 s (" + cause.detail +
                                      "): is the engine answering?");
        return;
    }
    if (cause.step == "check the engine's socket") {
        findings.add("caller", "the engine's socket" + at + " was refused (" +
                                   (cause.detail.empty() ? cause.errnoText : cause.detail) + ")");
        return;
    }
    if (cause.step == "check the start input") {
        findings.add("caller",
                     "the helper refused the engine's start input (" + cause.detail + ")");
        return;
    }
    findings.add("where", "the helper failed to " + diagnosis.step + ": " + diagnosis.error + "; " +
                              cause.step + ": " + cause.error +
                              (cause.errnoText.empty() ? "" : ", " + cause.errnoText) + at +
                              (cause.detail.empty() ? "" : " (" + cause.detail + ")"));
}

void fromTheMachine(const std::string& operation, Findings& findings) {
    const auto team = ownTeam();
    if (!team) {
        std::error_code unknown;
        const auto self = fs::read_symlink("/proc/self/exe", unknown);
        findings.add("own signature",
                     "this desktop app (" + self.string() +
                         ") is not validly signed: the helper accepts only the desktop "
                         "app that its own team signed");
    }
    if ((operation == "start" || operation == "prepare") && team &&
        !SystemExtension::isApprovedInstallation(CaptureIdentity::provider, *team)) {
        findings.add("installed",
                     "the capture extension is not installed for this user: " + installAdvice());
    }
    try {
        const fs::path root = netext::stateRootPath();
        if (root.native().size() >= PATH_MAX) {
            findings.add("root", "the state root's path " + shown(root.string()) +
                                     " is too long: set XDG_STATE_HOME to a shorter folder");
        }
        struct stat st {};
        if (::lstat(root.c_str(), &st) == 0 &&
            (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700)) {
            findings.add("root",
                         "the state root " + root.string() + " is not private (" +
                             (S_ISLNK(st.st_mode)   ? std::string("a symbolic link")
                              : S_ISDIR(st.st_mode) ? "a folder, mode " + mode(st.st_mode) +
                                                          ", owner " + std::to_string(st.st_uid)
                                                    : std::string("not a folder")) +
                             "): it must be a folder of yours with mode 0700");
        }
    } catch (const PreferencesError&) {
        findings.add("root",
                     "there is no state root: neither XDG_STATE_HOME nor HOME is an absolute path");
    }
    if (auto advice = lockAdvice())
        findings.add("lock", *advice);
}

}  // namespace

std::optional<HelperDiagnosis> parseDiagnosisLine(const std::string& line) {
    if (!line.starts_with(diagnosisPrefix))
        return std::nullopt;
    const auto object = nlohmann::json::parse(line.substr(diagnosisPrefix.size()), nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    HelperDiagnosis diagnosis{textMember(object, "step"), textMember(object, "error"), {}};
    if (const auto cause = object.find("cause"); cause != object.end() && cause->is_object()) {
        diagnosis.cause = HelperDiagnosis::Cause{
            textMember(*cause, "step"), textMember(*cause, "error"), textMember(*cause, "errno"),
            textMember(*cause, "path"), textMember(*cause, "detail")};
    }
    return diagnosis;
}

fs::path operationLockPath() {
    return operationLockFile(operationLockBase(::getuid()), ::getuid());
}

std::vector<pid_t> operationLockHolders() {
    struct stat st {};
    if (::stat(operationLockPath().c_str(), &st) != 0)
        return {};
    return diagnosis::flockHolders(st.st_dev, st.st_ino);
}

std::string describeProcess(pid_t pid) {
    std::error_code unknown;
    const auto executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", unknown);
    return "process " + std::to_string(pid) +
           (unknown ? std::string() : " (" + executable.string() + ")");
}

std::optional<std::string> lockAdvice() {
    const auto holders = operationLockHolders();
    if (holders.empty())
        return std::nullopt;
    std::string who;
    for (const pid_t holder : holders)
        who += (who.empty() ? "" : ", ") + describeProcess(holder);
    return "the operation lock " + operationLockPath().string() + " is held by " + who +
           ": the helper waits up to 20 s for it";
}

std::vector<std::string> explainFailure(const std::string& operation,
                                        const std::optional<HelperDiagnosis>& diagnosis) {
    Findings findings;
    if (diagnosis)
        fromDiagnosis(*diagnosis, findings);
    fromTheMachine(operation, findings);
    if (findings.empty()) {
        findings.add("where", "the helper gave no reason; run it with " +
                                  std::string(diagnosis::switchVariable) +
                                  "=1 in its environment to see the step that failed");
    }
    return findings.sentences();
}

}  // namespace kestrova::desktop
