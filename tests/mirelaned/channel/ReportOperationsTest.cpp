// The report operations: what each report carries, built from the monitoring
// files, sealed for the asking parent, and the summary-cache upload.
#include <gtest/gtest.h>

#include <set>

#include <cstdlib>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/E2ECrypto.h"
#include "MirelaneApple/identity/PythonCrossCheck.h"
#include "MirelaneApple/activity/OpenTabsSnapshot.h"
#include "MirelaneApple/policy/AppSignature.h"
#include "MirelanePlatform/AppNames.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimBrowserControl.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/activity/DwellSampler.h"
#include "mirelaned/activity/TabControl.h"
#include "support/ChildStandIn.h"
#include "support/WaitUntil.h"
#include "mirelaned/channel/ChannelTestSupport.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::parentOpens;
using testing::queuePair;

// 2026-12-13 14:45:00 UTC, the moment the fixture files were written for.
constexpr std::int64_t kNow = 1'797'173'100;

const std::filesystem::path kSource = MIRELANE_SOURCE_DIR;
const std::filesystem::path kFixtures = kSource / "tests/mirelaned/channel/fixtures/reports";
const std::filesystem::path kGolden = kSource / "tests/mirelaned/channel/golden";

std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The report as the golden files hold it: the device key (random per test) named.
json comparable(const std::string& plaintext) {
    json j = json::parse(plaintext, nullptr, false);
    if (j.is_object() && j.contains("deviceId")) j["deviceId"] = "<device key>";
    return j;
}

// MIRELANE_WRITE_GOLDEN=1 rewrites a golden file from what the test got (to review by hand).
void expectGolden(const std::string& name, const json& got) {
    const auto path = kGolden / name;
    if (const char* write = std::getenv("MIRELANE_WRITE_GOLDEN"); write && std::string(write) == "1") {
        std::ofstream(path) << got.dump(1) << "\n";
    }
    const json want = json::parse(readText(path), nullptr, false);
    EXPECT_EQ(got, want) << name << ":\n" << got.dump(1);
}

class ReportOperationsTest : public ::testing::Test {
protected:
    testing::ScopedTimeZone tz{"UTC"};
    testing::ChannelWorld w;
    KeyPair amy = KeyPair::generate(), ben = KeyPair::generate(), eve = KeyPair::generate();
    SimAppNames appNames;
    std::optional<bool> enrolled;                      // MDM enrollment as the sender sees it
    std::optional<std::set<std::string>> liveTabs;     // the browsers' answer
    SimConsoleSession console;
    SimBrowserControl browsers;
    std::shared_ptr<DwellSampler> sampler;

    ReportOperationsTest() {
        w.clock.set(fromUnixSeconds(static_cast<double>(kNow)));
        appNames.setName("com.apple.Safari", "Safari");
        appNames.setName("com.mojang.minecraftlauncher", "Minecraft Launcher");
    }
    ~ReportOperationsTest() override {
        w.sender.reset();
        sampler.reset();
    }

    // Towards baseURL when given, else the suite's loopback relay.
    ReportSender& makeSender(const std::string& baseURL = {}) {
        w.sender = std::make_unique<ReportSender>(
            *w.state, baseURL.empty() ? w.relay.baseUrl() : baseURL,
            ReportSender::Options{.opLog = w.opLog.get(),
                                  .health = w.health.get(),
                                  .clock = &w.clock,
                                  .identity = &w.identity,
                                  .appNames = &appNames,
                                  .isNoiseHost = [](const std::string& h) {
                                      return h == "cdn.test" || h.ends_with(".tracker.test");
                                  },
                                  .mdmEnrolled = [this] { return enrolled; },
                                  .liveOpenTabHosts = [this] { return liveTabs; }});
        return *w.sender;
    }
    // Amy and Ben paired with their queues, both on the roster.
    ReportSender& pairedSender(const std::string& baseURL = {}) {
        w.state->update([&](DaemonState::Fields& f) {
            for (auto* p : {&amy, &ben}) {
                f.pairedParents.push_back(DaemonParentInfo{p->publicKeyBase64(), {}, {}});
                f.familyParents.insert(p->publicKeyBase64());
            }
        });
        auto& sender = makeSender(baseURL);
        sender.setQueuePair(queuePair("q-amy"), amy.publicKeyBase64());
        sender.setQueuePair(queuePair("q-ben"), ben.publicKeyBase64());
        return sender;
    }
    static void installFixtures(std::initializer_list<const char*> names) {
        for (const char* name : names)
            ASSERT_TRUE(files::writeFileAtomically(Paths::appSupport() / name, readText(kFixtures / name), 0600));
    }
    static void installAllFixtures() {
        installFixtures({"domain_visits.json", "dwell-today.json", "open_tabs.json", "open_tabs_detail.json",
                         "events.jsonl", "screen_time_knowledgec.json"});
    }
    // A dwell sampler holding dwell-today.json's counters, on the state.
    void startSampler() {
        sampler = std::make_shared<DwellSampler>(
            DwellSampler::Dependencies{.state = w.state.get(), .console = console, .browsers = browsers,
                                       .clock = &w.clock},
            std::chrono::seconds(3600));
        sampler->start();
        sampler->queue().sync([] {});
        w.state->update([&](DaemonState::Fields& f) { f.dwellSampler = sampler; });
    }

