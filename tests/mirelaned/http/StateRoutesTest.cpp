#include "mirelaned/http/StateRoutes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "../core/DaemonStateTestSupport.h"
#include "MirelaneApple/api/PolicyRuleDTO.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "mirelaned/activity/TabCloser.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using nlohmann::json;
using testing::StateWorld;
using testing::waitUntil;

struct RoutesWorld {
    StateWorld world;
    std::unique_ptr<DaemonState> state;

    // `arrange` sets the world up before the state starts.
    explicit RoutesWorld(const std::function<void(StateWorld&)>& arrange = {}) {
        if (arrange) arrange(world);
        state = world.start();
    }

    static HTTPRequest post(std::optional<std::string> body) {
        HTTPRequest r;
        r.method = "POST";
        r.body = std::move(body);
        return r;
    }
    static HTTPRequest get(std::string rawPath) {
        HTTPRequest r;
        r.method = "GET";
        r.rawPath = rawPath;
        r.path = rawPath.substr(0, rawPath.find('?'));
        return r;
    }
    std::vector<PolicyRule> rules() const { return state->read([](const auto& f) { return f.rules; }); }
    std::optional<PolicyRule> rule(const std::string& id) const {
        for (const PolicyRule& r : rules())
            if (r.id == id) return r;
        return std::nullopt;
    }
    std::string addRule(const json& body) {
        const HTTPResponse r = handleRulesAdd(post(body.dump()), *state, world.clock);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).value("ruleId", "");
    }
};

std::vector<std::string> idsOf(const std::vector<PolicyRule>& rules) {
    std::vector<std::string> out;
    for (const PolicyRule& r : rules) out.push_back(r.id);
    return out;
}

