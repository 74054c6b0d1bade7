#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MirelaneSharedCore/EventLog.h"
#include "SiftwallFixture.h"
#include "Siftwall/HostVerdict.h"
#include "Siftwall/WouldHaveBlockedLog.h"

using namespace mirelane;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const CodeInfo kFirefox{"FIREFOXTM1", "Firefox"};
const CodeInfo kSafari{"APPLE00001", "Safari"};
const CodeInfo kTool{std::nullopt, "curl"};

}  // namespace

TEST_F(SiftwallTest, SpecificityDecidesBetweenAllowAndBlockEntries) {
    struct Case {
        std::vector<std::string> allowed, blocked;
        std::string host;
        bool blocked_;
    };
    const std::vector<Case> cases{
        {{}, {"x.y"}, "w.x.y", true},
        {{"w.x.y"}, {"x.y"}, "w.x.y", false},       // the deeper allow wins
        {{"x.y"}, {"w.x.y"}, "w.x.y", true},        // the deeper block wins
        {{"x.y"}, {"x.y"}, "w.x.y", false},         // a tie goes to the allow
        {{"X.Y"}, {"x.y"}, "W.X.Y", false},         // allow entries are lower-cased at load
        {{"y"}, {}, "w.x.y", false},
        {{}, {"y"}, "w.x.y", true},                 // the top-level label alone is a parent suffix
        {{}, {"x.y"}, "x.y.", true},                // a trailing dot changes nothing
        {{}, {"x.y"}, "w.x.y.", true},
        {{}, {"x.y"}, "a..x.y", true},
        {{"x.y"}, {}, "w.x.y", false},
        {{}, {}, "", false},
        {{}, {}, ".", false},
        {{}, {"."}, ".", false},                   // no labels: every specificity is 0
    };
    for (const auto& c : cases) {
        loadPolicy(policyJSON(c.blocked, {}, c.allowed));
        EXPECT_EQ(provider->isBlockedBySpecificity(c.host), c.blocked_) << c.host;
    }
}

TEST_F(SiftwallTest, AnAllowEntryBeatsEveryCategory) {
    serverList("adult", {"adult.test"});
    loadPolicy(policyJSON({}, {"adult"}, {"ok.adult.test"}));
    EXPECT_TRUE(provider->isBlockedBySpecificity("x.adult.test"));
    EXPECT_FALSE(provider->isBlockedBySpecificity("ok.adult.test"));
    EXPECT_FALSE(provider->isBlockedBySpecificity("deep.ok.adult.test"));
}

TEST_F(SiftwallTest, CategoriesLabelABlockByRank) {
    serverList("gaming", {"both.test", "play.test"});
    serverList("adult", {"both.test"});
    serverList("Adult", {"both.test"});
    serverList("zeta", {"both.test"});
    loadPolicy(policyJSON({}, {"zeta", "gaming", "Adult", "adult"}, {}, R"("gamingSiteDomains":["play.test"])"));
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(provider->categoryMatches("x.both.test"),
              (Pairs{{"category:adult", "adult"}, {"category:gaming", "gaming"}, {"category:zeta", "zeta"}}))
        << "by rank, names outside the table after the nine; a name in another case only once";
    EXPECT_EQ(provider->categoryMatches("play.test"), (Pairs{{"games", "gaming"}}));
    EXPECT_EQ(verdict::sortedBlockedCategories({"zeta", "gaming", "adult", "malware", "alpha"}),
              (std::vector<std::string>{"malware", "adult", "gaming", "alpha", "zeta"}));
    EXPECT_EQ(verdict::uniqueCaseInsensitive({"Adult", "adult", "gaming", "GAMING"}),
              (std::vector<std::string>{"Adult", "gaming"}));
}

