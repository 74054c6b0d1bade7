// What each protection layer's expanded row lists: the seven builders with
// no rules, with rules of every kind (disabled, expired, duplicated, of the
// kinds never listed), the singular and plural counts, and the row's choice
// of builder and inputs.

#include <gtest/gtest.h>

#include "Mirelane/viewmodels/dashboard/EnforcementDetails.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "support/MacTerms.h"
#include "MirelaneApple/policy/DomainBlocklist.h"

namespace mirelane {
namespace {

using Lines = EnforcementDetails::Lines;
using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;

const Date kNow = Date{} + std::chrono::hours(24 * 20000);

PolicyRule rule(Type type, std::string target, Action action, bool enabled = true,
                std::optional<Date> expiresAt = std::nullopt, std::optional<std::int64_t> dailyMinutes = std::nullopt) {
    PolicyRule r;
    r.id = target;
    r.type = type;
    r.target = std::move(target);
    r.action = action;
    r.enabled = enabled;
    r.expiresAt = expiresAt;
    if (dailyMinutes) r.timeLimit = PolicyRule::TimeLimit{*dailyMinutes, 0};
    return r;
}

const Date kPast = kNow - std::chrono::seconds(1);
const Date kFuture = kNow + std::chrono::hours(1);

TEST(EnforcementDetails, WithoutRulesEachLayerShowsItsFixedLines) {
    EXPECT_EQ(EnforcementDetails::webFilter({}, kNow),
              (Lines{{"Always blocked:", "adult, gambling, gaming, malware"}}));
    EXPECT_EQ(EnforcementDetails::safeSearch({}, kNow),
              (Lines{{"Search engines:", "Google (Strict), YouTube (Strict), Bing"},
                     {"Enforcement:", "Managed Chrome prefs + DNS rewrite"}}));
    EXPECT_EQ(EnforcementDetails::gameBlocking({}, 66, kNow), (Lines{{"Bundled list:", "66 game sites"}}));
    EXPECT_EQ(EnforcementDetails::browserLockdown({}, true, kNow),
              (Lines{{"Allowed browser:", "Chrome (managed)"},
                     {"Blocked at launch:", "Firefox, Brave, Edge, Opera, Tor, Arc, Vivaldi, \u2026"},
                     {"Chrome prefs locked:", "SafeSearch \u00b7 Incognito off \u00b7 DevTools off"}}));
    EXPECT_EQ(EnforcementDetails::browserLockdown({}, false, kNow)[2],
              (EnforcementDetails::Line{"Chrome prefs locked:", "Not active \u2014 see status above"}));
    EXPECT_EQ(EnforcementDetails::appLaunch({}, true, kNow),
              (Lines{{"Endpoint Security:", "Active"},
                     {"Always blocked browsers:",
                      "Firefox, Brave, Microsoft Edge, Opera, Vivaldi, Arc, Tor Browser"}}));
    EXPECT_EQ(EnforcementDetails::appLaunch({}, false, kNow)[0],
              (EnforcementDetails::Line{"Endpoint Security:", "Needs Full Disk Access"}));
    EXPECT_EQ(EnforcementDetails::familyDNS(true),
              (Lines{{"Resolver:", "Cloudflare for Families (1.1.1.3 / 1.0.0.3)"},
                     {"Scope:", "All Wi-Fi + Ethernet interfaces"},
                     {"Status:", "On"}}));
    // Off as the daemon finds it, never "not reachable": on Debian, what to
    // install when nothing could set it.
    {
        const mirelane::testing::WordingFor onLinux(PlatformKind::linuxBackends);
        const auto off = EnforcementDetails::familyDNS(false);
        ASSERT_EQ(off.size(), 4u);
        EXPECT_EQ(off[2], (EnforcementDetails::Line{"Status:", "Off"}));
        EXPECT_EQ(off[3].label, "What to do:");
        EXPECT_NE(off[3].value.find("sudo apt install network-manager"), std::string::npos) << off[3].value;
    }
}

TEST(EnforcementDetails, TamperAttemptsInSingularAndPlural) {
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "None today"}, {-3, "None today"}, {1, "1 tamper attempt blocked today"},
        {2, "2 tamper attempts blocked today"}};
    for (const auto& [count, text] : cases) {
        EXPECT_EQ(EnforcementDetails::tamper(count),
                  (Lines{{"Protected:", "Chrome managed prefs, daemon plist, sysex bundles"},
                         {"Enforcement:", "Endpoint Security AUTH_EXEC + path watcher"},
                         {"Recent attempts:", text}}))
            << count;
    }
}