TEST(StateRoutes, AnEditThatCannotBeSavedAnswers500AndIsUndone) {
    RoutesWorld w;
    const std::string kept = w.addRule({{"type", "domain"}, {"target", "kept.example"}, {"action", "block"}});
    const auto before = w.rules();
    // A folder where the state file belongs: every save fails, the file stays.
    std::filesystem::remove(StateWorld::statePath());
    std::filesystem::create_directories(StateWorld::statePath());

    auto add = handleRulesAdd(RoutesWorld::post(R"({"type":"domain","target":"lost.example","action":"block"})"),
                              *w.state, w.world.clock);
    EXPECT_EQ(add.status, 500);
    EXPECT_TRUE(add.body.starts_with(R"({"error":"could not save state: )")) << add.body;
    EXPECT_EQ(idsOf(w.rules()), idsOf(before));
    EXPECT_EQ(handleRules(*w.state).body.find("lost.example"), std::string::npos);

    auto toggle = handleRulesToggle(RoutesWorld::post(json{{"id", kept}, {"enabled", false}}.dump()), *w.state);
    EXPECT_EQ(toggle.status, 500);
    EXPECT_TRUE(w.rule(kept)->enabled);
    auto remove = handleRulesRemove(RoutesWorld::post(json{{"id", kept}}.dump()), *w.state);
    EXPECT_EQ(remove.status, 500);
    EXPECT_EQ(idsOf(w.rules()), idsOf(before));

    // The failure shows in the operation log (mirelaned.log, recent errors).
    bool recorded = false;
    for (const auto& line : w.world.opLog->recentLines())
        recorded = recorded || line.find("saveState failed: ") != std::string::npos;
    EXPECT_TRUE(recorded);

    // Saving again works once the disk does; a restart has what was acknowledged.
    std::filesystem::remove(StateWorld::statePath());
    EXPECT_EQ(handleRulesToggle(RoutesWorld::post(json{{"id", kept}, {"enabled", false}}.dump()), *w.state).status,
              200);
    auto again = w.world.start();
    const auto restored = again->read([](const auto& f) { return f.rules; });
    EXPECT_EQ(idsOf(restored), idsOf(before));
}

TEST(StateRoutes, OnAFullDiskEveryAcknowledgedRuleSurvivesARestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    StateWorld world;
    const auto folder = DaemonState::stateFilePath().parent_path();
    std::filesystem::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{folder};

    auto state = world.start();
    std::vector<std::string> acknowledged;
    std::optional<std::string> refusedTarget;
    for (int i = 0; i < 2000 && !refusedTarget; ++i) {
        const std::string target = "site" + std::to_string(i) + ".example";
        const auto r = handleRulesAdd(
            RoutesWorld::post(json{{"type", "domain"}, {"target", target}, {"action", "block"}}.dump()), *state,
            world.clock);
        if (r.status == 200) {
            acknowledged.push_back(json::parse(r.body).at("ruleId"));
        } else {
            EXPECT_EQ(r.status, 500);
            EXPECT_NE(r.body.find("could not save state: "), std::string::npos) << r.body;
            refusedTarget = target;
        }
    }
    ASSERT_TRUE(refusedTarget) << "the small disk never filled";
    EXPECT_EQ(handleRules(*state).body.find(*refusedTarget), std::string::npos);
    auto restarted = world.start();
    const auto restored = idsOf(restarted->read([](const auto& f) { return f.rules; }));
    for (const auto& id : acknowledged)
        EXPECT_NE(std::find(restored.begin(), restored.end(), id), restored.end()) << id;
}

TEST(StateRoutes, EventsReadFromTheClientsOffset) {
    RoutesWorld w;
    const auto path = w.world.root.path() / "events.jsonl";
    const std::string line1 = R"({"t":1,"cat":"filter","kind":"block","target":"a.test"})";
    const std::string line2 = R"({"t":2,"cat":"app","kind":"block"})";
    StateWorld::write(path, line1 + "\n" + line2 + "\nnot json\n{\"t\":3");
    const auto size = std::filesystem::file_size(path);

    struct Case {
        std::string target;
        std::size_t events;
        std::uint64_t next;
    } cases[] = {
        {"/events", 2, size},
        {"/events?offset=abc", 2, size},
        {"/events?offset=" + std::to_string(line1.size() + 1), 1, size},
        {"/events?offset=+" + std::to_string(line1.size() + 1), 1, size},
        {"/events?offset=999999", 2, size},  // beyond the end: the file was replaced
        {"/events?offset=99999999999999999999999", 2, size},
    };
    for (const Case& c : cases) {
        const HTTPResponse r = handleEvents(RoutesWorld::get(c.target), path);
        const json body = json::parse(r.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(body["events"].size(), c.events) << c.target;
        EXPECT_EQ(body["nextOffset"].get<std::uint64_t>(), c.next) << c.target;
    }
    const json missing = json::parse(handleEvents(RoutesWorld::get("/events?offset=7"), path.string() + "x").body);
    EXPECT_EQ(missing, json::parse(R"({"events":[],"nextOffset":7})"));

    // An event a local program posted keeps its marker on the way out.
    StateWorld::write(path, R"({"t":4,"cat":"tamper","kind":"tamper","app":"Mirelane","via":"local"})" "\n");
    const json posted = json::parse(handleEvents(RoutesWorld::get("/events"), path).body);
    ASSERT_EQ(posted["events"].size(), 1u);
    EXPECT_EQ(posted["events"][0].value("via", ""), "local") << posted.dump();
}

TEST(StateRoutes, RulesListEveryRuleWithoutSource) {
    RoutesWorld w;
    const std::string limited =
        w.addRule({{"type", "app"}, {"target", "Minecraft"}, {"action", "timeLimit"}, {"dailyMinutes", 60}});
    const std::string plain = w.addRule({{"type", "domain"}, {"target", "example.com"}, {"action", "block"}});
    // Downtime is a device block by its hours: the list carries them, or
    // the app could not tell it from any other screen-time rule.
    const std::string downtime =
        w.addRule({{"type", "device"},
                   {"target", "Mac"},
                   {"action", "block"},
                   {"schedule", {{"daysOfWeek", {1, 2, 3}}, {"startTime", "21:00"}, {"endTime", "07:00"}}}});
    ASSERT_EQ(handleRulesToggle(RoutesWorld::post(json{{"id", plain}, {"enabled", false}}.dump()), *w.state).status,
              200);
    const json body = json::parse(handleRules(*w.state).body);
    bool sawLimited = false, sawPlain = false, sawDowntime = false;
    for (const json& dto : body["rules"]) {
        EXPECT_FALSE(dto.contains("source"));
        if (dto["id"] == downtime) {
            sawDowntime = true;
            EXPECT_EQ(dto["schedule"], (json{{"daysOfWeek", {1, 2, 3}}, {"startTime", "21:00"}, {"endTime", "07:00"}}));
            // As the app reads it: the row says Downtime and its hours.
            const PolicyRule shown = wireJSONDecoder().decode<PolicyRuleDTO>(dto.dump())->toPolicyRule(Date{});
            ASSERT_TRUE(shown.schedule);
            EXPECT_EQ(shown.schedule->startTime, "21:00");
            EXPECT_EQ(shown.schedule->endTime, "07:00");
        } else {
            EXPECT_FALSE(dto.contains("schedule")) << dto.dump();
        }
        if (dto["id"] == limited) {
            sawLimited = true;
            EXPECT_EQ(dto["dailyMinutes"], 60);
            EXPECT_EQ(dto["action"], "timeLimit");
        }
        if (dto["id"] == plain) {
            sawPlain = true;
            EXPECT_FALSE(dto.contains("dailyMinutes"));
            EXPECT_EQ(dto["enabled"], false);
        }
    }
    EXPECT_TRUE(sawLimited && sawPlain && sawDowntime);
}

TEST(StateRoutes, ScreenTimeListsTheTopTenAsTexts) {
    RoutesWorld w;
    std::map<std::string, std::int64_t> usage;
    for (int i = 1; i <= 12; ++i) usage["app" + std::to_string(i)] = i;
    w.state->withUsageCache([&](DaemonState::UsageCache& c) {
        c.usageCache = usage;
        c.usageCacheAt = w.world.clock.now();
    });
    const json body = json::parse(handleScreenTime(*w.state).body);
    EXPECT_EQ(body["totalMinutes"], 78);
    ASSERT_EQ(body["apps"].size(), 10u);
    EXPECT_EQ(body["apps"][0], json::parse(R"({"bundleId":"app12","minutes":"12"})"));
    EXPECT_EQ(body["apps"][9]["minutes"], "3");
}

TEST(StateRoutes, WhyBlockedNeedsAHostAndPassesItUnchanged) {
    RoutesWorld w;
    for (const char* target : {"/diag/why-blocked", "/diag/why-blocked?host="}) {
        const HTTPResponse r = handleWhyBlocked(RoutesWorld::get(target), *w.state);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"missing host query param"})");
    }
    w.addRule({{"type", "domain"}, {"target", "example.com"}, {"action", "block"}});
    const json body = json::parse(handleWhyBlocked(RoutesWorld::get("/diag/why-blocked?host=WWW.Example.COM"), *w.state).body);
    EXPECT_EQ(body["host"], "WWW.Example.COM");
    EXPECT_EQ(body["blocked"], true);
    EXPECT_EQ(body["matchedEntry"], "example.com");
}