TEST_F(SiftwallTest, ABlockCountsLogsAndAppendsItsEvent) {
    serverList("adult", {"both.test"});
    serverList("gaming", {"both.test"});
    loadPolicy(policyJSON({"blocked.test"}, {"adult", "gaming"}, {}));
    EXPECT_FALSE(provider->shouldAllowHost("X.Blocked.Test", kFirefox, "newFlow"));
    auto event = lastEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->cat, "filter");
    EXPECT_EQ(event->kind, "block");
    EXPECT_EQ(event->target, "X.Blocked.Test");
    EXPECT_EQ(event->app, "FIREFOXTM1");
    EXPECT_EQ(event->detail, "X.Blocked.Test \u2014 blocklist");
    EXPECT_EQ(event->categories, (std::vector<std::string>{"blocklist"}));
    EXPECT_EQ(provider->counters().blocksTotal.load(), 1);
    EXPECT_EQ(provider->lastSeen().lastBlockedHost, "X.Blocked.Test");
    EXPECT_EQ(logged("Blocked domain (newFlow): X.Blocked.Test").size(), 1u);

    EXPECT_FALSE(provider->shouldAllowHost("a.both.test", kTool, "sni"));
    event = lastEvent();
    EXPECT_EQ(event->cat, "category:adult");
    EXPECT_EQ(event->categories, (std::vector<std::string>{"adult", "gaming"}));
    EXPECT_EQ(event->detail, "a.both.test \u2014 adult, gaming");
    EXPECT_FALSE(event->app);
    EXPECT_EQ(provider->counters().blocksTotal.load(), 2);
}

TEST_F(SiftwallTest, TheTabGateWaivesCategoryBlocksOfSafariAndChromeOnly) {
    serverList("adult", {"cat.test", "open.test"});
    loadPolicy(policyJSON({"mine.test"}, {"adult"}, {}));
    writeOpenTabs(clock.now() - 10s, {"www.Open.test"});

    EXPECT_TRUE(provider->shouldAllowHost("cdn.cat.test", kSafari, "newFlow"));
    EXPECT_FALSE(lastEvent());
    EXPECT_EQ(provider->counters().blocksTotal.load(), 0);
    const auto waived = logged("Allowed validated blocklist sub-resource (newFlow): cdn.cat.test");
    ASSERT_EQ(waived.size(), 1u);
    EXPECT_EQ(waived[0].level, LogLevel::error);  // adult is a validated list
    WouldHaveBlockedLog::flush();
    const auto file = WouldHaveBlockedLog::decode(mirelane::testing::fileContents(WouldHaveBlockedLog::path()));
    ASSERT_TRUE(file);
    ASSERT_EQ(file->events.size(), 1u);
    EXPECT_EQ(file->events[0].host, "cdn.cat.test");
    EXPECT_EQ(file->events[0].category, "adult");

    EXPECT_FALSE(provider->shouldAllowHost("cdn.cat.test", kFirefox, "newFlow"));
    EXPECT_FALSE(provider->shouldAllowHost("mine.test", kSafari, "newFlow"));  // the parent's own list: never waived
    EXPECT_FALSE(provider->shouldAllowHost("cdn.open.test", CodeInfo{std::nullopt, "Google Chrome Helper"}, "newFlow"))
        << "a host the snapshot accounts for keeps its block";
    EXPECT_EQ(provider->counters().blocksTotal.load(), 3);

    // A stale snapshot waives nothing.
    clock.advance(10min);
    EXPECT_FALSE(provider->shouldAllowHost("cdn.cat.test", kSafari, "newFlow"));
}

TEST_F(SiftwallTest, AnAllowListedSafeSearchBypassHostIsStillBlocked) {
    loadPolicy(policyJSON({"other.test"}, {}, {"duckduckgo.com"}));
    EXPECT_FALSE(provider->shouldAllowHost("duckduckgo.com", kFirefox, "newFlow"));
    EXPECT_FALSE(provider->shouldAllowHost("DuckDuckGo.com", kFirefox, "newFlow"));
    const auto all = events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].kind, "allow_override");  // once per host
    EXPECT_EQ(all[0].detail, "allow-list match beat block-list (newFlow)");
    EXPECT_EQ(all[1].cat, "safesearch");
    EXPECT_EQ(all[1].detail, "duckduckgo.com \u2014 alternate search engine \u2014 does not honor Chrome managed SafeSearch");
    EXPECT_EQ(all[2].cat, "safesearch");
    EXPECT_EQ(provider->counters().blocksTotal.load(), 0);
    EXPECT_EQ(logged("ALLOW override (newFlow)").size(), 2u);

    // Without blocked domains an allow-listed host leaves no override record.
    loadPolicy(policyJSON({}, {}, {"ok.test"}));
    EXPECT_TRUE(provider->shouldAllowHost("ok.test", kFirefox, "newFlow"));
    EXPECT_EQ(events().size(), 3u);
}

