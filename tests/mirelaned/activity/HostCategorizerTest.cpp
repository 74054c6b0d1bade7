#include "mirelaned/activity/HostCategorizer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "MirelaneApple/report/DeviceIdentitySource.h"
#include "MirelaneApple/report/MLReport.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/enforcement/BlocklistUpdater.h"
#include "mirelaned/enforcement/CategoriesMap.h"
#include "mirelaned/enforcement/ServerBlocklists.h"
#include "support/FakeHttpServer.h"
#include "support/ResidentMemory.h"

namespace mirelane {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;

class RecordingSender : public ReportSending {
public:
    void encryptAndSend(MLReport report, std::optional<std::string>, std::optional<std::int64_t>) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::get<SiteAttentionReport>(report.data.payload));
        types_.push_back(report.type);
    }
    std::vector<SiteAttentionReport> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<MLReport::ReportType> types() const {
        std::lock_guard lock(mutex_);
        return types_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<SiteAttentionReport> sent_;
    std::vector<MLReport::ReportType> types_;
};

json reply(const std::string& action, const std::string& category, std::optional<bool> recreational) {
    json j = {{"category", category}, {"label", "Label " + category}, {"blurb", "About " + category},
              {"suggested_action", action}, {"source", "model"}};
    if (recreational) j["recreational"] = *recreational;
    return j;
}

class HostCategorizerTest : public ::testing::Test {
protected:
    HostCategorizerTest() {
        testing::overwriteFile(mapFile, R"({"categories": {"games.example": {"c": "gaming", "r": true},
                                             "news.example": {"c": "news", "r": false}}})");
        categorizer = std::make_unique<HostCategorizer>(
            *state, sender,
            HostCategorizer::Options{.mdmEnrolled = [this] { return enrolled; },
                                     .loadOpenTabs = [this] { return openTabs; },
                                     .categories = &categories,
                                     .diagLog =
                                         [this](std::string_view line) {
                                             std::lock_guard lock(mutex);
                                             diags.emplace_back(line);
                                         },
                                     .clock = &world.clock,
                                     .fetcher = {},
                                     .serverBaseURL = server.baseUrl()});
    }
    void answer(int status, const std::string& body) {
        server.setDefault(FakeHttpServer::Response{.status = status, .body = body,
                                                   .headers = {{"Content-Type", "application/json"}}});
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex);
        return diags;
    }
    std::vector<std::string> linesWith(const std::string& text) {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    std::set<std::string> allowed() {
        return state->read([](const DaemonState::Fields& f) { return f.aiClassifiedAllowedDomains; });
    }
    std::vector<PolicyRule> rules() {
        return state->read([](const DaemonState::Fields& f) { return f.rules; });
    }
    OpenTabsLoader::Snapshot tabsWithToday(std::set<std::string> today, bool fdaBlocked = false) {
        OpenTabsLoader::Snapshot s;
        s.todayHosts = std::move(today);
        s.fdaBlocked = fdaBlocked;
        return s;
    }

    testing::StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();
    FakeHttpServer server;
    RecordingSender sender;
    testing::TempDir dir;
    std::filesystem::path mapFile = dir.path() / "categories.json";
    CategoriesMap categories{mapFile};
    std::optional<bool> enrolled = true;
    std::optional<OpenTabsLoader::Snapshot> openTabs;
    std::mutex mutex;
    std::vector<std::string> diags;
    std::unique_ptr<HostCategorizer> categorizer;
};

