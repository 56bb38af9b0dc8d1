/*
 * Checks input monitoring and accessibility permission once, logs each outcome with a
 * "permissions: " prefix, and asks for whatever is missing without waiting for the user's answer.
 */
#include "app/Accessibility/PermissionPrompts.h"

#include <string>

#include "app/AppLog.h"
#include "platform/desktop/Desktop.h"

namespace morvane::PermissionPrompts {

void requestSidecarPermissions() {
    const auto desktop = platform::desktop::desktop();
    if (desktop->permissions().preflightListenEventAccess()) {
        log("input-monitoring: already granted");
    } else {
        log("input-monitoring: not granted — requesting (a system prompt may appear)");
        desktop->permissions().requestListenEventAccess();
    }
    // Accessibility is asked in a single call, and its answer alone chooses the log wording.
    const bool trusted = desktop->accessibility().isProcessTrusted(true);
    log(std::string("accessibility: ") + (trusted ? "already granted" : "not granted — prompt requested"));
}

void log(std::string_view message) { logLine(std::string("permissions: ") + std::string(message)); }

}  // namespace morvane::PermissionPrompts
