// The two extension policy files: their content, where they go, what happens
// when writing fails, and the notification after every rewrite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "MirelaneApple/policy/FilterPolicyFile.h"
#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using testing::StateWorld;
using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;

const std::vector<std::string> kGamingTeamIds{"2CFABCH843", "8FVMANE3HQ", "96LGXV2R7Y", "MXGJJ98X76"};
const std::vector<std::string> kGamingAppDomains{"epicgames.com",      "minecraft.net",    "mojang.com",
                                                 "rbxcdn.com",         "roblox.com",       "steamcommunity.com",
                                                 "steampowered.com",   "steamstatic.com"};

PolicyRule makeRule(Type type, std::string target, Action action, std::optional<Date> expiresAt = std::nullopt) {
    PolicyRule rule;
    rule.id = "R-" + target;
    rule.type = type;
    rule.target = std::move(target);
    rule.action = action;
    rule.expiresAt = expiresAt;
    return rule;
}

template <std::size_t N>
json asJSON(const std::array<std::string_view, N>& list) {
    json out = json::array();
    for (std::string_view s : list) out.push_back(std::string(s));
    return out;
}

std::vector<std::string> keysInOrder(const std::string& body) {
    std::vector<std::string> keys;
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body);
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    return keys;
}

class PolicyFilesTest : public ::testing::Test {
protected:
    StateWorld world;
    std::unique_ptr<DaemonState> state;

    void start() { state = world.start(); }
    void setRules(std::vector<PolicyRule> rules) {
        state->update([&](DaemonState::Fields& f) { f.rules = std::move(rules); });
    }
    DaemonState::PolicySyncPayload payload() {
        auto p = state->makePolicySyncPayload();
        EXPECT_TRUE(p);
        return p ? *p : DaemonState::PolicySyncPayload{};
    }
    static std::filesystem::path support(const std::string& name) { return Paths::appSupport() / name; }
    static std::filesystem::path container(const std::string& name) {
        return Paths::under("/Library/Group Containers/group.local.mirelane") / name;
    }
    static json fileJSON(const std::filesystem::path& p) { return json::parse(StateWorld::contents(p)); }
};

TEST_F(PolicyFilesTest, AFreshStateWritesBothFilesInBothPlacesThenPosts) {
    start();
    state->syncPolicyToDisk();

    for (const char* name : {"policy.json", "es_policy.json"}) {
        ASSERT_TRUE(std::filesystem::exists(support(name))) << name;
        EXPECT_EQ(StateWorld::mode(support(name)), 0644u) << name;
        EXPECT_EQ(StateWorld::contents(container(name)), StateWorld::contents(support(name))) << name;
    }
    const std::string body = StateWorld::contents(support("policy.json"));
    EXPECT_EQ(keysInOrder(body), std::vector<std::string>(FilterPolicyFile::keys.begin(), FilterPolicyFile::keys.end()));
    EXPECT_EQ(nlohmann::ordered_json::parse(body).dump(), body) << "compact";
    const json policy = json::parse(body);
    // The two seeded category rules join the default categories.
    EXPECT_EQ(policy["blockedCategories"],
              json({"adult", "gambling", "gaming", "malware", "messaging", "socialmedia"}));
    EXPECT_EQ(policy["competitionMode"], false);
    EXPECT_EQ(policy["dormantMode"], false);
    EXPECT_EQ(policy["allowedDomains"], json::array());
    EXPECT_EQ(policy["safeSearchBypassDomains"], asJSON(defaultSafeSearchBypassDomains));
    EXPECT_EQ(policy["gamingSiteDomains"], asJSON(defaultGamingSiteDomains));
    EXPECT_EQ(policy["browserAppNames"], asJSON(defaultBrowserAppNames));
    EXPECT_TRUE(std::ranges::is_sorted(policy["blockedDomains"].get<std::vector<std::string>>()));

    const json es = fileJSON(support("es_policy.json"));
    EXPECT_EQ(es.size(), 9u);
    EXPECT_EQ(es["blockedTeamIds"], policy["blockedAppTeamIds"]);
    EXPECT_EQ(es["tamperProtection"], true);
    EXPECT_EQ(es["dormantMode"], false);
    EXPECT_EQ(es["blockedBrowserBundleIds"],
              json({"org.mozilla.firefox", "com.brave.Browser", "com.operasoftware.Opera",
                    "company.thebrowser.Browser", "com.microsoft.edgemac"}));
    EXPECT_EQ(es["lockdownMode"], false);
    EXPECT_EQ(es["lockdownAllowlist"], json::array());
    EXPECT_TRUE(es["lockdownUID"].is_null());
    EXPECT_EQ(es["browserAppPathFragments"],
              json({"/google chrome.app/", "/firefox.app/", "/brave browser.app/", "/microsoft edge.app/",
                    "/opera.app/", "/vivaldi.app/", "/arc.app/", "/tor browser.app/"}));
    EXPECT_EQ(es["protectedPathExtra"], json({"/Library/Managed Preferences/com.google.Chrome.plist",
                                              "/Library/Preferences/com.apple.networkextension.plist"}));

    EXPECT_EQ(world.notify.posts(), std::vector<std::string>{"local.mirelane.policy.changed"});
}