TEST(StateRoutes, RulesAddRefusesBadBodiesTypesAndTargets) {
    RoutesWorld w;
    struct Case {
        std::optional<std::string> body;
        std::string reply;
    } cases[] = {
        {std::nullopt, R"({"error":"invalid request body"})"},
        {"not json", R"({"error":"invalid request body"})"},
        {R"({"type":"domain","action":"block"})", R"({"error":"invalid request body"})"},
        {R"({"type":"domain","target":5,"action":"block"})", R"({"error":"invalid request body"})"},
        {R"({"type":"Domain","target":"a.test","action":"block"})", R"({"error":"invalid rule type or action"})"},
        {R"({"type":"website","target":"a.test","action":"block"})", R"({"error":"invalid rule type or action"})"},
        {R"({"type":"domain","target":"a.test","action":"Block"})", R"({"error":"invalid rule type or action"})"},
        {R"({"type":"domain","target":"","action":"block"})", R"({"error":"rule target is empty"})"},
        {R"({"type":"app","target":"  \t ","action":"block"})", R"({"error":"rule target is empty"})"},
        {R"({"type":"domain","target":" www. ","action":"block"})", R"({"error":"rule target is empty"})"},
    };
    const auto before = w.rules().size();
    for (const Case& c : cases) {
        const HTTPResponse r = handleRulesAdd(RoutesWorld::post(c.body), *w.state, w.world.clock);
        EXPECT_EQ(r.status, 400) << c.body.value_or("(none)");
        EXPECT_EQ(r.body, c.reply) << c.body.value_or("(none)");
    }
    EXPECT_EQ(w.rules().size(), before);
}

