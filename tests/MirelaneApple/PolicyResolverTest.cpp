#include "MirelaneApple/policy/PolicyResolver.h"

#include "MirelaneApple/coding/WireJSON.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "MirelaneApple/policy/AppSignature.h"
#include "MirelaneApple/policy/DomainBlocklist.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "support/FakeClock.h"

namespace mirelane {
namespace {

using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;
using namespace std::chrono_literals;

const StringSet kAlwaysBlocked = {"gaming", "adult", "gambling", "malware"};
const StringSet kNeverAllowed = {"adult", "gambling", "malware"};

struct RuleOptions {
    std::optional<std::chrono::seconds> expiresIn;  // relative to the fake clock's now
    bool scheduled = false;
    std::optional<std::vector<std::string>> except;
    bool enabled = true;
    std::chrono::seconds createdAgo = 1h;
};

PolicyRule rule(Type type, std::string target, Action action, RuleOptions o = {}) {
    const testing::FakeClock clock;
    PolicyRule r;
    r.id = "R-" + target;
    r.type = type;
    r.target = std::move(target);
    r.action = action;
    if (o.scheduled) r.schedule = PolicyRule::RuleSchedule{{1, 2, 3, 4, 5, 6, 7}, "00:00", "24:00"};
    r.createdAt = clock.now() - o.createdAgo;
    if (o.expiresIn) r.expiresAt = clock.now() + *o.expiresIn;
    r.except = std::move(o.except);
    r.enabled = o.enabled;
    return r;
}

const AppSignature& app(std::string_view name) {
    const AppSignature* a = AppSignature::lookup(name);
    EXPECT_NE(a, nullptr) << name;
    return *a;
}

// Set helpers over catalogue names, so expectations read as what they mean.
StringSet teamIdsOf(std::initializer_list<std::string_view> names) {
    StringSet s;
    for (auto n : names) s.insert(app(n).teamId);
    return s;
}
StringSet domainsOf(std::initializer_list<std::string_view> names) {
    StringSet s;
    for (auto n : names) s.insert(app(n).domains.begin(), app(n).domains.end());
    return s;
}
StringSet operator+(StringSet a, const StringSet& b) {
    a.insert(b.begin(), b.end());
    return a;
}
StringSet operator-(StringSet a, const StringSet& b) {
    for (const auto& x : b) a.erase(x);
    return a;
}
std::vector<std::string> list(const StringSet& s) { return {s.begin(), s.end()}; }

const StringSet kGamingApps = {"Roblox", "Steam", "Epic Games Launcher", "Minecraft"};
StringSet gamingTeamIds() { return teamIdsOf({"Roblox", "Steam", "Epic Games Launcher", "Minecraft"}); }
StringSet gamingDomains() { return domainsOf({"Roblox", "Steam", "Epic Games Launcher", "Minecraft"}); }
const StringSet kBaseCategories = {"adult", "gambling", "gaming", "malware"};

struct Inputs {
    std::vector<PolicyRule> rules;
    StringSet exhausted;
    StringSet gamingList;
    StringSet exempt = AppSignature::exemptTeamIds();
    std::string ownTeamId = build::kTeamID;
};

ResolvedPolicy resolveAt(const Inputs& in) {
    const testing::FakeClock clock;
    return PolicyResolver::resolve(in.rules, in.gamingList, in.exhausted, kAlwaysBlocked, kNeverAllowed, in.exempt,
                                   in.ownTeamId, clock);
}

ResolvedPolicy expected(const StringSet& domains, const StringSet& teamIds, const StringSet& categories,
                        const StringSet& allowed) {
    return {list(domains), list(teamIds), list(categories), list(allowed)};
}

TEST(PolicyResolver, ResolvesRuleListsIntoEnforcementSets) {
    const ResolvedPolicy base = expected(gamingDomains(), gamingTeamIds(), kBaseCategories, {});
    const auto gamingAllow = [](RuleOptions o = {}) { return rule(Type::category, "Gaming", Action::allow, o); };
    struct Case {
        std::string name;
        Inputs in;
        ResolvedPolicy out;
    };
    const std::vector<Case> cases = {
        {"empty rule list blocks gaming and the never-allowed categories", {}, base},
        {"gaming allow frees the gaming apps", {{gamingAllow()}},
         expected({}, {}, {"adult", "gambling", "malware"}, {})},
        {"an allow of a never-allowed category changes nothing",
         {{rule(Type::category, "adult", Action::allow)}}, base},
        {"an expired gaming allow counts as absent", {{gamingAllow({.expiresIn = -1s})}}, base},
        {"a gaming allow expiring right now has expired", {{gamingAllow({.expiresIn = 0s})}}, base},
        {"a gaming allow with a minute left still frees",
         {{gamingAllow({.expiresIn = 60s})}}, expected({}, {}, {"adult", "gambling", "malware"}, {})},
        {"exceptions keep an app and a named domain blocked",
         {{gamingAllow({.except = std::vector<std::string>{"roblox", "Evil.Example"}})}},
         expected(domainsOf({"Roblox"}) + StringSet{"evil.example"}, teamIdsOf({"Roblox"}),
                  {"adult", "gambling", "malware"}, {})},
        {"a category block for socialmedia blocks its apps",
         {{rule(Type::category, "SocialMedia", Action::block)}},
         expected(gamingDomains() + domainsOf({"TikTok", "Instagram", "Snapchat"}),
                  gamingTeamIds() + teamIdsOf({"TikTok", "Instagram", "Snapchat"}),
                  kBaseCategories + StringSet{"socialmedia"}, {})},
        {"a scheduled category block takes no part",
         {{rule(Type::category, "socialmedia", Action::block, {.scheduled = true})}}, base},
        {"an expired category block still blocks",
         {{rule(Type::category, "socialmedia", Action::block, {.expiresIn = -1h})}},
         expected(gamingDomains() + domainsOf({"TikTok", "Instagram", "Snapchat"}),
                  gamingTeamIds() + teamIdsOf({"TikTok", "Instagram", "Snapchat"}),
                  kBaseCategories + StringSet{"socialmedia"}, {})},
        {"browsers are exempt by Team ID and have no domains",
         {{rule(Type::category, "browser", Action::block)}},
         expected(gamingDomains(), gamingTeamIds(), kBaseCategories + StringSet{"browser"}, {})},
        {"a web service's empty Team ID never comes out",
         {{rule(Type::category, "messaging", Action::block)}},
         expected(gamingDomains() + domainsOf({"Discord", "Telegram", "WhatsApp", "Slack", "Gmail Chat", "Signal"}),
                  gamingTeamIds() + teamIdsOf({"Discord", "Telegram", "WhatsApp", "Slack", "Signal"}),
                  kBaseCategories + StringSet{"messaging"}, {})},
        {"an app block the catalogue does not know adds nothing",
         {{rule(Type::app, "Fortnite", Action::block)}}, base},
        {"an app block adds the app's Team ID and domains",
         {{rule(Type::app, "discord", Action::block, {.expiresIn = -1h})}},
         expected(gamingDomains() + domainsOf({"Discord"}), gamingTeamIds() + teamIdsOf({"Discord"}),
                  kBaseCategories, {})},
        {"an app allow lifts a category block and lets its domains through",
         {{rule(Type::app, "Minecraft", Action::allow)}},
         expected(gamingDomains() - domainsOf({"Minecraft"}), gamingTeamIds() - teamIdsOf({"Minecraft"}),
                  kBaseCategories, domainsOf({"Minecraft"}))},
        {"an expired app allow lifts nothing", {{rule(Type::app, "Minecraft", Action::allow, {.expiresIn = -1s})}},
         base},
        {"a time-limited app with time left is not blocked by Team ID",
         {{rule(Type::app, "Roblox", Action::timeLimit)}},
         expected(gamingDomains() - domainsOf({"Roblox"}), gamingTeamIds() - teamIdsOf({"Roblox"}), kBaseCategories,
                  domainsOf({"Roblox"}))},
        {"a time-limited app whose time is used up is blocked again by its category",
         {{rule(Type::app, "Roblox", Action::timeLimit)}, teamIdsOf({"Roblox"})},
         expected(gamingDomains() - domainsOf({"Roblox"}), gamingTeamIds(), kBaseCategories,
                  domainsOf({"Roblox"}))},
        {"a domain block blocks even after its expiry",
         {{rule(Type::domain, "Example.COM", Action::block, {.expiresIn = -1h})}},
         expected(gamingDomains() + StringSet{"example.com"}, gamingTeamIds(), kBaseCategories, {})},
        {"a domain allow moves a blocked domain to the allowed list",
         {{rule(Type::domain, "roblox.com", Action::allow), rule(Type::domain, "example.com", Action::block),
           rule(Type::domain, "EXAMPLE.com", Action::allow, {.expiresIn = 1h})}},
         expected(gamingDomains() - StringSet{"roblox.com"}, gamingTeamIds(), kBaseCategories,
                  {"roblox.com", "example.com"})},
        {"an expired domain allow no longer lets its domain through",
         {{rule(Type::domain, "roblox.com", Action::allow, {.expiresIn = -1s})}}, base},
        {"an exception keeps a domain blocked over an allow",
         {{gamingAllow({.except = std::vector<std::string>{"site.example"}}),
           rule(Type::domain, "site.example", Action::allow)}},
         expected({"site.example"}, {}, {"adult", "gambling", "malware"}, {})},
        {"a timed allow made after the window suspends the exception while it lasts",
         {{gamingAllow({.except = std::vector<std::string>{"site.example", "Roblox"}}),
           rule(Type::domain, "site.example", Action::allow, {.expiresIn = 30min, .createdAgo = 1min}),
           rule(Type::app, "Roblox", Action::block), rule(Type::app, "roblox", Action::allow,
                                                          {.expiresIn = 30min, .createdAgo = 1min})}},
         expected({}, {}, {"adult", "gambling", "malware"}, domainsOf({"Roblox"}) + StringSet{"site.example"})},
        {"a timed allow made before the window keeps to the exception",
         {{gamingAllow({.except = std::vector<std::string>{"site.example"}}),
           rule(Type::domain, "site.example", Action::allow, {.expiresIn = 30min, .createdAgo = 2h})}},
         expected({"site.example"}, {}, {"adult", "gambling", "malware"}, {})},
        // Far dates keep their order: both past what the time type counts,
        // they read as one end, and the tie counted as "after".
        {"a timed allow made in 3000 before a window opened in 9999 keeps to the exception",
         {{[&] {
               auto window = gamingAllow({.except = std::vector<std::string>{"site.example"}});
               window.createdAt = *parseISO8601("9999-06-01T00:00:00Z", false);
               auto allow = rule(Type::domain, "site.example", Action::allow, {.expiresIn = 30min});
               allow.createdAt = *parseISO8601("3000-01-01T00:00:00Z", false);
               return std::vector<PolicyRule>{window, allow};
           }()}},
         expected({"site.example"}, {}, {"adult", "gambling", "malware"}, {})},
        {"a timed allow made in 9999 after a window opened in 3000 suspends the exception",
         {{[&] {
               auto window = gamingAllow({.except = std::vector<std::string>{"site.example"}});
               window.createdAt = *parseISO8601("3000-01-01T00:00:00Z", false);
               auto allow = rule(Type::domain, "site.example", Action::allow, {.expiresIn = 30min});
               allow.createdAt = *parseISO8601("9999-06-01T00:00:00Z", false);
               return std::vector<PolicyRule>{window, allow};
           }()}},
         expected({}, {}, {"adult", "gambling", "malware"}, {"site.example"})},
        {"an empty exempt set lets the system's Team ID be blocked",
         {{rule(Type::app, "Safari", Action::block)}, {}, {}, {}},
         expected(gamingDomains(), gamingTeamIds() + StringSet{"apple"}, kBaseCategories, {})},
        {"exempt Team IDs are never blocked", {{rule(Type::app, "Safari", Action::block),
                                                rule(Type::app, "YouTube", Action::block)}},
         expected(gamingDomains() + domainsOf({"YouTube"}), gamingTeamIds(), kBaseCategories, {})},
        {"the product's own Team ID is never blocked", {{}, {}, {}, AppSignature::exemptTeamIds(), "2CFABCH843"},
         expected(gamingDomains(), gamingTeamIds() - teamIdsOf({"Roblox"}), kBaseCategories, {})},
        {"device rules take no part",
         {{rule(Type::device, "device", Action::block, {.scheduled = true}),
           rule(Type::device, "device", Action::timeLimit)}},
         base},
        {"switched-off rules take no part",
         {{gamingAllow({.enabled = false}), rule(Type::domain, "example.com", Action::block, {.enabled = false}),
           rule(Type::app, "Discord", Action::block, {.enabled = false}),
           rule(Type::category, "socialmedia", Action::block, {.enabled = false})}},
         base},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ResolvedPolicy got = resolveAt(c.in);
        EXPECT_EQ(got.blockedDomains, c.out.blockedDomains);
        EXPECT_EQ(got.blockedAppTeamIds, c.out.blockedAppTeamIds);
        EXPECT_EQ(got.blockedCategories, c.out.blockedCategories);
        EXPECT_EQ(got.allowedDomains, c.out.allowedDomains);
    }
}

TEST(PolicyResolver, AllowedGamingFreesBlockedGamesUnlessKept) {
    const StringSet gamingList = DomainBlocklist::gamingDomains();
    Inputs in;
    in.gamingList = gamingList;
    in.rules = {
        rule(Type::category, "gaming", Action::allow, {.except = std::vector<std::string>{"Minecraft"}}),
        rule(Type::app, "Steam", Action::block),         // freed by the allow
        rule(Type::app, "Minecraft", Action::block),     // named as an exception: kept
        rule(Type::app, "Discord", Action::block),       // another category: stays blocked
        rule(Type::domain, "poki.com", Action::block),   // on the gaming list: freed
        rule(Type::domain, "example.com", Action::block),
    };
    const ResolvedPolicy got = resolveAt(in);
    EXPECT_EQ(got.blockedDomains, list(domainsOf({"Minecraft", "Discord"}) + StringSet{"example.com"}));
    EXPECT_EQ(got.blockedAppTeamIds, list(teamIdsOf({"Minecraft", "Discord"})));
    EXPECT_EQ(got.blockedCategories, (std::vector<std::string>{"adult", "gambling", "malware"}));
    EXPECT_TRUE(got.allowedDomains.empty());

    const testing::FakeClock clock;
    const auto wa = PolicyResolver::windowAdjust(in.rules, gamingList, kNeverAllowed, clock);
    EXPECT_EQ(wa.freeDomains, domainsOf({"Steam"}) + StringSet{"poki.com"});
    EXPECT_EQ(wa.freeTeamIds, teamIdsOf({"Steam"}));
    EXPECT_EQ(wa.freeAppNames, StringSet{"Steam"});
    EXPECT_EQ(wa.keepDomains, domainsOf({"Minecraft"}));
    EXPECT_EQ(wa.keepTeamIds, teamIdsOf({"Minecraft"}));
    EXPECT_EQ(wa.keepAppNames, StringSet{"Minecraft"});
}

TEST(PolicyResolver, WindowAdjustEdges) {
    const testing::FakeClock clock;
    const StringSet gamingList = {"poki.com", "mojang.com"};
    const auto adjust = [&](const std::vector<PolicyRule>& rules) {
        return PolicyResolver::windowAdjust(rules, gamingList, kNeverAllowed, clock);
    };
    const PolicyResolver::WindowAdjust none;
    // Nothing allowed, or only a never-allowed category: nothing moves.
    EXPECT_EQ(adjust({}), none);
    EXPECT_EQ(adjust({rule(Type::app, "Steam", Action::block)}), none);
    EXPECT_EQ(adjust({rule(Type::category, "adult", Action::allow, {.except = std::vector<std::string>{"a.b"}}),
                      rule(Type::domain, "poki.com", Action::block)}),
              none);

    // A blocked app sharing a domain with an exception stays blocked; a kept
    // gaming-list site is not freed; an app name written differently from
    // the catalogue is freed under the rule's own spelling.
    const auto wa = adjust({
        rule(Type::category, "GAMING", Action::allow, {.except = std::vector<std::string>{"MOJANG.COM", "poki.com"}}),
        rule(Type::app, "Minecraft", Action::block),
        rule(Type::app, "roblox player", Action::block),
        rule(Type::domain, "POKI.com", Action::block),
        rule(Type::app, "TikTok", Action::block),
    });
    EXPECT_EQ(wa.keepDomains, (StringSet{"mojang.com", "poki.com"}));
    EXPECT_TRUE(wa.keepTeamIds.empty());
    EXPECT_EQ(wa.freeAppNames, StringSet{"roblox player"});
    EXPECT_EQ(wa.freeTeamIds, teamIdsOf({"Roblox"}));
    EXPECT_EQ(wa.freeDomains, domainsOf({"Roblox"}));

    // Exceptions of an expired allow do not count.
    EXPECT_EQ(adjust({rule(Type::category, "gaming", Action::allow,
                           {.expiresIn = -1s, .except = std::vector<std::string>{"Steam"}})}),
              none);
}

TEST(PolicyResolver, AllowedCategoriesAreUnexpiredAllowsLessTheNeverAllowed) {
    const testing::FakeClock clock;
    const std::vector<PolicyRule> rules = {
        rule(Type::category, "GAMING", Action::allow),
        rule(Type::category, "socialmedia", Action::allow, {.expiresIn = 1h}),
        rule(Type::category, "Adult", Action::allow),
        rule(Type::category, "messaging", Action::allow, {.expiresIn = -1h}),
        rule(Type::category, "streaming", Action::block),
        rule(Type::app, "browser", Action::allow),
    };
    EXPECT_EQ(PolicyResolver::allowedCategories(rules, kNeverAllowed, clock), (StringSet{"gaming", "socialmedia"}));
    EXPECT_EQ(PolicyResolver::allowedCategories(rules, {}, clock), (StringSet{"adult", "gaming", "socialmedia"}));
}

TEST(PolicyResolver, ResultIsSortedAndIndependentOfRuleOrder) {
    Inputs in;
    in.rules = {
        rule(Type::domain, "zeta.example", Action::block), rule(Type::category, "messaging", Action::block),
        rule(Type::domain, "Alpha.example", Action::block), rule(Type::app, "Netflix", Action::allow),
        rule(Type::domain, "m.example", Action::allow), rule(Type::category, "gaming", Action::allow),
        rule(Type::app, "Steam", Action::block),
    };
    const ResolvedPolicy first = resolveAt(in);
    EXPECT_EQ(resolveAt(in), first);
    std::reverse(in.rules.begin(), in.rules.end());
    EXPECT_EQ(resolveAt(in), first);
    for (const auto* l : {&first.blockedDomains, &first.blockedAppTeamIds, &first.blockedCategories,
                          &first.allowedDomains}) {
        EXPECT_TRUE(std::is_sorted(l->begin(), l->end()));
        EXPECT_EQ(std::adjacent_find(l->begin(), l->end()), l->end());
    }
    EXPECT_FALSE(first.blockedDomains.empty());
    EXPECT_FALSE(first.allowedDomains.empty());
}

}  // namespace
}  // namespace mirelane