TEST_F(PolicyFilesTest, WithoutRulesOnlyTheDefaultsAndTheGamingCatalogueAreBlocked) {
    start();
    setRules({});
    const DaemonState::PolicySyncPayload p = payload();
    const json policy = json::parse(p.filterData);
    EXPECT_EQ(policy["blockedCategories"], json({"adult", "gambling", "gaming", "malware"}));
    EXPECT_EQ(policy["blockedAppTeamIds"], json(kGamingTeamIds));
    EXPECT_EQ(policy["blockedDomains"], json(kGamingAppDomains));
    EXPECT_EQ(policy["allowedDomains"], json::array());
    EXPECT_EQ(p.blockedAppTeamIds, kGamingTeamIds);
    EXPECT_EQ(p.blockedBrowserBundleIds.size(), 5u);
    EXPECT_EQ(state->read([](const DaemonState::Fields& f) { return f.cachedBlockedDomains; }), kGamingAppDomains);
    // The same state builds the same files.
    const DaemonState::PolicySyncPayload again = payload();
    EXPECT_EQ(again.filterData, p.filterData);
    EXPECT_EQ(again.esData, p.esData);
}

TEST_F(PolicyFilesTest, EachPauseReachesOnlyTheFilesItPauses) {
    struct Case {
        bool competition, filterDisarmed, esDisarmed;
        bool policyCompetition, policyDormant, esDormant;
    };
    start();
    for (const Case& c : {Case{false, false, false, false, false, false}, Case{true, false, false, true, true, true},
                          Case{false, true, false, false, true, false}, Case{false, false, true, false, false, true},
                          Case{false, true, true, false, true, true}}) {
        state->update([&](DaemonState::Fields& f) {
            f.competitionMode = c.competition;
            f.filterDebugDisarmed = c.filterDisarmed;
            f.esDebugDisarmed = c.esDisarmed;
        });
        const DaemonState::PolicySyncPayload p = payload();
        const json policy = json::parse(p.filterData), es = json::parse(p.esData);
        SCOPED_TRACE(::testing::Message() << c.competition << c.filterDisarmed << c.esDisarmed);
        EXPECT_EQ(policy["competitionMode"], c.policyCompetition);
        EXPECT_EQ(policy["dormantMode"], c.policyDormant);
        EXPECT_EQ(es["dormantMode"], c.esDormant);
        EXPECT_FALSE(es.contains("competitionMode"));
    }
}

