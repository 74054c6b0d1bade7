#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace mirelane {

// The browsers, by the code-signing identity that names them: their vendor's
// Team ID and the signing identifier of their main program ("apple" stands
// for the system's own signature, which carries no Team ID). The helper
// programs a browser signs under its identifier ("com.google.Chrome.helper")
// count as that browser. The names are those the browser tests of the policy
// (`browserAppNames`) are written against.
struct AppSigner {
    std::string_view signingId;
    std::string_view teamId;
    std::string_view appName;
};
inline constexpr std::array<AppSigner, 11> browserSigners{{
    {"com.apple.Safari", "apple", "Safari"},
    {"com.apple.WebKit.Networking", "apple", "com.apple.WebKit.Networking"},
    {"com.google.Chrome", "EQHXZ8M8AV", "Google Chrome"},
    {"com.google.Chrome.canary", "EQHXZ8M8AV", "Google Chrome Canary"},
    {"org.mozilla.firefox", "43AQ936H96", "Firefox"},
    {"com.brave.Browser", "KL8N8XSYF4", "Brave Browser"},
    {"com.microsoft.edgemac", "UBF8T346G9", "Microsoft Edge"},
    {"com.operasoftware.Opera", "A2P9LX4JPN", "Opera"},
    {"com.vivaldi.Vivaldi", "4XF3XNRN6Y", "Vivaldi"},
    {"company.thebrowser.Browser", "S6N382Y83G", "Arc"},
    {"org.torproject.torbrowser", "MADPSAYN6T", "Tor Browser"},
}};

// The browser a signing identifier names exactly; none for another.
constexpr const AppSigner* browserSignerOf(std::string_view signingId) {
    for (const auto& browser : browserSigners)
        if (browser.signingId == signingId) return &browser;
    return nullptr;
}

// The browsers as Debian's packages install them (the vendors' own packages
// for those Debian does not carry): the package, the folder that holds its
// programs, its main program, and the browser above whose identity they
// carry. The installed system's signer table lists every program in those
// folders under that identity, and the package keeps it current through a
// trigger on the folders: so the exec guard knows Firefox by its content
// wherever it is copied, and lets by only the browsers allowed. Chromium
// counts as Chrome, as it does for the open tabs and the managed policies.
struct BrowserInstall {
    std::string_view package;
    std::string_view folder;  // ends in "/"
    std::string_view executable;
    std::string_view signingId;
};
inline constexpr std::array<BrowserInstall, 8> linuxBrowserInstalls{{
    {"chromium", "/usr/lib/chromium/", "/usr/lib/chromium/chromium", "com.google.Chrome"},
    {"google-chrome-stable", "/opt/google/chrome/", "/opt/google/chrome/chrome", "com.google.Chrome"},
    {"firefox-esr", "/usr/lib/firefox-esr/", "/usr/lib/firefox-esr/firefox-esr", "org.mozilla.firefox"},
    {"firefox", "/usr/lib/firefox/", "/usr/lib/firefox/firefox", "org.mozilla.firefox"},
    {"brave-browser", "/opt/brave.com/brave/", "/opt/brave.com/brave/brave", "com.brave.Browser"},
    {"microsoft-edge-stable", "/opt/microsoft/msedge/", "/opt/microsoft/msedge/msedge", "com.microsoft.edgemac"},
    {"opera-stable", "/usr/lib/x86_64-linux-gnu/opera/", "/usr/lib/x86_64-linux-gnu/opera/opera",
     "com.operasoftware.Opera"},
    {"vivaldi-stable", "/opt/vivaldi/", "/opt/vivaldi/vivaldi-bin", "com.vivaldi.Vivaldi"},
}};
// Every install names a browser of the table above, from its own folder.
// (Compared by name, not through browserSignerOf's pointer: a sanitizer
// build cannot compare addresses in a constant expression.)
static_assert([] {
    for (const auto& install : linuxBrowserInstalls) {
        bool named = false;
        for (const auto& browser : browserSigners) named = named || browser.signingId == install.signingId;
        if (!named || !install.folder.ends_with('/') || !install.executable.starts_with(install.folder)) return false;
    }
    return true;
}());

// The name of the app a signing identity names: a browser above, or an app
// of the catalogue (AppSignature::knownApps) whose bundle identifier and
// Team ID it carries. Both parts must match: a signing identifier means
// nothing without the Team ID that vouches for it. A platform binary counts
// as signed by "apple". None for any other identity, and for none.
std::optional<std::string> appNameOfSigner(const std::optional<std::string>& teamId,
                                           const std::optional<std::string>& signingId, bool platformBinary);

}  // namespace mirelane
