#pragma once

#include <optional>
#include <string_view>

namespace kestrova {

enum class StartupPhase {
    helperAuthorized,
    helperLocked,
    helperInput,
    preferencesLoading,
    preferencesLoaded,
    preferencesSaving,
    preferencesSaved,
    preferencesReloaded,
    nativeConnecting,
    nativeConnected,
};

std::optional<StartupPhase> startupPhase(std::string_view text);
std::string_view text(StartupPhase phase);

// Writes "KESTROVA_CAPTURE_PHASE=<text>\n" to standard error in one write.
// A closed or broken standard error is ignored: it neither stops the process
// nor reaches the caller.
void emit(StartupPhase phase);

}  // namespace kestrova