    // The sealed texts the relay got for a queue, in order.
    std::vector<std::string> sealedTo(const std::string& queue) {
        std::vector<std::string> out;
        for (const auto& r : w.relay.requests()) {
            auto body = json::parse(r.body, nullptr, false);
            if (body.is_object() && body.value("queue_id", "") == queue) out.push_back(body["ciphertext"]);
        }
        return out;
    }
    // Opens a sealed text with the parent's key (the phone's agreement, done here in C++).
    std::string opens(const KeyPair& parent, const std::string& sealed) {
        const auto device = base64::decode(w.deviceKey().publicKeyBase64());
        auto key = E2ECrypto::deriveSharedSecret(parent, *device);
        EXPECT_TRUE(key);
        auto box = base64::decode(sealed);
        EXPECT_TRUE(box);
        auto plain = E2ECrypto::decrypt(*box, *key);
        if (!plain) return {};
        return std::string(plain->begin(), plain->end());
    }
    // Every report Amy's queue got, opened.
    std::vector<json> amysReports() {
        std::vector<json> out;
        for (const auto& s : sealedTo("q-amy")) out.push_back(comparable(opens(amy, s)));
        return out;
    }
    json lastForAmy() {
        auto all = amysReports();
        return all.empty() ? json() : all.back();
    }

    static PolicyRule rule(PolicyRule::RuleType type, std::string target, PolicyRule::RuleAction action) {
        PolicyRule r;
        r.id = "R-" + target;
        r.type = type;
        r.target = std::move(target);
        r.action = action;
        r.enabled = true;
        return r;
    }
};

TEST_F(ReportOperationsTest, ReportsFromTheFixtureFilesOpenToTheirGoldenJSON) {
    installAllFixtures();
    auto& sender = pairedSender();
    startSampler();
    const std::string a = amy.publicKeyBase64();
    w.state->update([&](DaemonState::Fields& f) {
        f.blockedApps = {"8FVMANE3HQ"};           // Minecraft, by a rule
        f.timeLimitBlockedApps = {"53Q6R32WPB"};  // Discord, by its time limit
    });

    // Each report, opened by Amy as her phone does.
    sender.sendDailySummary(a);
    sender.sendAppList(std::nullopt, a);
    sender.sendAppList("blocked", a);
    sender.sendAppBlockCount("Discord", a);
    sender.sendDomainBlockCount("GAME.test", a);
    sender.sendMinutesUsed("safari", a);
    sender.sendOpenTabs(OpenTabsReport::Trigger::requested, std::nullopt, a);
    const auto sealed = sealedTo("q-amy");
    ASSERT_EQ(sealed.size(), 7u);
    EXPECT_TRUE(sealedTo("q-ben").empty());

    std::vector<json> opened;
    if (testing::pythonCrossCheckUnavailable()) {
        for (const auto& s : sealed) opened.push_back(comparable(opens(amy, s)));
    } else {
        for (const auto& s : sealed) {
            auto text = parentOpens(amy, w.deviceKey().publicKeyBase64(), s);
            ASSERT_TRUE(text);
            opened.push_back(comparable(*text));
            EXPECT_EQ(parentOpens(eve, w.deviceKey().publicKeyBase64(), s), std::nullopt);
        }
    }
    const char* names[] = {"daily-summary.json", "app-list.json",     "app-list-blocked.json", "block-count.json",
                           "domain-block-count.json", "minutes-used.json", "open-tabs.json"};
    for (std::size_t i = 0; i < opened.size(); ++i) expectGolden(names[i], opened[i]);
}

