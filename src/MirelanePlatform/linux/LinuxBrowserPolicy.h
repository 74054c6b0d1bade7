#pragma once

#include <filesystem>
#include <vector>

#include "MirelanePlatform/BrowserPolicy.h"

namespace mirelane {

// The browser's machine policy on Linux, where Chrome and Chromium read JSON
// files from their "policies/managed" folders: the same policies as the
// Mac's property list, written as one JSON object to
// /etc/opt/chrome/policies/managed/mirelane.json (Google Chrome) and
// /etc/chromium/policies/managed/mirelane.json (Debian's Chromium), under the
// root, mode 0644, each written atomically. The browsers re-read the folder
// themselves: nothing to reload. Clearing writes "{}".
//
// The interface speaks property lists, so the files are converted on the way
// in and out: the read answers a property list of the Chrome file's object,
// and fails when the two files disagree or one is missing (a browser left
// unmanaged counts as not installed, so the caller reinstalls both).
class LinuxBrowserPolicy final : public BrowserPolicy {
public:
    std::expected<void, std::string> writeManagedPreferences(std::string_view plist) override;
    std::expected<void, std::string> clearManagedPreferences() override;
    std::expected<std::string, std::string> readManagedPreferences() override;

    // The two policy files under the root, Chrome's first.
    static std::vector<std::filesystem::path> policyPaths();

private:
    std::expected<void, std::string> writeJSON(const std::string& text);
};

}  // namespace mirelane
