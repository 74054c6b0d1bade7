#pragma once

// The words that only make sense on a Mac: a screen under the Linux platform
// shows none of them.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "Mirelane/viewmodels/PlatformWording.h"

namespace mirelane::testing {

// The Mac-only terms `text` holds; "Mac" counts only as a word of its own.
inline std::vector<std::string> macTermsIn(std::string_view text) {
    static constexpr std::string_view kTerms[] = {
        "System Settings", "Device Management", "Finder",   "launchctl",   "Installer", "Safari",
        "macOS",           "iPhone",            "FileVault", "Login Items", "Full Disk Access", "NEFilter",
        "Touch ID",        "menu bar",          "Open Settings", "in Settings", "Keychain",  "App Store",
        "Gatekeeper",      "Spotlight",         "Apple ID",
        // The Mac's own mechanisms and files, which Linux names otherwise
        // (the app guard and fanotify, the web filter and NFQUEUE, the units,
        // /etc/mirelane, the package).
        "Endpoint Security", "AUTH_EXEC", "plist", "sysex", "System Extension", "configuration profile",
        "Configuration profile", "DHCP", "network service", "Users & Groups", "Users && Groups",
        "Privacy & Security"};
    std::vector<std::string> found;
    for (std::string_view term : kTerms)
        if (text.find(term) != std::string_view::npos) found.emplace_back(term);
    const auto letter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (auto at = text.find("Mac"); at != std::string_view::npos; at = text.find("Mac", at + 1)) {
        const bool before = at > 0 && letter(text[at - 1]);
        const bool after = at + 3 < text.size() && letter(text[at + 3]);
        if (!before && !after) {
            found.emplace_back("Mac");
            break;
        }
    }
    return found;
}

// Sets the app's words to `kind`'s for a scope, then back to the simulated platform's.
class WordingFor {
public:
    explicit WordingFor(PlatformKind kind) { setWordingPlatform(kind); }
    ~WordingFor() { setWordingPlatform(PlatformKind::sim); }
    WordingFor(const WordingFor&) = delete;
    WordingFor& operator=(const WordingFor&) = delete;
};

}  // namespace mirelane::testing