TEST_F(HostCategorizerTest, RequestsAreSignedWithTheDeviceKeyAndCarryTheListedKeys) {
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import nacl' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-nacl is needed to check the signature independently";
    answer(200, reply("allow", "news", false).dump());
    categorizer->handleUncategorizedDwell("new-site.test", 1);
    ASSERT_EQ(server.requestCount(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/categorize_site");
    EXPECT_EQ(request.header("content-type"), "application/json");
    const auto body = json::parse(request.body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    std::set<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.insert(k);
    // The page cannot be fetched from a sandbox root: no page fields.
    EXPECT_EQ(keys, (std::set<std::string>{"sender_public_key", "host", "timestamp", "signature"}));
    EXPECT_EQ(body["host"], "new-site.test");
    EXPECT_EQ(body["timestamp"], toUnixSecondsFloor(world.clock.now()));
    // python3-nacl verifies "categorize:<host>:<timestamp>" under the sent key.
    const std::string script =
        "import base64,json,sys\n"
        "from nacl.signing import VerifyKey\n"
        "b=json.loads(sys.stdin.read())\n"
        "msg=('categorize:%s:%d' % (b['host'], b['timestamp'])).encode()\n"
        "VerifyKey(base64.b64decode(b['sender_public_key'])).verify(msg, base64.b64decode(b['signature']))\n"
        "print('verified')\n";
    ProcessRequest verify;
    verify.argv = {"/usr/bin/python3", "-c", script};
    verify.stdinData = request.body;
    const auto result = ProcessRunner::shared().run(verify);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 0) << result->standardError;
    EXPECT_EQ(result->standardOutput, "verified\n");
    EXPECT_EQ(allowed(), std::set<std::string>{"new-site.test"});
}

TEST_F(HostCategorizerTest, TheFetchedPagesTitleAndDescriptionGoWithTheRequest) {
    FakeHttpServer site;
    site.setDefault(FakeHttpServer::Response{
        .status = 200,
        .body = "<title> Puzzle &amp; Play </title><meta name=\"description\" content=\"Free games\">",
        .headers = {{"Content-Type", "text/html"}}});
    HostCategorizer withPages(*state, sender,
                              HostCategorizer::Options{.categories = &categories,
                                                       .diagLog = [](std::string_view) {},
                                                       .clock = &world.clock,
                                                       .fetcher = {.loopbackPortForTesting = site.port()},
                                                       .serverBaseURL = server.baseUrl()});
    answer(200, reply("allow", "games", false).dump());
    const std::string host = "127.0.0.1:" + std::to_string(site.port());
    withPages.handleUncategorizedDwell(host, 1);
    ASSERT_EQ(server.requestCount(), 1u);
    const auto body = json::parse(server.requests()[0].body, nullptr, false);
    EXPECT_EQ(body.value("page_title", ""), "Puzzle & Play");
    EXPECT_EQ(body.value("page_description", ""), "Free games");
    EXPECT_EQ(body.value("host", ""), host);
}

TEST_F(HostCategorizerTest, ActsOnTheServersSuggestion) {
    // "block" twice: one rule; the host leaves the allowed list.
    state->update([](DaemonState::Fields& f) { f.aiClassifiedAllowedDomains.insert("bad.test"); });
    answer(200, reply("block", "adult", false).dump());
    categorizer->handleUncategorizedDwell("bad.test", 1);
    categorizer->handleUncategorizedDwell("bad.test", 1);
    std::size_t blocks = 0;
    for (const auto& r : rules())
        if (r.type == PolicyRule::RuleType::domain && r.target == "bad.test" &&
            r.action == PolicyRule::RuleAction::block && r.enabled)
            ++blocks;
    EXPECT_EQ(blocks, 1u);
    EXPECT_FALSE(allowed().contains("bad.test"));
    EXPECT_EQ(linesWith("bad.test \u2192 adult (not recreational) \u2014 no suggestion").size(), 2u);

    struct Case {
        const char* why;
        json reply;
        bool allowedAfter;
        std::size_t alerts;
    };
    const Case cases[] = {
        {"allow", reply("allow", "news", false), true, 0},
        {"ask, unknown", reply("ask", "unknown", false), true, 0},
        {"ask, Unknown in another case goes on to the tabs test", reply("ask", "Unknown", false), false, 0},
        {"an unexpected action changes nothing", reply("maybe", "news", false), false, 0},
    };
    openTabs = tabsWithToday({"elsewhere.test"});
    int n = 0;
    for (const Case& c : cases) {
        const std::string host = "site" + std::to_string(++n) + ".test";
        answer(200, c.reply.dump());
        const auto before = sender.sent().size();
        categorizer->handleUncategorizedDwell(host, 1);
        EXPECT_EQ(allowed().contains(host), c.allowedAfter) << c.why;
        EXPECT_EQ(sender.sent().size() - before, c.alerts) << c.why;
    }
    EXPECT_EQ(linesWith("unexpected action 'maybe' for site4.test").size(), 1u);
    EXPECT_EQ(linesWith("HostCategorizer: suppressing ask-alert (host len=10) \u2014 not in open-tabs snapshot, "
                        "treating as embed/CDN")
                  .size(),
              1u);
}

TEST_F(HostCategorizerTest, AskAndRecreationalSendsTwoAlertsUnlessTheCategoryIsTemporarilyAllowed) {
    openTabs = tabsWithToday({"fun.test"});
    answer(200, reply("ask", "Gaming", true).dump());
    categorizer->handleUncategorizedDwell("fun.test", 7);
    auto sent = sender.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].minutesToday, 0);
    EXPECT_EQ(sent[0].thresholdMinutes, 0);
    EXPECT_EQ(sent[0].visitCountToday, 0);
    EXPECT_EQ(sent[1].minutesToday, 7);
    EXPECT_EQ(sent[1].thresholdMinutes, 7);
    EXPECT_EQ(sent[1].visitCountToday, std::nullopt);
    for (const auto& s : sent) {
        EXPECT_EQ(s.host, "fun.test");
        EXPECT_EQ(s.category, "Gaming");
        EXPECT_EQ(s.label, "Label Gaming");
        EXPECT_EQ(s.blurb, "About Gaming");
        EXPECT_EQ(s.routeURL, std::nullopt);
    }
    for (auto t : sender.types()) EXPECT_EQ(t, MLReport::ReportType::siteAttentionAlert);

    // An unexpired allow of the category (in another case) silences the ask alert only.
    PolicyRule allow;
    allow.id = "allow-gaming";
    allow.type = PolicyRule::RuleType::category;
    allow.target = "GAMING";
    allow.action = PolicyRule::RuleAction::allow;
    allow.expiresAt = world.clock.now() + std::chrono::hours(1);
    ASSERT_TRUE(state->addRule(allow));
    categorizer->handleUncategorizedDwell("fun.test", 9);
    sent = sender.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].minutesToday, 9);
    EXPECT_EQ(linesWith("HostCategorizer: fun.test \u2192 gaming/ask suppressed \u2014 gaming temporarily allowed").size(),
              1u);
    // Expired, it no longer does.
    world.clock.advance(std::chrono::hours(2));
    categorizer->handleUncategorizedDwell("fun.test", 9);
    EXPECT_EQ(sender.sent().size(), 5u);
}