// A website rule needs a site: a host name with a registrable domain. A word
// ("Fortnite") or a domain ending ("com", which would block every .com site)
// is refused with a sentence the add-rule sheet shows.
TEST(StateRoutes, RulesAddRefusesWebsiteTargetsThatNameNoSite) {
    RoutesWorld w;
    const std::string notAnAddress = " isn't a website address, so the rule would match nothing. Enter a site such "
                                     "as tiktok.com.";
    const std::string anEnding = " is a domain ending shared by many sites, not one site. Enter a site such as "
                                 "tiktok.com.";
    struct Case {
        std::string target;
        std::optional<std::string> refusal;  // none: stored, normalised
        std::string stored = {};
    } cases[] = {
        {"Fortnite", "\"fortnite\"" + notAnAddress},
        {"com", "\"com\"" + notAnAddress},
        {"www.com", "\"com\"" + notAnAddress},
        {"co.uk", "\"co.uk\"" + anEnding},
        {"Gov.UK.", "\"gov.uk\"" + anEnding},
        {"https://tiktok.com/", "\"https://tiktok.com/\"" + notAnAddress},
        {"tik tok.com", "\"tik tok.com\"" + notAnAddress},
        {"tiktok..com", "\"tiktok..com\"" + notAnAddress},
        {"-tiktok.com", "\"-tiktok.com\"" + notAnAddress},
        {"*.tiktok.com", "\"*.tiktok.com\"" + notAnAddress},
        {std::string(64, 'a') + ".com", "\"" + std::string(64, 'a') + ".com\"" + notAnAddress},
        {"TikTok.com", std::nullopt, "tiktok.com"},
        {"news.bbc.co.uk", std::nullopt, "news.bbc.co.uk"},
        {"my-site.github.io", std::nullopt, "my-site.github.io"},
        {"b\u00fccher.de", std::nullopt, "xn--bcher-kva.de"},
        {"BÜCHER.de", std::nullopt, "xn--bcher-kva.de"},
        {"www.M\u00fcnchen.DE.", std::nullopt, "xn--mnchen-3ya.de"},
        {"b\u00fccher .de", "\"b\u00fccher .de\"" + notAnAddress},
        {"a.test", std::nullopt, "a.test"},
        // The hosts check of the parent's commands and the policy pull holds here too.
        {"a\u0085b.test", "\"a\u0085b.test\"" + notAnAddress},
        {"a..test", "\"a..test\"" + notAnAddress},
    };
    for (const Case& c : cases) {
        const auto before = w.rules().size();
        const json body = {{"type", "domain"}, {"target", c.target}, {"action", "block"}};
        const HTTPResponse r = handleRulesAdd(RoutesWorld::post(body.dump()), *w.state, w.world.clock);
        if (c.refusal) {
            EXPECT_EQ(r.status, 400) << c.target;
            EXPECT_EQ(json::parse(r.body, nullptr, false), (json{{"error", *c.refusal}})) << c.target;
            EXPECT_EQ(w.rules().size(), before) << c.target;
        } else {
            ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
            const auto id = json::parse(r.body)["ruleId"].get<std::string>();
            ASSERT_TRUE(w.rule(id)) << c.target;
            EXPECT_EQ(w.rule(id)->target, c.stored);
        }
    }
}

TEST(StateRoutes, RulesAddBuildsTheRule) {
    RoutesWorld w;
    const std::string domain = w.addRule({{"type", "domain"}, {"target", " WWW.Example.com. "}, {"action", "block"}});
    ASSERT_EQ(domain.size(), 36u);
    EXPECT_EQ(domain, [&] {
        std::string up = domain;
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return up;
    }());
    const auto d = w.rule(domain);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->target, "example.com");
    EXPECT_TRUE(d->enabled);
    EXPECT_EQ(d->createdAt, w.world.clock.now());
    EXPECT_FALSE(d->timeLimit);
    EXPECT_FALSE(d->expiresAt);

    const auto limited = w.rule(w.addRule({{"type", "app"}, {"target", "Minecraft"}, {"action", "timeLimit"}, {"dailyMinutes", 60}}));
    ASSERT_TRUE(limited && limited->timeLimit);
    EXPECT_EQ(limited->timeLimit->dailyMinutes, 60);
    EXPECT_EQ(limited->timeLimit->usedMinutes, 0);
    const auto bare = w.rule(w.addRule({{"type", "app"}, {"target", "Minecraft"}, {"action", "timeLimit"}}));
    EXPECT_FALSE(bare->timeLimit);

    const auto scheduled = w.rule(w.addRule({{"type", "device"},
                                             {"target", "Mac"},
                                             {"action", "block"},
                                             {"schedule", {{"daysOfWeek", json::array()}, {"startTime", "late"}, {"endTime", "25:99"}}}}));
    ASSERT_TRUE(scheduled && scheduled->schedule);
    EXPECT_TRUE(scheduled->schedule->daysOfWeek.empty());
    EXPECT_EQ(scheduled->schedule->startTime, "late");

    // Saved: a restarted state sees the rule.
    w.state.reset();
    auto again = w.world.start();
    EXPECT_TRUE(std::ranges::any_of(again->read([](const auto& f) { return f.rules; }),
                                    [&](const PolicyRule& r) { return r.id == domain; }));
}

