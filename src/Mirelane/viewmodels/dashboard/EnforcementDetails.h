#pragma once

// What each protection layer enforces at this moment, as the label and value
// lines of its expanded row in the protections card: fixed facts about the
// layer and lists drawn from the parent's rules and the app's published
// state. The builders read only their arguments; `now` decides which rules
// have expired.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Mirelane/core/EventReader.h"
#include "MirelaneApple/policy/PolicyRule.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class EnforcementDetails {
public:
    EnforcementDetails() = delete;

    struct Line {
        std::string label;
        std::string value;
        bool operator==(const Line&) const = default;
    };
    using Lines = std::vector<Line>;

    // The fixed texts of the seven builders.
    struct Texts {
        static constexpr std::array<const char*, 4> alwaysBlockedCategories{"adult", "gambling", "gaming", "malware"};
        static constexpr std::array<const char*, 7> alwaysBlockedBrowsers{
            "Firefox", "Brave", "Microsoft Edge", "Opera", "Vivaldi", "Arc", "Tor Browser"};
        static constexpr const char* alwaysBlocked = "Always blocked:";
        static constexpr const char* alsoBlocked = "Also blocked:";
        static constexpr const char* customBlockRules = "Custom block rules:";
        static constexpr const char* allowExceptions = "Allow exceptions:";
        static constexpr const char* searchEngines = "Search engines:";
        static constexpr const char* searchEnginesValue = "Google (Strict), YouTube (Strict), Bing";
        static constexpr const char* enforcement = "Enforcement:";
        static constexpr const char* safeSearchEnforcement = "Managed Chrome prefs + DNS rewrite";
        static constexpr const char* parentAllowRules = "Parent allow rules:";
        static constexpr const char* resolver = "Resolver:";
        static constexpr const char* resolverValue = "Cloudflare for Families (1.1.1.3 / 1.0.0.3)";
        static constexpr const char* scope = "Scope:";
        static constexpr const char* scopeValue = "All Wi-Fi + Ethernet interfaces";
        static constexpr const char* status = "Status:";
        // The daemon's health: the family resolvers on every connection.
        static constexpr const char* on = "On";
        static constexpr const char* off = "Off";
        static constexpr const char* whatToDo = "What to do:";
        static constexpr const char* bundledList = "Bundled list:";
        static constexpr const char* allowedExceptions = "Allowed exceptions:";
        static constexpr const char* allowedBrowser = "Allowed browser:";
        static constexpr const char* allowedBrowserValue = "Chrome (managed)";
        static constexpr const char* blockedAtLaunch = "Blocked at launch:";
        static constexpr const char* blockedAtLaunchValue = "Firefox, Brave, Edge, Opera, Tor, Arc, Vivaldi, \u2026";
        static constexpr const char* chromePrefsLocked = "Chrome prefs locked:";
        static constexpr const char* chromePrefsLockedValue = "SafeSearch \u00b7 Incognito off \u00b7 DevTools off";
        static constexpr const char* chromePrefsNotActive = "Not active \u2014 see status above";
        static constexpr const char* parentOverrides = "Parent overrides:";
        static constexpr const char* endpointSecurity = "Endpoint Security:";
        static constexpr const char* endpointSecurityActive = "Active";
        static constexpr const char* endpointSecurityNeedsAccess = "Needs Full Disk Access";
        static constexpr const char* alwaysBlockedBrowsersLabel = "Always blocked browsers:";
        static constexpr const char* customAppBlocks = "Custom app blocks:";
        static constexpr const char* timeLimits = "Time limits:";
        static constexpr const char* protectedLabel = "Protected:";
        static constexpr const char* protectedValue = "Chrome managed prefs, daemon plist, sysex bundles";
        static constexpr const char* tamperEnforcement = "Endpoint Security AUTH_EXEC + path watcher";
        static constexpr const char* recentAttempts = "Recent attempts:";
        static constexpr const char* noneToday = "None today";
    };

    static Lines webFilter(const std::vector<PolicyRule>& rules, Date now);
    static Lines safeSearch(const std::vector<PolicyRule>& rules, Date now);
    static Lines familyDNS(bool isFamilyDNSHealthy);
    static Lines gameBlocking(const std::vector<PolicyRule>& rules, std::size_t gameSiteCount, Date now);
    static Lines browserLockdown(const std::vector<PolicyRule>& rules, bool isBrowserLockedDown, Date now);
    static Lines appLaunch(const std::vector<PolicyRule>& rules, bool isAppLaunchBlockingActive, Date now);
    static Lines tamper(std::int64_t tamperAttempts);

    // What a row's builder reads, gathered from the app's state.
    struct Inputs {
        std::vector<PolicyRule> rules;
        bool isBrowserLockedDown = false;
        bool isAppLaunchBlockingActive = false;
        bool isFamilyDNSHealthy = false;
        std::int64_t tamperAttempts = 0;
        std::size_t gameSiteCount = 0;
        Date now{};
    };
    // The builder of the layer's row.
    static Lines forCategory(EventReader::Category category, const Inputs& inputs);
};

}  // namespace mirelane