TEST(EnforcementDetails, RulesAreListedByKindEnabledOnlyAndExpiredAllowsLeftOut) {
    const std::vector<PolicyRule> rules{
        rule(Type::category, "Gaming", Action::block),
        rule(Type::category, "Social", Action::block),
        rule(Type::category, "ADULT", Action::block),
        rule(Type::category, "Streaming", Action::block, false),
        rule(Type::domain, "blocked.test", Action::block),
        rule(Type::domain, "old-block.test", Action::block, true, kPast),
        rule(Type::domain, "blocked.test", Action::block),
        rule(Type::domain, "off.test", Action::block, false),
        rule(Type::domain, "school.test", Action::allow, true, kFuture),
        rule(Type::domain, "expired-allow.test", Action::allow, true, kPast),
        rule(Type::domain, "disabled-allow.test", Action::allow, false),
        rule(Type::domain, "Wiki.test", Action::allow),
        rule(Type::app, "Safari", Action::allow),
        rule(Type::app, "Old Browser", Action::allow, true, kNow),  // expired at its instant
        rule(Type::app, "Steam", Action::block),
        rule(Type::app, "Old Game", Action::block, true, kPast),
        rule(Type::app, "Minecraft", Action::timeLimit, true, std::nullopt, 45),
        rule(Type::app, "Puzzles", Action::timeLimit),
        rule(Type::app, "Expired Limit", Action::timeLimit, true, kPast, 10),
        rule(Type::app, "Roblox", Action::timeLimit, false, std::nullopt, 30),
        // Never listed.
        rule(Type::device, "usb", Action::block),
        rule(Type::device, "camera", Action::allow),
        rule(Type::app, "Discord", Action::autoCloseRecreational),
        rule(Type::domain, "auto.test", Action::autoCloseRecreational),
    };
    EXPECT_EQ(EnforcementDetails::webFilter(rules, kNow),
              (Lines{{"Always blocked:", "adult, gambling, gaming, malware"},
                     {"Also blocked:", "social"},
                     {"Custom block rules:", "blocked.test, old-block.test, blocked.test"},
                     {"Allow exceptions:", "school.test, Wiki.test"}}));
    EXPECT_EQ(EnforcementDetails::safeSearch(rules, kNow).back(),
              (EnforcementDetails::Line{"Parent allow rules:", "2 domains may bypass filtering"}));
    EXPECT_EQ(EnforcementDetails::gameBlocking(rules, 66, kNow),
              (Lines{{"Bundled list:", "66 game sites"}, {"Allowed exceptions:", "school.test, Wiki.test"}}));
    EXPECT_EQ(EnforcementDetails::browserLockdown(rules, true, kNow).back(),
              (EnforcementDetails::Line{"Parent overrides:", "Safari"}));
    EXPECT_EQ(EnforcementDetails::appLaunch(rules, true, kNow),
              (Lines{{"Endpoint Security:", "Active"},
                     {"Always blocked browsers:", "Firefox, Brave, Microsoft Edge, Opera, Vivaldi, Arc, Tor Browser"},
                     {"Custom app blocks:", "Steam, Old Game"},
                     {"Time limits:", "Minecraft: 45m/day, Puzzles: 0m/day, Expired Limit: 10m/day"}}));
}

TEST(EnforcementDetails, OneAllowIsSingularAndOnlyDeviceOrAutoCloseRulesListNothing) {
    EXPECT_EQ(EnforcementDetails::safeSearch({rule(Type::domain, "a.test", Action::allow)}, kNow).back().value,
              "1 domain may bypass filtering");
    const std::vector<PolicyRule> never{rule(Type::device, "usb", Action::block),
                                        rule(Type::device, "x.test", Action::allow),
                                        rule(Type::category, "social", Action::autoCloseRecreational),
                                        rule(Type::app, "Discord", Action::autoCloseRecreational)};
    EXPECT_EQ(EnforcementDetails::webFilter(never, kNow).size(), 1u);
    EXPECT_EQ(EnforcementDetails::safeSearch(never, kNow).size(), 2u);
    EXPECT_EQ(EnforcementDetails::gameBlocking(never, 66, kNow).size(), 1u);
    EXPECT_EQ(EnforcementDetails::browserLockdown(never, true, kNow).size(), 3u);
    EXPECT_EQ(EnforcementDetails::appLaunch(never, true, kNow).size(), 2u);
    // Only always-blocked categories: no "Also blocked:" line.
    EXPECT_EQ(EnforcementDetails::webFilter({rule(Type::category, "gAmInG", Action::block),
                                             rule(Type::category, "malware", Action::block)},
                                            kNow)
                  .size(),
              1u);
}

TEST(EnforcementDetails, EachRowUsesItsLayersBuilderWithTheBuiltInGameListCount) {
    // 68 source entries, two of them twice.
    EXPECT_EQ(DomainBlocklist::gamingDomains().size(), 66u);
    EnforcementDetails::Inputs in;
    in.rules = {rule(Type::domain, "blocked.test", Action::block), rule(Type::app, "Safari", Action::allow)};
    in.isBrowserLockedDown = false;
    in.isAppLaunchBlockingActive = true;
    in.isFamilyDNSHealthy = false;
    in.tamperAttempts = 1;
    in.gameSiteCount = DomainBlocklist::gamingDomains().size();
    in.now = kNow;
    using C = EventReader::Category;
    EXPECT_EQ(EnforcementDetails::forCategory(C::contentFilter, in), EnforcementDetails::webFilter(in.rules, kNow));
    EXPECT_EQ(EnforcementDetails::forCategory(C::safeSearch, in), EnforcementDetails::safeSearch(in.rules, kNow));
    EXPECT_EQ(EnforcementDetails::forCategory(C::gameBlocking, in)[0].value, "66 game sites");
    EXPECT_EQ(EnforcementDetails::forCategory(C::browserLockdown, in),
              EnforcementDetails::browserLockdown(in.rules, false, kNow));
    EXPECT_EQ(EnforcementDetails::forCategory(C::familyDNS, in), EnforcementDetails::familyDNS(false));
    EXPECT_EQ(EnforcementDetails::forCategory(C::appLaunchBlocking, in),
              EnforcementDetails::appLaunch(in.rules, true, kNow));
    EXPECT_EQ(EnforcementDetails::forCategory(C::tamper, in), EnforcementDetails::tamper(1));
}

}  // namespace
}  // namespace mirelane
