#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirelane {

// The browser's managed preferences: the policy file an administrator installs
// for every user of the computer.
class BrowserPolicy {
public:
    virtual ~BrowserPolicy() = default;
    // Writes the managed-preferences file (property-list bytes, mode 0644),
    // creating its folder when missing, and makes the system reload the
    // preferences. The error is a readable text.
    virtual std::expected<void, std::string> writeManagedPreferences(std::string_view plist) = 0;
    // Leaves the managed preferences empty (a binary property list of an
    // empty dictionary), creating the folder when missing, mode 0644, and
    // makes the system reload them.
    virtual std::expected<void, std::string> clearManagedPreferences() = 0;
    // The file's bytes; the error when it is missing or unreadable.
    virtual std::expected<std::string, std::string> readManagedPreferences() = 0;

    // /Library/Managed Preferences/com.google.Chrome.plist under the root.
    static std::filesystem::path managedPreferencesPath();
};

}  // namespace mirelane
