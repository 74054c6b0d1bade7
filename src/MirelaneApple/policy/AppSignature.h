#pragma once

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

// The raw value: the case name ("socialMedia").
std::string_view appCategoryRawValue(AppCategory category);
// Exact, case-sensitive match with the eight raw values; anything else gives no value.
std::optional<AppCategory> appCategoryFromRawValue(std::string_view text);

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

}  // namespace mirelane
