// Why the daemon blocks or allows a host: the resolution behind policy.json,
// the game-site list and the server blocklists, weighed by specificity.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using nlohmann::json;
using testing::StateWorld;
using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;
using Explanation = DaemonState::DomainDecisionExplanation;

PolicyRule makeRule(Type type, std::string target, Action action, std::optional<Date> expiresAt = std::nullopt) {
    PolicyRule rule;
    rule.id = "R-" + target + "-" + std::to_string(static_cast<int>(action));
    rule.type = type;
    rule.target = std::move(target);
    rule.action = action;
    rule.expiresAt = expiresAt;
    rule.enabled = true;
    return rule;
}

class DomainExplanationTest : public ::testing::Test {
protected:
    StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();

    void addRules(std::vector<PolicyRule> rules) {
        state->update([&](DaemonState::Fields& f) {
            for (auto& r : rules) f.rules.push_back(std::move(r));
        });
    }
    static void writeBlocklist(const std::string& name, const std::string& content) {
        StateWorld::write(Paths::appSupport() / "blocklists" / (name + ".json"), content);
    }
    Date now() const { return world.clock.now(); }
};

TEST_F(DomainExplanationTest, TheMostSpecificEntryDecidesAndTiesGoToTheAllow) {
    struct Case {
        std::string name;
        std::vector<PolicyRule> rules;
        std::string host;
        bool blocked;
        std::string verdict;
        std::optional<std::string> source;
        std::int64_t a, b;
    };
    const std::vector<Case> cases = {
        {"allow more specific than block",
         {makeRule(Type::domain, "y.z", Action::block), makeRule(Type::domain, "x.y.z", Action::allow)},
         "w.x.y.z", false, "ALLOW — allowedDomains 'x.y.z' (spec 3) wins", "user-allow", 3, 2},
        {"block more specific than allow",
         {makeRule(Type::domain, "x.y.z", Action::block), makeRule(Type::domain, "y.z", Action::allow)},
         "x.y.z", true, "BLOCK — blockedDomains 'x.y.z' (spec 3) beats allow (spec 2)", "user-rule", 2, 3},
        {"the same entry on both sides",
         {makeRule(Type::domain, "y.z", Action::block), makeRule(Type::domain, "y.z", Action::allow)}, "x.y.z", false,
         "ALLOW — allowedDomains 'y.z' (spec 2) wins", "user-allow", 2, 0},
        {"block without allow", {makeRule(Type::domain, "y.z", Action::block)}, "x.y.z", true,
         "BLOCK — blockedDomains 'y.z' (spec 2), no allow override", "user-rule", 0, 2},
        {"asked in capitals, and in a trailing-dot form", {makeRule(Type::domain, "x.y.z", Action::block)},
         "X.Y.Z.", true, "BLOCK — blockedDomains 'x.y.z' (spec 3), no allow override", "user-rule", 0, 3},
        {"an expired allow does not count",
         {makeRule(Type::domain, "y.z", Action::block),
          makeRule(Type::domain, "x.y.z", Action::allow, Date{} + std::chrono::seconds(1))},
         "x.y.z", true, "BLOCK — blockedDomains 'y.z' (spec 2), no allow override", "user-rule", 0, 2},
        {"nothing covers it", {}, "w.x.y.z", false, "ALLOW — no matching rule or blocklist entry (daemon view)",
         std::nullopt, 0, 0},
        {"an empty host", {}, "", false, "ALLOW — no matching rule or blocklist entry (daemon view)", std::nullopt, 0,
         0},
        {"only dots", {makeRule(Type::domain, "y.z", Action::block)}, "...", false,
         "ALLOW — no matching rule or blocklist entry (daemon view)", std::nullopt, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state->update([](DaemonState::Fields& f) {
            std::erase_if(f.rules, [](const PolicyRule& r) { return r.type == Type::domain; });
        });
        addRules(c.rules);
        const Explanation e = state->explainDomain(c.host);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.blocked, c.blocked);
        EXPECT_EQ(e.verdict, c.verdict);
        EXPECT_EQ(e.matchedSource, c.source);
        EXPECT_EQ(e.matchedEntry.has_value(), c.source.has_value());
        EXPECT_EQ(e.allowedBySpecificity, c.a);
        EXPECT_EQ(e.blockedBySpecificity, c.b);
    }
}

TEST_F(DomainExplanationTest, AnEntryFromACategoryOrAnAppIsAnExpansion) {
    // roblox.com comes from the gaming category's catalogue apps.
    const Explanation e = state->explainDomain("www.roblox.com");
    EXPECT_TRUE(e.blocked);
    EXPECT_EQ(e.verdict, "BLOCK — blockedDomains 'roblox.com' (spec 2), no allow override");
    EXPECT_EQ(e.matchedSource, "category-or-app-expansion");
    EXPECT_GT(e.cachedBlockedDomainsCount, 0);
}