TEST_F(PolicyFilesTest, AGamingAllowInForceFreesTheGamingSitesAndAnExpiredOneDoesNot) {
    start();
    const Date now = world.clock.now();
    for (const auto& [target, expiry, freed] :
         {std::tuple{"GaMiNg", std::optional<Date>(now + std::chrono::hours(1)), true},
          std::tuple{"gaming", std::optional<Date>(now - std::chrono::seconds(1)), false},
          std::tuple{"Gaming", std::optional<Date>(), true}}) {
        SCOPED_TRACE(target);
        // An expired allow earlier in the list is passed over.
        std::vector<PolicyRule> rules{makeRule(Type::category, "gaming", Action::allow, now - std::chrono::hours(1)),
                                      makeRule(Type::category, target, Action::allow, expiry),
                                      makeRule(Type::domain, "poki.com", Action::block),
                                      makeRule(Type::domain, "example.com", Action::block)};
        setRules(rules);
        const json policy = json::parse(payload().filterData);
        const auto categories = policy["blockedCategories"].get<std::vector<std::string>>();
        const auto domains = policy["blockedDomains"].get<std::vector<std::string>>();
        EXPECT_EQ(std::ranges::count(categories, "gaming"), freed ? 0 : 1);
        // poki.com is a built-in game site: the window frees it.
        EXPECT_EQ(std::ranges::count(domains, "poki.com"), freed ? 0 : 1);
        EXPECT_EQ(std::ranges::count(domains, "example.com"), 1);
    }
}

TEST_F(PolicyFilesTest, AllowsForCategoriesThatCannotBeAllowedChangeNothing) {
    start();
    setRules({});
    const std::string before = payload().filterData;
    setRules({makeRule(Type::category, "adult", Action::allow), makeRule(Type::category, "Gambling", Action::allow),
              makeRule(Type::category, "MALWARE", Action::allow)});
    EXPECT_EQ(json::parse(payload().filterData)["blockedCategories"], json::parse(before)["blockedCategories"]);
    EXPECT_EQ(payload().filterData, before);
}

TEST_F(PolicyFilesTest, LockdownNamesTheChildAccountOnlyWhileActiveAndKnown) {
    start();
    passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    const std::string myName = me->pw_name;
    struct Case {
        bool active;
        std::optional<std::string> account;
        json uid;
    };
    for (const Case& c : {Case{false, myName, nullptr}, Case{true, myName, json(::geteuid())},
                          Case{true, std::nullopt, nullptr}, Case{true, "", nullptr},
                          Case{true, "no-such-account-mirelane", nullptr}}) {
        SCOPED_TRACE(c.account.value_or("(none)"));
        state->update([&](DaemonState::Fields& f) {
            f.lockdownActive = c.active;
            f.kidAccountUsername = c.account;
            f.lockdownAllowlist = {"com.apple.Safari", "/Applications/Mirelane.app"};
        });
        const json es = json::parse(payload().esData);
        EXPECT_EQ(es["lockdownMode"], c.active);
        EXPECT_EQ(es["lockdownUID"], c.uid);
        EXPECT_EQ(es["lockdownAllowlist"], json({"com.apple.Safari", "/Applications/Mirelane.app"}));
    }
}

TEST_F(PolicyFilesTest, WithoutAContainerOnlyTheSupportFilesChangeAndThePostStillHappens) {
    world.appGroup = AppGroup::none();
    start();
    std::set<std::filesystem::path> existing;
    for (const auto& e : std::filesystem::recursive_directory_iterator(world.root.path())) existing.insert(e.path());
    state->syncPolicyToDisk();
    std::set<std::filesystem::path> added;
    for (const auto& e : std::filesystem::recursive_directory_iterator(world.root.path()))
        if (!existing.contains(e.path()) && e.path().parent_path() == Paths::appSupport()) added.insert(e.path());
    EXPECT_EQ(added, (std::set<std::filesystem::path>{support("policy.json"), support("es_policy.json")}));
    EXPECT_FALSE(std::filesystem::exists(Paths::under("/Library/Group Containers")));
    EXPECT_EQ(world.notify.postCount("local.mirelane.policy.changed"), 1u);
}

