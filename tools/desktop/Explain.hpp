#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What the desktop app can tell a person about a helper run that failed (or is about to wait):
// from the helper's opt-in diagnosis line, which the app asks for, and from what it can see on the
// machine itself. Every explanation is one sentence that says what to do.
namespace kestrova::desktop {

// The helper's diagnosis line, KESTROVA_CAPTURE_DIAGNOSIS={...}, as read back.
struct HelperDiagnosis {
    std::string step;
    std::string error;
    struct Cause {
        std::string step;
        std::string error;
        std::string errnoText;  // "ENOSPC (No space left on device)", or empty
        std::string path;
        std::string detail;
    };
    std::optional<Cause> cause;
};

inline constexpr std::string_view diagnosisPrefix = "KESTROVA_CAPTURE_DIAGNOSIS=";

// None for any other line.
std::optional<HelperDiagnosis> parseDiagnosisLine(const std::string& line);

// The operation lock's file, and the processes that hold it now (from /proc/locks).
std::filesystem::path operationLockPath();
std::vector<pid_t> operationLockHolders();
// "process 4242 (/usr/bin/foo)".
std::string describeProcess(pid_t pid);

// Said before a run that will wait: the lock is held by someone else now. None when it is free.
std::optional<std::string> lockAdvice();

// What is wrong, as far as the app can tell, after a helper run of `operation` failed: one
// sentence per finding, the most telling first. Never empty: without a finding it says where
// the helper failed, or that it gave no reason.
std::vector<std::string> explainFailure(const std::string& operation,
                                        const std::optional<HelperDiagnosis>& diagnosis);

}  // namespace kestrova::desktop