TEST_F(HostCategorizerTest, ServerFailures) {
    for (int status : {404, 500, 302}) {
        answer(status, "{}");
        categorizer->handleUncategorizedDwell("quiet.test", 1);
    }
    EXPECT_TRUE(linesWith("quiet.test").empty()) << "no line for a status other than 200";
    EXPECT_EQ(server.requestCount(), 3u);
    json noSource = reply("allow", "news", false);
    noSource.erase("source");
    answer(200, noSource.dump());
    categorizer->handleUncategorizedDwell("quiet.test", 1);
    const auto failed = linesWith("HostCategorizer.dwell: quiet.test request failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("source"), std::string::npos) << failed[0];
    EXPECT_TRUE(allowed().empty());
}

TEST_F(HostCategorizerTest, AlertsFromTheSliceAndTheServedMap) {
    categorizer->handleCategorizedDwell("video.example", "video", true, 15, "video.example/watch");
    categorizer->handleCategorizedDwell("video.example", "education", false, 15, "video.example/learn");
    enrolled = std::nullopt;
    categorizer->handleCategorizedDwell("video.example", "video", true, 30, std::nullopt);
    categorizer->handleUncategorizedDwell("games.example", 60);
    categorizer->handleUncategorizedDwell("news.example", 60);
    categorizer->handleUncategorizedDwell("sub.games.example", 60);  // not found by its parent: asks the server
    const auto sent = sender.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].routeURL, "video.example/watch");
    EXPECT_EQ(sent[0].blurb, "blocking video.example also blocks its other sections");
    EXPECT_EQ(sent[0].autoCloseSupported, true);
    EXPECT_EQ(sent[0].minutesToday, 15);
    EXPECT_EQ(sent[0].category, "video");
    EXPECT_EQ(sent[1].routeURL, std::nullopt);
    EXPECT_EQ(sent[1].autoCloseSupported, false);
    EXPECT_EQ(sent[2].host, "games.example");
    EXPECT_EQ(sent[2].minutesToday, 60);
    EXPECT_EQ(sent[2].thresholdMinutes, 60);
    EXPECT_EQ(sent[2].category, "gaming");
    EXPECT_EQ(sent[2].label, std::nullopt);
    EXPECT_EQ(sent[2].blurb, std::nullopt);
    EXPECT_EQ(sent[2].routeURL, std::nullopt);
    EXPECT_EQ(sent[2].autoCloseSupported, std::nullopt);
    EXPECT_EQ(linesWith("video.example dual-use recreational slice=video route=video.example/watch dwell=15m").size(), 1u);
    EXPECT_EQ(linesWith("video.example dual-use recreational slice=video route=video.example dwell=30m").size(), 1u);
    EXPECT_EQ(linesWith("video.example dual-use slice=education (not recreational) \u2014 no suggestion").size(), 1u);
    EXPECT_EQ(linesWith("news.example from served map \u2192 news recreational=false dwell=60m").size(), 1u);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HostCategorizerTest, WithoutADeviceKeyNothingIsFetchedOrSent) {
    state->update([](DaemonState::Fields& f) { f.keyPair.reset(); });
    categorizer->handleUncategorizedDwell("new.test", 1);
    EXPECT_EQ(server.requestCount(), 0u);
    categorizer->handleUncategorizedDwell("games.example", 3);
    EXPECT_TRUE(sender.sent().empty());
    EXPECT_EQ(linesWith("sendSiteAttentionAlert skipped (keyPair not loaded): host=games.example minutes=3").size(), 1u);
}

