// The policy snapshot shown to the parent and the dwell sampler's two host
// lookups.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using ::testing::ElementsAre;
using testing::StateWorld;
using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;
using Strings = std::vector<std::string>;

PolicyRule makeRule(Type type, std::string target, Action action) {
    PolicyRule rule;
    rule.id = "R-" + target;
    rule.type = type;
    rule.target = std::move(target);
    rule.action = action;
    return rule;
}

PolicyRule withExpiry(PolicyRule rule, Date at) {
    rule.expiresAt = at;
    return rule;
}

PolicyRule timeLimited(std::string app, std::int64_t minutes) {
    PolicyRule rule = makeRule(Type::app, std::move(app), Action::timeLimit);
    rule.timeLimit = PolicyRule::TimeLimit{minutes, 0};
    return rule;
}

const Strings kGamingApps{"Epic Games Launcher", "Minecraft", "Roblox", "Steam"};

class PolicySnapshotTest : public ::testing::Test {
protected:
    StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();

    DaemonState::PolicySnapshot snapshotOf(std::vector<PolicyRule> rules) {
        state->update([&](DaemonState::Fields& f) { f.rules = std::move(rules); });
        return state->policySnapshot();
    }
};

TEST_F(PolicySnapshotTest, WithoutRulesOnlyTheGamingAppsAndTheDefaultCategories) {
    const auto s = snapshotOf({});
    EXPECT_EQ(s.blockedCategories, (Strings{"adult", "gambling", "gaming", "malware"}));
    EXPECT_EQ(s.blockedApps, kGamingApps);
    EXPECT_TRUE(s.blockedDomains.empty());
    EXPECT_TRUE(s.allowedApps.empty());
    EXPECT_TRUE(s.timeLimits.empty());
    EXPECT_TRUE(s.autoCloseDomains.empty());
}

TEST_F(PolicySnapshotTest, AFreshStateListsTheSeededCategoriesAndTheirApps) {
    const auto s = state->policySnapshot();
    EXPECT_EQ(s.blockedCategories, (Strings{"adult", "gambling", "gaming", "malware", "messaging", "socialmedia"}));
    EXPECT_EQ(s.blockedApps, (Strings{"Discord", "Epic Games Launcher", "Gmail Chat", "Instagram", "Minecraft",
                                      "Roblox", "Signal", "Slack", "Snapchat", "Steam", "Telegram", "TikTok",
                                      "WhatsApp"}));
}

TEST_F(PolicySnapshotTest, AllowsAndTimeLimitsWinOverBlocksInAnyLetterCase) {
    const Date past = world.clock.now() - std::chrono::minutes(1);
    const auto s = snapshotOf({makeRule(Type::app, "Netflix", Action::block),
                               makeRule(Type::app, "NETFLIX", Action::allow),
                               makeRule(Type::app, "roblox", Action::allow),
                               makeRule(Type::app, "Discord", Action::block), timeLimited("discord", 30),
                               timeLimited("Minecraft", 45), timeLimited("Safari", 60),
                               withExpiry(makeRule(Type::app, "Zoom", Action::allow), past)});
    // Netflix is allowed; Roblox and Minecraft leave the category-blocked apps.
    EXPECT_EQ(s.blockedApps, (Strings{"Epic Games Launcher", "Steam"}));
    EXPECT_EQ(s.allowedApps, (Strings{"NETFLIX", "Zoom", "roblox"}));
    ASSERT_EQ(s.timeLimits.size(), 3u);
    EXPECT_EQ(s.timeLimits[0].appName, "discord");
    EXPECT_EQ(s.timeLimits[0].dailyMinutes, 30);
    EXPECT_EQ(s.timeLimits[2].appName, "Safari");
    // A time-limit rule without its record gives no entry.
    EXPECT_EQ(snapshotOf({makeRule(Type::app, "Steam", Action::timeLimit)}).timeLimits.size(), 0u);
}

TEST_F(PolicySnapshotTest, DomainsKeepTheirSpellingDuplicatesAndCodePointOrder) {
    const auto s = snapshotOf({makeRule(Type::domain, "zebra.com", Action::block),
                               makeRule(Type::domain, "Apple.com", Action::block),
                               makeRule(Type::domain, "zebra.com", Action::block),
                               makeRule(Type::domain, "éclair.fr", Action::block),
                               makeRule(Type::domain, "b.com", Action::allow),
                               makeRule(Type::domain, "Games.example", Action::autoCloseRecreational),
                               makeRule(Type::domain, "arcade.example", Action::autoCloseRecreational)});
    EXPECT_EQ(s.blockedDomains, (Strings{"Apple.com", "zebra.com", "zebra.com", "éclair.fr"}));
    EXPECT_EQ(s.autoCloseDomains, (Strings{"Games.example", "arcade.example"}));
}

