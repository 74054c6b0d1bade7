#pragma once

// The common reply of the daemon's action routes (/setup, /rules/toggle,
// /rules/remove, /disarm, /debug-disarm, /export-key, /api/event-alert).

#include <optional>
#include <string>
#include <string_view>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

struct SetupResponse {
    bool success = false;
    std::optional<std::string> error;
    // Only in the reply to uninstall: "removed", "skipped:not in /Applications"
    // or "failed:" followed by the reason.
    std::optional<std::string> bundleRemovalNote;
    // True in the successful reply to a conversion that created the parent's
    // administrator account.
    std::optional<bool> requiresParentLogin;

    // installProtections names each protection that failed by the prefix of
    // its part of `error` (parts joined by "; "): the browser settings by
    // this one, Family DNS by "DNS set failed: ".
    static constexpr std::string_view kBrowserSettingsFailed = "Browser settings write failed: ";
};

MIRELANE_DECLARE_CODABLE(SetupResponse);

}  // namespace mirelane