TEST_F(HostCategorizerTest, StartBuildsTheBlocklistUnionAndReadsOnlyTodaysDedupFile) {
    const auto lists = Paths::appSupport() / "blocklists";
    std::filesystem::create_directories(lists);
    testing::overwriteFile(lists / "gaming.json", R"(["A.test", "b.test", "a.test"])");
    testing::overwriteFile(lists / "social.json", R"({"version": 3, "domains": ["C.test"]})");
    testing::overwriteFile(lists / "_staging.json", R"(["hidden.test"])");
    testing::overwriteFile(lists / "broken.json", R"({"domains": [1]})");
    testing::overwriteFile(lists / "notes.txt", R"(["txt.test"])");
    testing::overwriteFile(Paths::appSupport() / "host-categorizer-dedup.json",
                           R"({"day": "2000-01-01", "counts": {"x.test": 3}})");
    categorizer->start();
    EXPECT_EQ(categorizer->knownBlocklistDomainCount(), 3u);  // a.test, b.test, c.test
    EXPECT_EQ(linesWith("HostCategorizer: known-blocklist union = 3 hosts").size(), 1u);
    EXPECT_TRUE(linesWith("loaded dedup state").empty());
    EXPECT_EQ(linesWith("HostCategorizer: started (count-trigger retired; classification is dwell-driven)").size(), 1u);
}

// A server list of three million entries (an adult list is often that
// long): the categoriser kept a set of its own of every list's entries (a
// 10-million-entry list cost 647 MB after a restart). It now counts the
// shared index, which keeps every valid name of each list, compactly.
TEST_F(HostCategorizerTest, AHugeStoredListIsKeptWholeAndNotCopiedByTheCategoriser) {
    const auto lists = Paths::appSupport() / "blocklists";
    std::filesystem::create_directories(lists);
    {
        std::string content = "[";
        for (int i = 0; i < 3'000'000; ++i) content += (i ? ",\"h" : "\"h") + std::to_string(i) + ".example\"";
        content += ",\"com\",\"*.example\"]";
        testing::overwriteFile(lists / "adult.json", content);
    }
    testing::ResidentPeak memory;
    categorizer->start();
    EXPECT_EQ(categorizer->knownBlocklistDomainCount(), 3'000'000u);
    memory.stop();
    testing::expectGrowthBelow(memory, 100 * testing::kMiB);
    EXPECT_EQ(linesWith("HostCategorizer: known-blocklist union = 3000000 hosts").size(), 1u);
    const auto snapshot = ServerBlocklists::shared().current();
    const auto* adult = snapshot->find("adult");
    ASSERT_TRUE(adult);
    EXPECT_TRUE(adult->contains("h0.example") && adult->contains("h2999999.example"));
    EXPECT_FALSE(adult->contains("h3000000.example"));
}

// A stored list can only have come from a download of at most 64 MiB; a
// larger file is not read at all (a list that passed for one would cost as
// much memory as it holds).
TEST_F(HostCategorizerTest, AStoredListLargerThanADownloadIsNotRead) {
    const auto lists = Paths::appSupport() / "blocklists";
    std::filesystem::create_directories(lists);
    testing::overwriteFile(lists / "gaming.json", R"(["a.test"])");
    testing::overwriteFile(lists / "adult.json", R"(["b.test"])");
    std::filesystem::resize_file(lists / "adult.json", BlocklistUpdater::kMaxListBytes + 1);
    const auto snapshot = ServerBlocklists::shared().current();
    ASSERT_TRUE(snapshot->find("gaming"));
    EXPECT_EQ(snapshot->find("adult"), nullptr);
    ASSERT_TRUE(snapshot->lists.contains("adult"));
    ASSERT_TRUE(snapshot->lists.at("adult")->problem);
    EXPECT_NE(snapshot->lists.at("adult")->problem->description.find("64 MiB"), std::string::npos);
}

TEST(HostCategorizerBase, AnUnparsableSettingFallsBackToTheBuiltInBase) {
    const char* old = std::getenv("MIRELANE_API_BASE");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("MIRELANE_API_BASE", "not a url", 1);
    const std::string fallback = HostCategorizer::apiBaseURL();
    ::setenv("MIRELANE_API_BASE", "http://127.0.0.1:9/", 1);
    const std::string set = HostCategorizer::apiBaseURL();
    if (saved) ::setenv("MIRELANE_API_BASE", saved->c_str(), 1);
    else ::unsetenv("MIRELANE_API_BASE");
    EXPECT_TRUE(fallback.starts_with("https://")) << fallback;
    EXPECT_EQ(set, "http://127.0.0.1:9/");
}

}  // namespace
}  // namespace mirelane