TEST_F(SiftwallTest, BrowserNamesAndTrackableHosts) {
    loadPolicy(policyJSON({}, {}, {"ok.test"}, R"("gamingSiteDomains":["play.test"])"));
    const auto names = provider->policy()->browserAppNames;
    for (const char* name : {"Safari", "Firefox", "Edge Beta", "Arcade", "Google Chrome Helper", "tor browser"})
        EXPECT_TRUE(verdict::isBrowserApp(std::string(name), names)) << name;
    for (const char* name : {"curl", "Slack", "com.apple.WebKit.Networking"})
        EXPECT_FALSE(verdict::isBrowserApp(std::string(name), names)) << name;
    EXPECT_FALSE(verdict::isBrowserApp(std::nullopt, names));
    EXPECT_TRUE(verdict::isBrowserOrWebKit(std::string("com.apple.WebKit.Networking"), names));
    for (const char* name : {"Safari", "safari technology preview", "Google Chrome", "chrome"})
        EXPECT_TRUE(verdict::isSafariOrChrome(std::string(name))) << name;
    for (const char* name : {"Chrome Canary", "Firefox"}) EXPECT_FALSE(verdict::isSafariOrChrome(std::string(name))) << name;

    serverList("misc", {"listed.test"});
    loadPolicy(policyJSON({"only-blocked.test"}, {}, {"ok.test"}, R"("gamingSiteDomains":["play.test"])"));
    for (const char* host : {"a.listed.test", "play.test", "x.ok.test"}) EXPECT_TRUE(provider->shouldTrackHost(host)) << host;
    for (const char* host : {"only-blocked.test", "elsewhere.test"}) EXPECT_FALSE(provider->shouldTrackHost(host)) << host;
}

// The one index the verdict probes must say what a walk over each list says,
// for the policy as loaded and for a copy of it (whose index points into the
// copy's own lists).
TEST_F(SiftwallTest, TheDomainIndexAgreesWithEachList) {
    serverList("adult", {"adult.test", "both.test", "shared.test"});
    serverList("misc", {"misc.test", "shared.test"});
    loadPolicy(policyJSON({"blocked.test", "Mixed.Case.test", "shared.test"}, {"adult", "gaming"},
                          {"ok.blocked.test", "OK.test"}, R"("gamingSiteDomains":["play.test","both.test"])"));
    const auto loaded = provider->policy();
    const FilterPolicySnapshot copy(*loaded);
    const std::vector<std::string> hosts{"blocked.test",   "a.b.blocked.test", "ok.blocked.test", "x.ok.blocked.test",
                                         "mixed.case.test", "ok.test",         "adult.test",      "x.both.test",
                                         "misc.test",       "a.shared.test",   "play.test",       "bing.com",
                                         "x.duckduckgo.com.", "a..misc.test",  "elsewhere.test",  "test",
                                         "",                "."};
    for (const FilterPolicySnapshot* p : {loaded.get(), &copy}) {
        std::size_t serverListed = 0;
        for (const auto& host : hosts) {
            const auto match = verdict::matchHost(*p, host);
            EXPECT_EQ(match.allowSpecificity, verdict::matchSpecificity(host, p->allowedDomains)) << host;
            EXPECT_EQ(match.blockSpecificity, verdict::matchSpecificity(host, p->blockedDomains)) << host;
            EXPECT_EQ(match.has(DomainIndex::blocked), verdict::suffixMatches(host, p->blockedDomains)) << host;
            EXPECT_EQ(match.has(DomainIndex::allowed), verdict::suffixMatches(host, p->allowedDomains)) << host;
            EXPECT_EQ(match.has(DomainIndex::gamingSite), verdict::suffixMatches(host, p->gamingSiteDomains)) << host;
            EXPECT_EQ(match.has(DomainIndex::safeSearchBypass),
                      verdict::suffixMatches(host, p->safeSearchBypassDomains))
                << host;
            bool inList = false, inBlockedList = false;
            for (const auto& [category, domains] : p->serverBlocklists) {
                const bool hit = verdict::suffixMatches(host, domains);
                inList |= hit;
                inBlockedList |= hit && p->blockedCategories.contains(category);
            }
            EXPECT_EQ(match.has(DomainIndex::serverList), inList) << host;
            EXPECT_EQ(match.has(DomainIndex::blockedServerList), inBlockedList) << host;
            serverListed += inList;
        }
        EXPECT_EQ(serverListed, 5u) << "the table reaches every list";
        EXPECT_TRUE(p->domainIndex.gamingBlocked);
    }
    EXPECT_TRUE(provider->isBlockedBySpecificity("x.both.test"));
    EXPECT_FALSE(provider->isBlockedBySpecificity("misc.test")) << "a list of no blocked category blocks nothing";
    EXPECT_FALSE(provider->isBlockedBySpecificity("mixed.case.test")) << "block entries are matched as written";
}