TEST_F(ReportOperationsTest, TopSitesAreEmptyForOtherDaysAndCarryTheNoticeWithoutFullDiskAccess) {
    installAllFixtures();
    auto& sender = makeSender();
    struct Case {
        std::string why;
        std::function<void()> change;
        bool notice;
        std::optional<std::string> diag;
    };
    const std::vector<Case> cases{
        {"visits of yesterday", [] {
             auto j = json::parse(readText(kFixtures / "domain_visits.json"));
             j["date"] = "2026-12-12";
             ASSERT_TRUE(files::writeFileAtomically(Paths::appSupport() / "domain_visits.json", j.dump(), 0600));
         }, false, std::nullopt},
        {"no visits file", [] { std::filesystem::remove(Paths::appSupport() / "domain_visits.json"); }, false,
         std::nullopt},
        {"no open-tabs snapshot", [] { std::filesystem::remove(OpenTabsSnapshot::path()); }, false,
         "loadTopDomains: open_tabs.json missing/stale \u2014 top-sites windows omitted"},
        {"Full Disk Access off", [] {
             auto j = json::parse(readText(kFixtures / "open_tabs.json"));
             j["fda_blocked"] = true;
             ASSERT_TRUE(files::writeFileAtomically(OpenTabsSnapshot::path(), j.dump(), 0644));
         }, true, "loadTopDomains: FDA off \u2014 surfacing notice to parent"},
    };
    for (const auto& c : cases) {
        installAllFixtures();
        c.change();
        w.diagSeen.clear();
        (void)w.diags();
        w.diagSeen.clear();
        const DailySummaryReport s = sender.buildDailySummary();
        EXPECT_TRUE(s.topDomains.empty()) << c.why;
        ASSERT_TRUE(s.topDomainsLast5m && s.topDomainsLast30m) << c.why;
        EXPECT_TRUE(s.topDomainsLast5m->empty() && s.topDomainsLast30m->empty()) << c.why;
        EXPECT_EQ(s.topDomainsNotice, c.notice ? std::optional<std::string>(ReportInputs::kFullDiskAccessNotice)
                                               : std::nullopt)
            << c.why;
        if (c.diag) {
            EXPECT_TRUE(w.hasDiag(*c.diag)) << c.why;
        }
        EXPECT_EQ(s.totalScreenMinutes, 99) << c.why;  // the rest of the summary still comes
    }
    EXPECT_EQ(std::string(ReportInputs::kFullDiskAccessNotice),
              "Top-sites unavailable: Mirelane needs Full Disk Access on this Mac. Open System Settings \u2192 "
              "Privacy & Security \u2192 Full Disk Access and turn on Mirelane.");

    // Yesterday's dwell and events count nothing; no file at all gives zeros.
    installAllFixtures();
    auto dwell = json::parse(readText(kFixtures / "dwell-today.json"));
    dwell["day"] = "2026-12-12";
    ASSERT_TRUE(files::writeFileAtomically(DwellSampler::filePath(), dwell.dump(), 0600));
    EXPECT_TRUE(sender.inputs().dwellMinutesToday().empty());
    w.clock.set(fromUnixSeconds(static_cast<double>(kNow + 86'400)));
    EXPECT_EQ(sender.inputs().blockStatsToday().blockedAttempts, 0);
    std::filesystem::remove(MirelaneEventLog::path());
    EXPECT_TRUE(sender.inputs().blockStatsToday().topBlocked.empty());
}

TEST_F(ReportOperationsTest, TargetRankingEleventhStillReportsItsCount) {
    auto& sender = pairedSender();
    const std::int64_t start = kNow - 3600;
    std::string lines;
    for (int t = 0; t < 10; ++t)
        for (int i = 0; i < 5; ++i)
            lines += *MirelaneEventLog::encodeLine(MirelaneEvent{start + i, "filter", "block",
                                                                 "busy" + std::to_string(t) + ".test", {}, {}, {}, {}});
    for (int i = 0; i < 3; ++i)
        lines += *MirelaneEventLog::encodeLine(MirelaneEvent{start + i, "launch", "block", "Late", {}, {}, {}, {}});
    ASSERT_TRUE(files::writeFileAtomically(MirelaneEventLog::path(), lines, 0600));

    const auto stats = sender.inputs().blockStatsToday();
    EXPECT_EQ(stats.blockedAttempts, 53);
    ASSERT_EQ(stats.topBlocked.size(), 10u);
    for (const auto& e : stats.topBlocked) EXPECT_NE(e.target, "Late");

    sender.sendAppBlockCount("late", amy.publicKeyBase64());
    const json report = lastForAmy();
    EXPECT_EQ(report["type"], "focusedStat");
    EXPECT_EQ(report["data"]["focusedStat"]["_0"]["value"], 3);
    EXPECT_EQ(report["data"]["focusedStat"]["_0"]["target"], "late");
}

TEST_F(ReportOperationsTest, DailySummaryIsRefusedToAParentAskingWithinTenSeconds) {
    installAllFixtures();
    auto& sender = pairedSender();
    const std::string a = amy.publicKeyBase64(), b = ben.publicKeyBase64();
    const std::string throttled = "sendDailySummary: throttled \u2014 " + a.substr(0, 12) + "\u2026 got a summary <10s ago";

    sender.sendDailySummary(a);
    sender.sendDailySummary(b);  // another parent at the same moment
    w.clock.advance(3s);
    sender.sendDailySummary(a);
    EXPECT_EQ(sealedTo("q-amy").size(), 1u);
    EXPECT_EQ(sealedTo("q-ben").size(), 1u);
    EXPECT_TRUE(w.hasDiag(throttled));

    w.clock.advance(8s);  // 11 s after the first
    sender.sendDailySummary(a);
    EXPECT_EQ(sealedTo("q-amy").size(), 2u);

    // Without a parent: to the whole roster, every time.
    sender.sendDailySummary(std::nullopt);
    sender.sendDailySummary(std::nullopt);
    EXPECT_EQ(sealedTo("q-amy").size(), 4u);
    EXPECT_EQ(sealedTo("q-ben").size(), 3u);
    EXPECT_EQ(lastForAmy()["type"], "dailySummary");
}

TEST_F(ReportOperationsTest, AcknowledgementsCarryThePolicyLinesOfTheirTool) {
    using T = PolicyRule::RuleType;
    using A = PolicyRule::RuleAction;
    auto& sender = pairedSender();
    const std::string a = amy.publicKeyBase64();
    auto ack = [&] { return lastForAmy()["data"]["ruleAck"]["_0"]; };

    // No domain blocked: the summary goes out as given.
    sender.sendRuleAck("cmd-1", "block_domain", "ok", "Blocked x.test.", "x.test", a);
    EXPECT_EQ(ack()["summary"], "Blocked x.test.");

    w.state->update([&](DaemonState::Fields& f) {
        f.rules = {rule(T::domain, "a.test", A::block), rule(T::domain, "b.test", A::block)};
    });
    sender.sendRuleAck("cmd-2", "block_domain", "ok", "Blocked b.test.", "b.test", a);
    json got = ack();
    EXPECT_EQ(got["summary"], "Blocked b.test.\nDomains blocked: a.test, b.test");
    EXPECT_EQ(got["toolId"], "cmd-2");
    EXPECT_EQ(got["tool"], "block_domain");
    EXPECT_EQ(got["status"], "ok");
    EXPECT_EQ(got["target"], "b.test");
    EXPECT_EQ(got["blockedDomains"], json({"a.test", "b.test"}));

    // Apps blocked (the default game category) and allowed, nothing else: two lines, apps blocked first.
    w.state->update([&](DaemonState::Fields& f) { f.rules = {rule(T::app, "Slack", A::allow)}; });
    const auto snapshot = w.state->policySnapshot();
    ASSERT_FALSE(snapshot.blockedApps.empty());
    std::string blocked;
    for (const auto& name : snapshot.blockedApps) blocked += (blocked.empty() ? "" : ", ") + name;
    sender.sendRuleAck(std::nullopt, "policy_snapshot", "ok", "Now enforced.", std::nullopt, a);
    got = ack();
    EXPECT_EQ(got["summary"], "Now enforced.\nApps blocked: " + blocked + "\nApps allowed: Slack");
    EXPECT_FALSE(got.contains("toolId"));
    EXPECT_FALSE(got.contains("target"));

    // Tool names are compared exactly.
    sender.sendRuleAck("cmd-3", "Block_App", "ok", "Blocked Steam.", "Steam", a);
    EXPECT_EQ(ack()["summary"], "Blocked Steam.");
    sender.sendRuleAck("cmd-4", "block_app", "pending", "Blocked Steam.", "Steam", a);
    EXPECT_EQ(ack()["summary"], "Blocked Steam.\nApps blocked: " + blocked);
    EXPECT_EQ(ack()["status"], "pending");

    // Without a parent named: every roster parent.
    sender.sendRuleAck(std::nullopt, "sync_policy", "ok", "Policy synced.", std::nullopt, std::nullopt);
    EXPECT_EQ(sealedTo("q-ben").size(), 1u);
}

TEST_F(ReportOperationsTest, OpenTabsAreCutToTheLiveTabsOnlyOnAManagedMacAndStampedWithDwell) {
    installAllFixtures();
    auto& sender = pairedSender();
    const std::string a = amy.publicKeyBase64();
    auto urls = [&] {
        std::vector<std::string> out;
        const json report = lastForAmy();
        for (const auto& tab : report["data"]["openTabs"]["_0"]["tabs"]) out.push_back(tab["url"]);
        return out;
    };
    const std::vector<std::string> all{"https://stream.test/watch?v=1", "https://code.test/editor/",
                                       "http://News.test/today#top", "https://shop.test/cart"};
    // Live: stream with another query (dropped), code without its "/", news lower-case without scheme and fragment.
    liveTabs = std::set<std::string>{"stream.test/watch?v=2", "code.test/editor", "news.test/today"};

    struct Case {
        std::string why;
        std::optional<bool> enrolled;
        bool live;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases{
        {"not enrolled", false, true, all},
        {"enrollment unknown", std::nullopt, true, all},
        {"enrolled, no browser answered", true, false, all},
        {"enrolled with live tabs", true, true, {"https://code.test/editor/", "http://News.test/today#top"}},
    };
    const auto keep = liveTabs;
    for (const auto& c : cases) {
        enrolled = c.enrolled;
        liveTabs = c.live ? keep : std::nullopt;
        sender.sendOpenTabs(OpenTabsReport::Trigger::requested, std::nullopt, a);
        EXPECT_EQ(urls(), c.want) << c.why;
    }
    EXPECT_TRUE(w.hasDiag("sendOpenTabs: live-filtered 4\u21922 tabs (dropped closed/stale rows)"));
    EXPECT_TRUE(w.hasDiag("sendOpenTabs: no dwellSampler on state \u2014 tabs sent without per-site durations"));
    const auto info = w.syslog.lines("report", LogLevel::info);
    EXPECT_NE(std::ranges::find(info, "sendOpenTabs: tabs=2 trigger=requested"), info.end());
    EXPECT_NE(std::ranges::find(info, "sendOpenTabs: live-filter 4\u21922"), info.end());

    // An empty live set keeps no tab, and the empty list still goes out.
    liveTabs = std::set<std::string>{};
    sender.sendOpenTabs(OpenTabsReport::Trigger::requested, std::nullopt, a);
    EXPECT_TRUE(urls().empty());

    // Dwell: a plain key of 300 s and a slice of 120 s stamp 420; no dwell, no field.
    enrolled = false;
    ASSERT_TRUE(files::writeFileAtomically(
        DwellSampler::filePath(), json{{"day", "2026-12-13"}, {"dwell", {{"code.test", 300}, {"code.test#gaming", 120}}}}.dump(),
        0600));
    startSampler();
    sender.sendOpenTabs(OpenTabsReport::Trigger::longSession, 95, std::nullopt);
    const json report = lastForAmy();
    const json& tabs = report["data"]["openTabs"]["_0"]["tabs"];
    ASSERT_EQ(tabs.size(), 4u);
    EXPECT_EQ(tabs[1]["dwellSeconds"], 420);
    EXPECT_FALSE(tabs[0].contains("dwellSeconds"));
    EXPECT_EQ(report["data"]["openTabs"]["_0"]["sessionMinutes"], 95);
    EXPECT_EQ(report["data"]["openTabs"]["_0"]["triggeredBy"], "longSession");
    EXPECT_EQ(report["deviceName"], "Amy's MacBook Air");
    EXPECT_EQ(sealedTo("q-ben").size(), 1u);  // the long-session report goes to the whole roster

    // No snapshot: nothing is sent.
    const auto before = w.relay.requestCount();
    std::filesystem::remove(Paths::appSupport() / "open_tabs_detail.json");
    sender.sendOpenTabs(OpenTabsReport::Trigger::requested, std::nullopt, a);
    EXPECT_EQ(w.relay.requestCount(), before);
    EXPECT_EQ(w.syslog.lines("report", LogLevel::info).back(),
              "sendOpenTabs: no detail snapshot available (sysex not running / FDA off / stale); skipping");
}

TEST_F(ReportOperationsTest, MinutesUsedAndAppListFollowTheCatalogue) {
    installAllFixtures();
    auto& sender = pairedSender();
    const std::string a = amy.publicKeyBase64();
    auto value = [&] { return lastForAmy()["data"]["focusedStat"]["_0"]; };

    sender.sendMinutesUsed("SAFARI", a);  // the catalogue's Safari and the preview build
    EXPECT_EQ(value()["value"], 35);
    EXPECT_EQ(value()["target"], "SAFARI");
    EXPECT_EQ(value()["unit"], "minutes");
    sender.sendMinutesUsed("reader", a);  // no catalogue entry: by substring
    EXPECT_EQ(value()["value"], 12);
    sender.sendMinutesUsed("Steam", a);   // catalogued, unused
    EXPECT_EQ(value()["value"], 0);

    auto names = [&] {
        std::vector<std::string> out;
        const json report = lastForAmy();
        for (const auto& e : report["data"]["appUsage"]["_0"]["entries"]) out.push_back(e["appName"]);
        return out;
    };
    sender.sendAppList("blocked", a);  // nothing blocked
    EXPECT_TRUE(names().empty());
    for (const char* filter : {"Blocked", "games"}) {
        sender.sendAppList(std::string(filter), a);
        EXPECT_EQ(names().size(), AppSignature::knownApps().size()) << filter;
    }
    // Two catalogue entries share Google's Team ID: both are listed.
    w.state->update([](DaemonState::Fields& f) { f.blockedApps = {"EQHXZ8M8AV"}; });
    sender.sendAppList("blocked", a);
    EXPECT_EQ(names(), (std::vector<std::string>{"Google Chrome", "YouTube (App)"}));
}

TEST_F(ReportOperationsTest, ScreenTimeStatusGoesToTheRosterWithItsLifetimeAndLogsItsLine) {
    auto& sender = pairedSender();
    ScreenTimeStatusReport status;
    status.lockdownActive = true;
    status.usedMinutes = 120;
    sender.sendScreenTimeStatus(status, 300);
    EXPECT_TRUE(w.hasDiag("sendScreenTimeStatus sent locked=true reason=- remaining=- ttl=300s"));
    for (const auto* queue : {"q-amy", "q-ben"}) {
        bool found = false;
        for (const auto& r : w.relay.requests()) {
            auto body = json::parse(r.body, nullptr, false);
            if (body.value("queue_id", "") == queue) {
                EXPECT_EQ(body["ttl_seconds"], 300);
                found = true;
            }
        }
        EXPECT_TRUE(found) << queue;
    }
    status.lockdownActive = false;
    status.reason = "budget";
    status.minutesRemaining = 15;
    sender.sendScreenTimeStatus(status, 300);
    EXPECT_TRUE(w.hasDiag("sendScreenTimeStatus sent locked=false reason=budget remaining=15 ttl=300s"));
}

TEST_F(ReportOperationsTest, WithoutADeviceKeyNothingIsSentAndOnlyTwoOperationsSaySo) {
    installAllFixtures();
    auto& sender = pairedSender();
    w.state->update([](DaemonState::Fields& f) { f.keyPair.reset(); });
    (void)w.diags();
    w.diagSeen.clear();
    const std::string a = amy.publicKeyBase64();
    sender.sendRuleAck("c", "block_app", "ok", "x", std::nullopt, a);
    sender.sendAppBlockCount("x", a);
    sender.sendDomainBlockCount("x", a);
    sender.sendMinutesUsed("x", a);
    sender.sendOpenTabs(OpenTabsReport::Trigger::requested, std::nullopt, a);
    sender.sendDailySummary(a);
    sender.sendAppList(std::nullopt, a);
    EXPECT_TRUE(w.diags().empty());
    sender.sendScreenTimeStatus(ScreenTimeStatusReport{}, 300);
    sender.uploadSummaryCache();
    EXPECT_EQ(w.diags(), (std::vector<std::string>{
                             "sendScreenTimeStatus skipped (keyPair not loaded) locked=false",
                             "uploadSummaryCache: start, keyPair=false, familyParents=2, queuePairs=2",
                             "uploadSummaryCache: no keyPair, skipping"}));
    EXPECT_EQ(w.relay.requestCount(), 0u);
}

TEST_F(ReportOperationsTest, TabControlAnswersTheAskingParentThroughTheAcknowledgement) {
    auto& sender = pairedSender();
    Dispatcher tasks(1);
    std::vector<MirelaneEvent> events;
    TabControl control(TabControl::Dependencies{.browsers = browsers,
                                                .console = console,
                                                .mdmEnrolled = [] { return std::optional<bool>(false); },
                                                .loadDetailed = {},
                                                .appendEvent = [&](const MirelaneEvent& e) { events.push_back(e); },
                                                .diagLog = [](std::string_view) {},
                                                .now = {},
                                                .tasks = &tasks});
    control.closeTab("ex.test", std::nullopt, amy.publicKeyBase64(), "cmd-9", &sender);
    ASSERT_TRUE(testing::waitUntil([&] { return sealedTo("q-amy").size() == 1; }));
    const json report = lastForAmy();
    const json ack = report["data"]["ruleAck"]["_0"];
    EXPECT_EQ(ack["tool"], "close_tab");
    EXPECT_EQ(ack["toolId"], "cmd-9");
    EXPECT_EQ(ack["status"], "error");
    EXPECT_EQ(ack["target"], "ex.test");
    EXPECT_EQ(ack["summary"], "Couldn't close that tab \u2014 closing tabs needs MDM management on this Mac.");
    EXPECT_TRUE(sealedTo("q-ben").empty());
}

// ---- The summary cache.

// Every object of the JSON text has its keys in ascending order.
bool keysSorted(const nlohmann::ordered_json& j) {
    if (j.is_object()) {
        std::string last;
        bool first = true;
        for (const auto& [k, v] : j.items()) {
            if (!first && !(last < k)) return false;
            first = false;
            last = k;
            if (!keysSorted(v)) return false;
        }
    }
    if (j.is_array())
        for (const auto& v : j)
            if (!keysSorted(v)) return false;
    return true;
}

// python3-nacl's verdict on the request's signature headers; nothing when nacl is missing.
std::optional<bool> naclVerifies(const std::string& publicKey, const std::string& body, const std::string& timestamp,
                                 const std::string& signature) {
    if (std::system("/usr/bin/python3 -c 'import nacl' >/dev/null 2>&1") != 0) return std::nullopt;
    static constexpr const char* kScript = R"PY(
import base64, hashlib, json, sys
from nacl.signing import VerifyKey
from nacl.exceptions import BadSignatureError
r = json.load(sys.stdin)
message = "summary-cache:" + hashlib.sha256(r["body"].encode()).hexdigest() + ":" + r["ts"]
try:
    VerifyKey(base64.b64decode(r["key"])).verify(message.encode(), base64.b64decode(r["sig"]))
    print("ok")
except BadSignatureError:
    print("bad")
)PY";
    ProcessRequest req;
    req.argv = {"/usr/bin/python3", "-c", kScript};
    req.stdinData = json{{"key", publicKey}, {"body", body}, {"ts", timestamp}, {"sig", signature}}.dump();
    req.timeout = std::chrono::seconds(20);
    auto r = ProcessRunner::shared().run(req);
    if (!r || !r->succeeded()) return false;
    return r->standardOutput.starts_with("ok");
}

TEST_F(ReportOperationsTest, SummaryCacheHoldsOneSignedBlobPerRosterParent) {
    installAllFixtures();
    auto& sender = pairedSender();
    const std::string bad = "not base64!!key";
    w.state->update([&](DaemonState::Fields& f) {
        f.familyParents.insert(bad);
        f.familyParents.insert(eve.publicKeyBase64());  // on the roster, never paired here: sealed for all the same
    });
    sender.setQueuePair(queuePair("q-bad"), bad);
    w.relay.enqueue(500);
    const Date before = w.clock.now();
    w.clock.advance(2s);

    sender.uploadSummaryCache();

    ASSERT_EQ(w.relay.requestCount(), 1u);
    const auto request = w.relay.requests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/device/summary-cache");
    EXPECT_EQ(request.header("content-type"), "application/json");
    const std::string device = w.deviceKey().publicKeyBase64();
    const json body = json::parse(request.body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body["device_key"], device);
    ASSERT_EQ(body["summaries"].size(), 3u);

    // Signed in the headers over the body's digest and the time.
    const auto ts = request.header("x-mirelane-timestamp");
    const auto sig = request.header("x-mirelane-signature");
    ASSERT_TRUE(ts && sig);
    EXPECT_EQ(*ts, std::to_string(kNow + 2));
    EXPECT_EQ(sig->size(), 88u);
    if (auto verified = naclVerifies(device, request.body, *ts, *sig))
        EXPECT_TRUE(*verified);
    else
        std::cout << "python3-nacl missing: signature checked with the device key only\n";
    auto rawSig = base64::decode(*sig);
    ASSERT_TRUE(rawSig);
    EXPECT_TRUE(KeyPair::verify(*rawSig, crypto::view(ReportSender::summaryCacheSigningText(request.body, kNow + 2)),
                                *base64::decode(device)));

    // Each blob opens for its own parent only, to the same day summary.
    std::optional<std::string> first;
    std::set<std::string> sealedFor;
    for (const auto& entry : body["summaries"]) {
        const std::string parentKey = entry["parent_key"];
        sealedFor.insert(parentKey);
        ASSERT_TRUE(parentKey == amy.publicKeyBase64() || parentKey == ben.publicKeyBase64() ||
                    parentKey == eve.publicKeyBase64());
        const KeyPair& parent = parentKey == amy.publicKeyBase64() ? amy : parentKey == ben.publicKeyBase64() ? ben : eve;
        const KeyPair& other = &parent == &amy ? ben : amy;
        const std::string sealed = entry["encrypted_data"];
        std::optional<std::string> text;
        if (testing::pythonCrossCheckUnavailable()) {
            text = opens(parent, sealed);
        } else {
            text = parentOpens(parent, device, sealed);
            EXPECT_EQ(parentOpens(other, device, sealed), std::nullopt);
        }
        ASSERT_TRUE(text);
        if (first)
            EXPECT_EQ(*text, *first);
        else
            first = text;
        const auto ordered = nlohmann::ordered_json::parse(*text, nullptr, false);
        EXPECT_TRUE(keysSorted(ordered));
        const json report = json::parse(*text);
        EXPECT_EQ(report["type"], "dailySummary");
        EXPECT_FALSE(report.contains("deviceName"));
        EXPECT_EQ(report["data"]["dailySummary"]["_0"]["totalScreenMinutes"], 99);
    }
    EXPECT_EQ(sealedFor, (std::set<std::string>{amy.publicKeyBase64(), ben.publicKeyBase64(), eve.publicKeyBase64()}));

    // Status 500 still counts as an answer.
    EXPECT_EQ(w.health->lastSummaryUpload(), before + 2s);
    EXPECT_TRUE(w.hasDiag("uploadSummaryCache: start, keyPair=true, familyParents=4, queuePairs=3"));
    EXPECT_TRUE(w.hasDiag("uploadSummaryCache: invalid base64 pubkey parent=not base64!!\u2026"));
    EXPECT_TRUE(w.hasDiag("uploadSummaryCache: posted 3 blob(s), HTTP 500"));
    EXPECT_EQ(w.syslog.lines("report", LogLevel::info).back(), "uploadSummaryCache: posted 3 blob(s), HTTP 500");
}

// tests/tools/summary_cache_standin.py: an http.server on 127.0.0.1 that
// answers with the given status and records each request with what
// python3-nacl and python3-cryptography make of a summary-cache POST.
class SummaryCacheStandIn {
public:
    SummaryCacheStandIn(int status, const std::map<std::string, const KeyPair*>& keys) {
        json seeds = json::object();
        for (const auto& [name, key] : keys) seeds[name] = base64::encode(key->seed());
        std::ofstream(dir_.path() / "keys.json") << seeds.dump();
        std::vector<std::string> args{"/usr/bin/python3",
                                      (std::filesystem::path(MIRELANE_SOURCE_DIR) / "tests/tools/summary_cache_standin.py").string(),
                                      "--record", record().string(), "--status", std::to_string(status),
                                      "--keys", (dir_.path() / "keys.json").string()};
        (void)child_.start(std::move(args));
    }
    SummaryCacheStandIn(const SummaryCacheStandIn&) = delete;
    SummaryCacheStandIn& operator=(const SummaryCacheStandIn&) = delete;

    bool running() const { return child_.port() > 0; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(child_.port()); }
    std::vector<json> requests() const {
        std::vector<json> out;
        std::ifstream in(record());
        for (std::string line; std::getline(in, line);)
            if (auto j = json::parse(line, nullptr, false); j.is_object()) out.push_back(std::move(j));
        return out;
    }

private:
    std::filesystem::path record() const { return dir_.path() / "record.jsonl"; }
    testing::TempDir dir_;
    testing::ChildStandIn child_;
};

// The same upload as a phone and the server see it, checked in Python: the
// signature verifies with the device key, each parent opens its own blob and
// no one else's, both to the same sorted day summary without a device name.
TEST_F(ReportOperationsTest, SummaryCacheOpensForEachParentOnAPythonServer) {
    if (auto why = testing::pythonCrossCheckUnavailable()) GTEST_SKIP() << *why;
    if (std::system("/usr/bin/python3 -c 'import nacl' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-nacl is not installed (scripts/bootstrap installs it)";
    installAllFixtures();
    SummaryCacheStandIn server(500, {{"amy", &amy}, {"ben", &ben}, {"eve", &eve}});
    ASSERT_TRUE(server.running());
    auto& sender = pairedSender(server.baseURL());
    const Date before = w.clock.now();

    sender.uploadSummaryCache();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json& r = requests[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/v1/device/summary-cache");
    EXPECT_EQ(r["headers"].value("content-type", ""), "application/json");
    EXPECT_EQ(r.value("signature_ok", false), true) << r.dump();
    const json opened = r.value("opened", json::object());
    ASSERT_EQ(opened.size(), 2u) << r.dump();
    std::optional<std::string> first;
    for (const auto& [name, key] : {std::pair{"amy", &amy}, std::pair{"ben", &ben}}) {
        const json& by = opened.value(key->publicKeyBase64(), json::object());
        for (const char* other : {"amy", "ben", "eve"}) {
            if (std::string(other) == name) continue;
            EXPECT_TRUE(by.value(other, json()).is_null()) << other << " opened " << name << "'s blob";
        }
        ASSERT_TRUE(by.value(name, json()).is_string()) << name << " cannot open its blob: " << by.dump();
        const std::string text = by[name];
        if (first)
            EXPECT_EQ(text, *first);
        else
            first = text;
        EXPECT_TRUE(keysSorted(nlohmann::ordered_json::parse(text, nullptr, false)));
        const json report = json::parse(text, nullptr, false);
        EXPECT_EQ(report.value("type", ""), "dailySummary");
        EXPECT_FALSE(report.contains("deviceName"));
    }
    // A 500 is still an answer.
    EXPECT_EQ(w.health->lastSummaryUpload(), before);
    EXPECT_TRUE(w.hasDiag("uploadSummaryCache: posted 2 blob(s), HTTP 500"));
}

TEST_F(ReportOperationsTest, SummaryCacheSendsNothingWithoutASealedBlobAndReportsAFailedPost) {
    auto& sender = pairedSender();
    // Only keys that cannot be sealed for: no request, no upload time.
    w.state->update([](DaemonState::Fields& f) { f.familyParents = {"%%%", "also not base64"}; });
    sender.uploadSummaryCache();
    EXPECT_EQ(w.relay.requestCount(), 0u);
    EXPECT_FALSE(w.health->lastSummaryUpload());

    w.state->update([](DaemonState::Fields& f) { f.familyParents.clear(); });
    sender.uploadSummaryCache();
    EXPECT_TRUE(w.hasDiag("uploadSummaryCache: no familyParents, skipping"));

    // A connection dropped without an answer: the POST failed, no upload time.
    w.state->update([&](DaemonState::Fields& f) { f.familyParents = {amy.publicKeyBase64()}; });
    w.relay.enqueue(testing::FakeHttpServer::Response{.dropConnection = true});
    sender.uploadSummaryCache();
    EXPECT_EQ(w.relay.requestCount(), 1u);
    EXPECT_FALSE(w.health->lastSummaryUpload());
    bool failed = false;
    for (const auto& d : w.diags()) failed = failed || d.starts_with("uploadSummaryCache: POST FAILED error=");
    EXPECT_TRUE(failed);
}

// ---- Report inputs.

TEST_F(ReportOperationsTest, InputsNameAppsLabelCategoriesAndNormaliseBlockEvents) {
    auto& sender = makeSender();
    const ReportInputs& in = sender.inputs();
    EXPECT_EQ(in.displayName("com.apple.Safari"), "Safari");
    EXPECT_EQ(in.displayName("com.example.Reader"), "Reader");
    EXPECT_EQ(in.displayName("com.example.Reader."), "Reader");
    EXPECT_EQ(in.displayName("Solo"), "Solo");
    EXPECT_EQ(in.displayName("..."), "...");

    for (const auto& [category, label] : std::vector<std::pair<std::string, std::string>>{
             {"gaming", "games"}, {"creative_tool", "coding"}, {"social_media", "social"}, {"streaming", "video"},
             {"video", "video"}, {"music", "music"}, {"messaging", "chat"}, {"news", "news"}})
        EXPECT_EQ(ReportInputs::categoryLabel(category), label);

    MirelaneEvent e;
    e.cat = "games";
    EXPECT_EQ(ReportInputs::normalizedBlockCategories(e), (std::set<std::string>{"gaming"}));
    e.categories = std::vector<std::string>{};
    e.cat = "filter";
    EXPECT_EQ(ReportInputs::normalizedBlockCategories(e), (std::set<std::string>{"blocklist"}));
    e.categories = std::vector<std::string>{"category:social", "games", "launch"};
    EXPECT_EQ(ReportInputs::normalizedBlockCategories(e), (std::set<std::string>{"gaming", "launch", "social"}));

    // A visit exactly at the cutoff is outside the window.
    const Date now = fromUnixSeconds(static_cast<double>(kNow));
    const std::vector<ReportInputs::TimedVisit> visits{{now - 300s, "a.test"}, {now - 299s, "b.test"}};
    const auto window = in.windowTopDomains(now, visits, {"a.test", "b.test"}, {{"b.test", 7}}, 300);
    ASSERT_EQ(window.size(), 1u);
    EXPECT_EQ(window[0].domain, "b.test");
    EXPECT_EQ(window[0].minutesSpent, 7);
    EXPECT_TRUE(in.windowTopDomains(now, std::nullopt, {"b.test"}, {}, 300).empty());
    EXPECT_TRUE(in.windowTopDomains(now, visits, {}, {}, 300).empty());

    // Dwell keys under a minute count nothing; 119 s is one minute.
    ASSERT_TRUE(files::writeFileAtomically(
        DwellSampler::filePath(), json{{"day", "2026-12-13"}, {"dwell", {{"a", 59}, {"b", 119}, {"c#x", 600}}}}.dump(),
        0600));
    EXPECT_EQ(in.dwellMinutesToday(), (std::map<std::string, std::int64_t>{{"b", 1}, {"c#x", 10}}));
    ASSERT_TRUE(files::writeFileAtomically(DwellSampler::filePath(),
                                           json{{"day", "2026-12-13"}, {"dwell", {{"a", "60"}}}}.dump(), 0600));
    EXPECT_TRUE(in.dwellMinutesToday().empty());
}

TEST(DesktopFileAppNames, ReadsTheEntrysOwnNameAndNeverLeavesItsFolders) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "org.example.Editor.desktop") << "# comment\n[Desktop Action new]\nName=New Window\n"
                                                                "[Desktop Entry]\nType=Application\nName[de]=Bearbeiter\n"
                                                                "Name = Editor \nExec=editor\n";
    std::ofstream(dir.path() / "org.example.Blank.desktop") << "[Desktop Entry]\nName=\n";
    std::ofstream(dir.path().parent_path() / "outside.desktop") << "[Desktop Entry]\nName=Outside\n";
    const DesktopFileAppNames names({dir.path() / "missing", dir.path()});
    EXPECT_EQ(names.installedName("org.example.Editor"), "Editor");
    EXPECT_EQ(names.installedName("org.example.Blank"), std::nullopt);
    EXPECT_EQ(names.installedName("org.example.Missing"), std::nullopt);
    EXPECT_EQ(names.installedName("../outside"), std::nullopt);
    EXPECT_EQ(names.installedName(".hidden"), std::nullopt);
    std::filesystem::remove(dir.path().parent_path() / "outside.desktop");
}

}  // namespace
}  // namespace mirelane