TEST(StateRoutes, ToggleAndRemove) {
    RoutesWorld w;
    const std::string id = w.addRule({{"type", "domain"}, {"target", "a.test"}, {"action", "block"}});
    auto toggle = [&](const std::string& body) { return handleRulesToggle(RoutesWorld::post(body), *w.state); };
    EXPECT_EQ(toggle(json{{"id", id}, {"enabled", "true"}}.dump()).body, R"({"error":"invalid request body"})");
    EXPECT_EQ(toggle(json{{"id", id}, {"enabled", false}}.dump()).body, R"({"success":true})");
    EXPECT_FALSE(w.rule(id)->enabled);
    EXPECT_EQ(toggle(json{{"id", "nope"}, {"enabled", true}}.dump()).body, R"({"success":true})");
    EXPECT_EQ(handleRulesRemove(RoutesWorld::post(json{{"id", id.substr(0, 8)}}.dump()), *w.state).body,
              R"({"success":true})");
    EXPECT_TRUE(w.rule(id));
    EXPECT_EQ(handleRulesRemove(RoutesWorld::post(json{{"id", id}}.dump()), *w.state).body, R"({"success":true})");
    EXPECT_FALSE(w.rule(id));
    EXPECT_EQ(handleRulesRemove(RoutesWorld::post(std::nullopt), *w.state).status, 400);
}

TEST(StateRoutes, AnEditThatBlocksAnAppQuitsItAsTheParentsCommandWould) {
    // Chrome shows a tab of each site; the sim closes none, it records.
    auto closer = std::make_shared<RecordingTabCloser>();
    RoutesWorld w([&](StateWorld& world) {
        world.tabCloser = closer;
        world.loadDetailedTabs = [&world] {
            OpenTabsLoader::DetailedSnapshot tabs;
            tabs.snapshotAt = world.clock.now();
            for (const char* host : {"example.org", "www.netflix.com"}) {
                TabEntry tab;
                tab.browser = "Google Chrome";
                tab.host = host;
                tab.url = std::string("https://") + host + "/";
                tabs.tabs.push_back(std::move(tab));
            }
            return std::optional(tabs);
        };
    });
    auto closed = [&] {
        std::vector<std::string> hosts;
        for (const auto& [host, browser] : closer->closings()) hosts.push_back(host);
        return hosts;
    };
    SimAppProcesses& running = w.world.simProcesses;
    auto signalled = [&](pid_t pid) {
        return std::ranges::count(running.signals(), std::pair<pid_t, int>{pid, SIGTERM});
    };
    auto idOf = [&](const std::string& target) {
        for (const PolicyRule& r : w.rules())
            if (r.target == target) return r.id;
        return std::string();
    };
    auto toggle = [&](const std::string& id, bool enabled) {
        EXPECT_EQ(handleRulesToggle(RoutesWorld::post(json{{"id", id}, {"enabled", enabled}}.dump()), *w.state).body,
                  R"({"success":true})");
    };
    running.setApp("com.hnc.Discord", {700});
    running.setApp("com.netflix.Netflix", {710});
    running.setApp("org.mozilla.firefox", {720});

    // Out of the box messaging is blocked; switched off, Discord is free.
    toggle(idOf("messaging"), false);
    EXPECT_EQ(signalled(700), 0);
    // A domain blocks no app: nothing is quit, not even the browser; its
    // open tab is closed.
    w.addRule({{"type", "domain"}, {"target", "example.org"}, {"action", "block"}});
    EXPECT_EQ(signalled(720), 0);
    EXPECT_TRUE(waitUntil([&] { return closed() == std::vector<std::string>{"example.org"}; })) << closed().size();

    // An app block quits the app (and, as every such command does, the
    // unapproved browsers); so does switching it on again, and a category.
    const std::string discord = w.addRule({{"type", "app"}, {"target", "Discord"}, {"action", "block"}});
    EXPECT_EQ(signalled(700), 1);
    EXPECT_EQ(signalled(720), 1);
    toggle(discord, false);
    running.setApp("com.hnc.Discord", {701});
    toggle(discord, true);
    EXPECT_EQ(signalled(701), 1);
    w.addRule({{"type", "category"}, {"target", "streaming"}, {"action", "block"}});
    EXPECT_EQ(signalled(710), 1);
    EXPECT_TRUE(waitUntil([&] { return std::ranges::count(closed(), "www.netflix.com") == 1; })) << closed().size();
    // Removing the allow that kept an app free blocks it again.
    const std::string allow = w.addRule({{"type", "app"}, {"target", "Netflix"}, {"action", "allow"}});
    running.setApp("com.netflix.Netflix", {711});
    EXPECT_EQ(handleRulesRemove(RoutesWorld::post(json{{"id", allow}}.dump()), *w.state).body, R"({"success":true})");
    EXPECT_EQ(signalled(711), 1);
}

