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

// The name of the app a signing identity names: a browser above, or an app
// of the catalogue (AppSignature::knownApps) whose bundle identifier and
// Team ID it carries. Both parts must match: a signing identifier means
// nothing without the Team ID that vouches for it. A platform binary counts
// as signed by "apple". None for any other identity, and for none.
std::optional<std::string> appNameOfSigner(const std::optional<std::string>& teamId,
                                           const std::optional<std::string>& signingId, bool platformBinary);

}  // namespace mirelane