TEST_F(DomainExplanationTest, CategoriesAreSearchedInOrderGameSitesBeforeTheServerList) {
    writeBlocklist("gaming", R"(["Y.z","poki.com"])");
    writeBlocklist("adult", R"(["y.z"])");
    writeBlocklist("gambling", R"(["b.z","b.z"])");
    writeBlocklist("broken", "not json");
    writeBlocklist("Upper", R"(["u.z"])");
    // adult sorts before gaming: its list decides for y.z.
    Explanation e = state->explainDomain("x.y.z");
    EXPECT_TRUE(e.blocked);
    EXPECT_EQ(e.verdict, "BLOCK — server-blocklist:adult entry 'y.z'");
    EXPECT_EQ(e.matchedSource, "server-blocklist:adult");
    EXPECT_EQ(e.allowedBySpecificity, 0);
    EXPECT_EQ(e.blockedBySpecificity, 0);

    writeBlocklist("adult", R"([])");
    e = state->explainDomain("x.y.z");
    EXPECT_EQ(e.verdict, "BLOCK — server-blocklist:gaming entry 'y.z'");
    // A game-site hit comes before the gaming server list.
    e = state->explainDomain("games.poki.com");
    EXPECT_EQ(e.verdict, "BLOCK — gaming-builtin entry 'poki.com'");
    EXPECT_EQ(e.matchedSource, "gaming-builtin");

    EXPECT_EQ(e.serverBlocklistSizes, (std::map<std::string, std::int64_t>{{"adult", 0}, {"gaming", 2}, {"gambling", 1}}));
    EXPECT_EQ(e.blockedCategories,
              (std::vector<std::string>{"adult", "gambling", "gaming", "malware", "messaging", "socialmedia"}));
}

// A list holding a top-level domain, a wildcard or a name with a blank: only
// its host names count, so "com" does not block every .com site.
TEST_F(DomainExplanationTest, OnlyTheHostNamesOfAServerListCount) {
    writeBlocklist("adult", R"(["com","co.uk","*.example.org"," spaced.example","","evil.example"])");
    for (const char* host : {"www.google.com", "news.bbc.co.uk", "a.example.org", "spaced.example"}) {
        const Explanation e = state->explainDomain(host);
        EXPECT_FALSE(e.blocked) << host << ": " << e.verdict;
    }
    const Explanation e = state->explainDomain("a.evil.example");
    EXPECT_TRUE(e.blocked);
    EXPECT_EQ(e.verdict, "BLOCK — server-blocklist:adult entry 'evil.example'");
    EXPECT_EQ(e.serverBlocklistSizes.at("adult"), 1);
}

TEST_F(DomainExplanationTest, AGamingAllowInForceTakesGamingOutOfTheBlockedCategories) {
    writeBlocklist("gaming", R"(["y.z"])");
    addRules({makeRule(Type::category, "gaming", Action::allow, now() + std::chrono::hours(1))});
    for (const char* host : {"poki.com", "x.y.z"}) {
        const Explanation e = state->explainDomain(host);
        EXPECT_FALSE(e.blocked) << host;
        EXPECT_EQ(e.verdict, "ALLOW — no matching rule or blocklist entry (daemon view)") << host;
        EXPECT_EQ(std::ranges::find(e.blockedCategories, "gaming"), e.blockedCategories.end());
    }
}

TEST_F(DomainExplanationTest, ScheduledCategoryRulesAndNamesThatAreNotCategoriesReadNoList) {
    // A file beside the blocklist folder that "../x" would reach.
    StateWorld::write(Paths::appSupport() / "x.json", R"(["outside.z"])");
    writeBlocklist("news", R"(["n.z"])");
    PolicyRule scheduled = makeRule(Type::category, "news", Action::block);
    scheduled.schedule = PolicyRule::RuleSchedule{{1, 2, 3, 4, 5, 6, 7}, "00:00", "23:59"};
    addRules({makeRule(Type::category, "../x", Action::block), scheduled});
    EXPECT_FALSE(state->explainDomain("outside.z").blocked);
    const Explanation e = state->explainDomain("a.n.z");
    EXPECT_FALSE(e.blocked);
    EXPECT_EQ(std::ranges::find(e.blockedCategories, "news"), e.blockedCategories.end());
    EXPECT_EQ(e.serverBlocklistSizes.count("x"), 0u);
}

TEST_F(DomainExplanationTest, TheUserListsAreSortedLowerCasedAndKeepSwitchedOffRules) {
    PolicyRule off = makeRule(Type::domain, "Off.example", Action::allow);
    off.enabled = false;
    addRules({makeRule(Type::domain, "b.example", Action::block), makeRule(Type::domain, "A.example", Action::block),
              makeRule(Type::domain, "gone.example", Action::allow, Date{} + std::chrono::seconds(1)), off,
              makeRule(Type::domain, "c.example", Action::allow)});
    const Explanation e = state->explainDomain("q.example");
    EXPECT_EQ(e.userBlockedDomains, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(e.userAllowedDomains, (std::vector<std::string>{"c.example", "off.example"}));
    // The encoded record: the two optional keys left out when nothing matched.
    auto encoded = wireJSONEncoder().encode(e);
    ASSERT_TRUE(encoded);
    const json body = json::parse(*encoded);
    EXPECT_FALSE(body.contains("matchedSource"));
    EXPECT_FALSE(body.contains("matchedEntry"));
    EXPECT_EQ(body.size(), 10u);
}

TEST(MostSpecificMatch, ExactHostThenParentsFromTheLongest) {
    const StringSet set{"w.x.y.z", "y.z", "z"};
    struct Case {
        std::string host;
        std::vector<std::string> labels;
        std::int64_t specificity;
        std::optional<std::string> entry;
    };
    const std::vector<Case> cases = {
        {"w.x.y.z", {"w", "x", "y", "z"}, 4, "w.x.y.z"},
        {"v.x.y.z", {"v", "x", "y", "z"}, 2, "y.z"},
        {"q.z", {"q", "z"}, 1, "z"},
        {"w.x.y.z.", {"w", "x", "y", "z"}, 4, "w.x.y.z"},  // the canonical form
        {"z", {"z"}, 1, "z"},
        {"a", {"a"}, 0, std::nullopt},
        {"", {}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto m = DaemonState::mostSpecificMatch(set, c.host, c.labels);
        EXPECT_EQ(m.specificity, c.specificity) << c.host;
        EXPECT_EQ(m.entry, c.entry) << c.host;
    }
}

}  // namespace
}  // namespace mirelane