TEST(StateRoutes, DisarmStartsAndEndsCompetitionMode) {
    RoutesWorld w;
    auto disarm = [&](const std::string& body) { return handleDisarm(RoutesWorld::post(body), *w.state); };
    auto expiry = [&] { return w.state->read([](const auto& f) { return f.competitionModeExpiresAt; }); };
    EXPECT_EQ(disarm(R"({"enabled":true})").body, R"({"success":true})");
    EXPECT_EQ(expiry(), w.world.clock.now() + std::chrono::minutes(360));
    EXPECT_EQ(disarm(R"({"enabled":true,"durationMinutes":90})").body, R"({"success":true})");
    EXPECT_EQ(expiry(), w.world.clock.now() + std::chrono::minutes(90));
    EXPECT_TRUE(w.state->read([](const auto& f) { return f.competitionMode; }));
    // A duration beyond every calendar saturates instead of wrapping into the past.
    EXPECT_EQ(disarm(R"({"enabled":true,"durationMinutes":9223372036854775807})").status, 200);
    EXPECT_GT(*expiry(), w.world.clock.now() + std::chrono::hours(24 * 365 * 100));
    EXPECT_EQ(disarm(R"({"enabled":false})").body, R"({"success":true})");
    EXPECT_FALSE(w.state->read([](const auto& f) { return f.competitionMode; }));
    EXPECT_EQ(disarm(R"({"enabled":false})").body, R"({"success":true})");
    EXPECT_EQ(disarm(R"({"enabled":"yes"})").body, R"({"error":"invalid request body"})");
}

TEST(StateRoutes, DebugDisarmLayers) {
    RoutesWorld w;
    auto debug = [&](const json& body) { return handleDebugDisarm(RoutesWorld::post(body.dump()), *w.state); };
    const HTTPResponse unknown = debug({{"layer", "Filter"}, {"disarmed", true}});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, R"({"error":"unknown layer: Filter"})");
    // A layer text cannot shape the reply.
    EXPECT_EQ(json::parse(debug({{"layer", "x\",\"success\":true,\"y\":\""}, {"disarmed", true}}).body).size(), 1u);

    for (const char* layer : {"filter", "es", "dns", "chromePrefs"})
        EXPECT_EQ(debug({{"layer", layer}, {"disarmed", true}}).body, R"({"success":true})") << layer;
    const auto flags = w.state->read([](const auto& f) {
        return std::array{f.filterDebugDisarmed, f.esDebugDisarmed, f.dnsDebugDisarmed, f.chromePrefsDebugDisarmed};
    });
    EXPECT_EQ(flags, (std::array{true, true, true, true}));
    const json saved = json::parse(StateWorld::contents(StateWorld::statePath()));
    EXPECT_EQ(saved["esDebugDisarmed"], true);
    EXPECT_EQ(debug({{"layer", "es"}, {"disarmed", false}}).body, R"({"success":true})");
    EXPECT_FALSE(w.state->read([](const auto& f) { return f.esDebugDisarmed; }));
}

}  // namespace
}  // namespace mirelane
