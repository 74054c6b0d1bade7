#pragma once

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/policy/PolicyText.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

// What kind of app a catalogue entry is. Parents' category rules carry
// lower-case words; they are compared with the raw value lower-cased
// ("socialmedia").
enum class AppCategory { gaming, socialMedia, messaging, browser, streaming, productivity, system, other };

// The raw value is the case name ("socialMedia"): wireText(category), and
// fromWireText<AppCategory>(text) for the exact, case-sensitive way back.
template <>
struct ClosedSet<AppCategory> {
    using E = AppCategory;
    static constexpr std::string_view typeName = "AppCategory";
    static constexpr std::array cases{
        std::pair{E::gaming, std::string_view("gaming")},
        std::pair{E::socialMedia, std::string_view("socialMedia")},
        std::pair{E::messaging, std::string_view("messaging")},
        std::pair{E::browser, std::string_view("browser")},
        std::pair{E::streaming, std::string_view("streaming")},
        std::pair{E::productivity, std::string_view("productivity")},
        std::pair{E::system, std::string_view("system")},
        std::pair{E::other, std::string_view("other")},
    };
};

// One known app: how a parent names it, how it is signed and which web
// domains belong to it. The built-in catalogue bridges a parent's app names
// and category words to Team IDs (exec blocking) and domains (web blocking).
struct AppSignature {
    std::string id;        // equal to bundleId in every built-in entry
    std::string appName;   // display name, what lookup() matches
    std::string bundleId;
    std::string teamId;    // ten characters; "apple" for the system's own apps, empty for a web service
    AppCategory category = AppCategory::other;
    std::vector<std::string> domains;  // lower case, each with its subdomains; empty for browsers

    AppSignature() = default;
    AppSignature(std::string id, std::string appName, std::string bundleId, std::string teamId,
                 AppCategory category, std::vector<std::string> domains);
    // An entry identified by its bundle identifier.
    AppSignature(std::string appName, std::string bundleId, std::string teamId, AppCategory category,
                 std::vector<std::string> domains);

    bool operator==(const AppSignature&) const = default;

    // The built-in catalogue, in the order lookup() walks it; built once.
    static const std::vector<AppSignature>& knownApps();

    // Team IDs never blocked, whatever the rules say: the system's own apps
    // and one vendor's browser and video app. Built once.
    static const StringSet& exemptTeamIds();

    // The first catalogue entry whose lower-cased name equals, contains or is
    // contained in the lower-cased name (not trimmed); nullptr when none does.
    // An empty name finds nothing. The entry lives as long as the process.
    static const AppSignature* lookup(std::string_view appName);
};

// JSON: "id", "appName", "bundleId", "teamId", "category", "domains", all required.
MIRELANE_DECLARE_CODABLE(AppSignature);

}  // namespace mirelane