TEST_F(PolicyFilesTest, AMissingSupportFolderIsCreatedWithMode0755) {
    start();
    std::filesystem::remove_all(Paths::appSupport());
    const mode_t old = ::umask(077);
    state->syncPolicyToDisk();
    ::umask(old);
    EXPECT_EQ(StateWorld::mode(Paths::appSupport()), 0755u);
    EXPECT_EQ(StateWorld::mode(support("policy.json")), 0644u);
    EXPECT_EQ(StateWorld::mode(support("es_policy.json")), 0644u);
    EXPECT_EQ(StateWorld::mode(container("policy.json")), 0644u);
    // Under umask 000 too: the copies the extensions load are never writable
    // by others.
    const mode_t none = ::umask(0);
    state->syncPolicyToDisk();
    ::umask(none);
    for (const auto& p : {support("policy.json"), support("es_policy.json"), container("policy.json"),
                          container("es_policy.json")})
        EXPECT_EQ(StateWorld::mode(p), 0644u) << p;
    EXPECT_EQ(StateWorld::mode(container("policy.json").parent_path()), 0755u);
}

TEST_F(PolicyFilesTest, ThePostAndTheExpiryTimerFollowEvenWhenEveryWriteFails) {
    start();
    // Folders where the files should be: every rename fails, even for root.
    for (const auto& p : {support("policy.json"), support("es_policy.json"), container("policy.json"),
                          container("es_policy.json")})
        std::filesystem::create_directories(p);
    setRules({makeRule(Type::domain, "example.com", Action::allow, world.clock.now() + std::chrono::minutes(5))});
    state->syncPolicyToDisk();
    EXPECT_EQ(world.notify.postCount("local.mirelane.policy.changed"), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(support("policy.json")));
    EXPECT_TRUE(state->read([](const DaemonState::Fields& f) { return f.allowExpiryTimer != nullptr; }));
    // Nothing is left half-written beside the files.
    for (const auto& e : std::filesystem::directory_iterator(Paths::appSupport()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    // The writer reports each failure to its callers.
    EXPECT_FALSE(world.protections.writeSharedFile("{}", "policy.json"));
    EXPECT_FALSE(world.protections.writeSharedFile("{}", "../escape.json"));
    EXPECT_FALSE(std::filesystem::exists(Paths::appSupport().parent_path() / "escape.json"));
}

TEST_F(PolicyFilesTest, OverlappingRewritesLeaveTheFilesOfTheLatestState) {
    start();
    setRules({});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string domain = "site" + std::to_string(t) + "-" + std::to_string(i) + ".example";
                state->update([&](DaemonState::Fields& f) { f.rules.push_back(makeRule(Type::domain, domain, Action::block)); });
                state->syncPolicyToDisk();
            }
        });
    for (auto& thread : threads) thread.join();
    const auto domains = fileJSON(support("policy.json"))["blockedDomains"].get<std::vector<std::string>>();
    EXPECT_EQ(domains.size(), 40u + kGamingAppDomains.size());
    EXPECT_EQ(StateWorld::contents(container("policy.json")), StateWorld::contents(support("policy.json")));
    EXPECT_EQ(world.notify.postCount("local.mirelane.policy.changed"), 40u);
}

TEST_F(PolicyFilesTest, RuleEditsRewriteTheFilesBeforeTheyReturn) {
    start();
    state->addRule(makeRule(Type::domain, "example.com", Action::block));
    for (const auto& p : {support("policy.json"), container("policy.json")}) {
        const auto domains = fileJSON(p)["blockedDomains"].get<std::vector<std::string>>();
        EXPECT_EQ(std::ranges::count(domains, "example.com"), 1) << p;
    }
    EXPECT_EQ(world.notify.postCount("local.mirelane.policy.changed"), 1u);
}

TEST(FilterPolicyFile, EncodesInFieldOrderAndSurvivesTextThatIsNotUTF8) {
    FilterPolicyFile file;
    file.blockedDomains = {"a.com", "b.com"};
    file.dormantMode = true;
    file.browserAppNames = {"safari"};
    auto body = file.encoded();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->substr(0, 40), R"({"blockedDomains":["a.com","b.com"],"blo)");
    // Text that is not UTF-8 never stops a rewrite.
    file.blockedDomains = {std::string("bad\xff.com")};
    EXPECT_TRUE(file.encoded());
}

}  // namespace
}  // namespace mirelane