TEST_F(PolicySnapshotTest, CategoryRulesFollowTheResolver) {
    const Date now = world.clock.now();
    PolicyRule scheduled = makeRule(Type::category, "streaming", Action::block);
    scheduled.schedule = PolicyRule::RuleSchedule{{1, 2, 3}, "08:00", "15:00"};
    auto s = snapshotOf({scheduled, makeRule(Type::category, "Gambling", Action::allow),
                         withExpiry(makeRule(Type::category, "messaging", Action::allow), now),
                         makeRule(Type::category, "Messaging", Action::block)});
    EXPECT_EQ(s.blockedCategories, (Strings{"adult", "gambling", "gaming", "malware", "messaging"}));

    s = snapshotOf({makeRule(Type::category, "GAMING", Action::allow), makeRule(Type::app, "Roblox", Action::block),
                    makeRule(Type::domain, "poki.com", Action::block), makeRule(Type::domain, "x.com", Action::block)});
    EXPECT_EQ(s.blockedCategories, (Strings{"adult", "gambling", "malware"}));
    // The gaming window frees the gaming apps, the rule-blocked one included,
    // and the blocked game sites.
    EXPECT_TRUE(s.blockedApps.empty());
    EXPECT_EQ(s.blockedDomains, Strings{"x.com"});
}

TEST_F(PolicySnapshotTest, AnExceptionOfAnAllowedCategoryStaysBlocked) {
    PolicyRule window = makeRule(Type::category, "gaming", Action::allow);
    window.except = std::vector<std::string>{"Steam"};
    const auto s = snapshotOf({window, makeRule(Type::app, "Roblox", Action::block)});
    EXPECT_EQ(s.blockedApps, Strings{"Steam"});
}

TEST_F(PolicySnapshotTest, SwitchedOffRulesAreLeftOut) {
    PolicyRule off = makeRule(Type::domain, "off.example", Action::block);
    off.enabled = false;
    PolicyRule offCategory = makeRule(Type::category, "socialmedia", Action::block);
    offCategory.enabled = false;
    PolicyRule offAutoClose = makeRule(Type::domain, "games.example", Action::autoCloseRecreational);
    offAutoClose.enabled = false;
    const auto s = snapshotOf({off, offCategory, offAutoClose});
    EXPECT_TRUE(s.blockedDomains.empty());
    EXPECT_TRUE(s.autoCloseDomains.empty());
    EXPECT_EQ(s.blockedCategories, (Strings{"adult", "gambling", "gaming", "malware"}));
    EXPECT_FALSE(state->isAutoCloseRecreational("games.example"));
}

TEST_F(PolicySnapshotTest, HostLookupsCompareWholeNamesInAnyLetterCase) {
    state->update([&](DaemonState::Fields& f) {
        f.rules = {makeRule(Type::domain, "Allowed.example", Action::allow), timeLimited("unused", 1),
                   makeRule(Type::domain, "limited.example", Action::timeLimit),
                   makeRule(Type::domain, "Games.Example", Action::autoCloseRecreational)};
    });
    ASSERT_TRUE(state->makePolicySyncPayload());  // fills the resolved blocked domains
    struct Case {
        std::string host;
        bool covered;
    };
    for (const Case& c : {Case{"allowed.example", true}, Case{"ALLOWED.EXAMPLE", true}, Case{"limited.example", true},
                          Case{"www.allowed.example", false}, Case{"sub.limited.example", false},
                          Case{"roblox.com", true}, Case{"www.roblox.com", false}, Case{"GitHub.com", true},
                          Case{"mirelane.app", true}, Case{"unknown.example", false}})
        EXPECT_EQ(state->isHostCoveredByRule(c.host), c.covered) << c.host;
    EXPECT_TRUE(state->isAutoCloseRecreational("games.example"));
    EXPECT_TRUE(state->isAutoCloseRecreational("GAMES.example"));
    EXPECT_FALSE(state->isAutoCloseRecreational("play.games.example"));
    EXPECT_FALSE(state->isAutoCloseRecreational("example"));
    EXPECT_FALSE(state->isAutoCloseRecreational("allowed.example"));
}

}  // namespace
}  // namespace mirelane
