#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

// What the app does with a URL it is asked to open: only
// mirelane://wizard/continue and mirelane://wizard/profile-installed act
// (the Profiles settings pane, then three status refreshes 0.3 s apart).
// Scheme, host and path are taken from the text as received and compared
// exactly (case-sensitive).
struct OpenURLDecision {
    // App-log lines, in order; URLs and paths in them are percent-encoded
    // where they hold blanks, control or non-ASCII bytes.
    std::vector<std::string> logLines;
    bool openProfilesAndRefresh = false;
};

inline constexpr const char* kProfilesSettingsURL = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";

OpenURLDecision decideOpenURL(std::string_view url);

// The text with blanks, control characters, "%" and non-ASCII bytes
// percent-encoded.
std::string encodedForLog(std::string_view text);

}  // namespace mirelane
