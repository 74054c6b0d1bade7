// The real mirelaned binary on a temporary root, driven over its socket.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "MirelaneApple/identity/KeyPair.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxNotifyCenter.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
#include "support/DaemonProcess.h"
#include "support/FakeHttpServer.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

#ifdef MIRELANED_BINARY

using testing::DaemonProcess;

class DaemonProcessTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::TempDir logs;
    std::filesystem::path socket() const { return root.path() / "var/run/mirelane/mirelaned.sock"; }

    std::unique_ptr<DaemonProcess> start(const std::string& name = "daemon", const std::string& extraEnv = "TZ=UTC") {
        return std::make_unique<DaemonProcess>(MIRELANED_BINARY, root.path(), logs.path() / (name + ".err"), extraEnv);
    }
    std::unique_ptr<DaemonProcess> start(const std::string& name, const std::vector<std::string>& extraEnv) {
        return std::make_unique<DaemonProcess>(MIRELANED_BINARY, root.path(), logs.path() / (name + ".err"), extraEnv);
    }
    // Waits until mirelaned.log holds `text` at least `times` times.
    bool waitForLogLine(const std::string& text, std::size_t times = 1) {
        const auto log = root.path() / "Library/Application Support/Mirelane/mirelaned.log";
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string content = testing::fileContents(log);
            std::size_t found = 0;
            for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++found;
            if (found >= times) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Waits until /status answers 200 (the routes are registered).
    bool waitUntilServing(DaemonProcess& daemon) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(socket()) && testing::requestHTTP(socket(), "GET", "/status").status == 200)
                return true;
            if (daemon.waitForExit(0ms)) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    testing::HTTPReply get(const std::string& target) { return testing::requestHTTP(socket(), "GET", target); }
    // POST with a fresh admin challenge, read from its file as an administrator would.
    testing::HTTPReply postAsAdmin(const std::string& target, const std::string& body) {
        const auto challenge = testing::requestHTTP(socket(), "POST", "/auth-challenge");
        EXPECT_EQ(challenge.status, 200) << challenge.body;
        const json c = json::parse(challenge.body);
        std::ifstream in(c["path"].get<std::string>());
        std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return testing::requestHTTP(socket(), "POST", target, body,
                                    c["nonce"].get<std::string>() + ":" + secret);
    }
};

TEST_F(DaemonProcessTest, ServesRulesKeepsThemAcrossARestartAndStopsOnSigterm) {
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    EXPECT_EQ(std::filesystem::status(socket()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0666));

    const json status = json::parse(get("/status").body);
    EXPECT_EQ(status["marketingVersion"], "1.0.1");
    EXPECT_EQ(status["buildNumber"], "421");

    const std::string rule = R"({"type":"domain","target":"WWW.Example.com","action":"block"})";
    EXPECT_EQ(testing::requestHTTP(socket(), "POST", "/rules/add", rule).status, 403);
    const auto added = postAsAdmin("/rules/add", rule);
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string id = json::parse(added.body)["ruleId"];

    auto listed = [&] {
        const json rules = json::parse(get("/rules").body);
        for (const json& dto : rules["rules"])
            if (dto["id"] == id) return dto;
        return json();
    };
    EXPECT_EQ(listed()["target"], "example.com");
    EXPECT_EQ(json::parse(get("/policy-snapshot").body)["blockedDomains"], json::array({"example.com"}));
    EXPECT_EQ(get("/diag/why-blocked").status, 400);
    EXPECT_EQ(get("/screen-time").status, 200);
    EXPECT_EQ(get("/events").status, 200);
    EXPECT_EQ(postAsAdmin("/debug-disarm", R"({"layer":"es","disarmed":true})").body, R"({"success":true})");
    EXPECT_EQ(postAsAdmin("/disarm", R"({"enabled":true,"durationMinutes":30})").body, R"({"success":true})");
    EXPECT_EQ(json::parse(get("/status").body)["competitionMode"], true);

    // A key exported by the app is the device's identity from then on.
    const std::string seed(32, '\x2a');
    const auto exported = testing::requestHTTP(socket(), "POST", "/export-key", seed);
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(json::parse(get("/status").body)["publicKeyBase64"],
              KeyPair::fromSeed(crypto::view(seed))->publicKeyBase64());

    // A second daemon on the same root cannot take the socket.
    auto second = start("second");
    EXPECT_EQ(second->waitForExit(), 1);
    EXPECT_NE(second->errorOutput().find("failed to start daemon HTTP server"), std::string::npos)
        << second->errorOutput();
    EXPECT_NE(second->errorOutput().find("another mirelaned is already serving"), std::string::npos);
    EXPECT_EQ(get("/status").status, 200);

    daemon->terminate();
    EXPECT_EQ(daemon->waitForExit(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket()));
    EXPECT_NE(daemon->errorOutput().find("received SIGTERM"), std::string::npos);

    auto restarted = start("restarted");
    ASSERT_TRUE(waitUntilServing(*restarted)) << restarted->errorOutput();
    EXPECT_EQ(listed()["target"], "example.com");
    restarted->terminate();
    EXPECT_EQ(restarted->waitForExit(), 0);
}

// The daemon writes its own file log where each program's is, beside the
// filter's and the guard's (mirelane-daemon.txt, readable by all): its start,
// and its end on SIGTERM (it was never written at all).
TEST_F(DaemonProcessTest, WritesItsOwnFileLog) {
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const auto file = root.path() / "Library/Logs/Mirelane/mirelane-daemon.txt";
    const auto holds = [&](const std::string& text) {
        return testing::waitUntil([&] { return testing::fileContents(file).find(text) != std::string::npos; }, 15s);
    };
    EXPECT_TRUE(holds("] DaemonMain.daemonMain(): daemon HTTP server listening on " + socket().string() + "\n"))
        << testing::fileContents(file);
    EXPECT_TRUE(holds("] DaemonMain.daemonMain(): mirelaned started (pid "));
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0644));
    daemon->terminate();
    EXPECT_EQ(daemon->waitForExit(), 0);
    EXPECT_NE(testing::fileContents(file).find("DaemonMain.daemonMain(): received SIGTERM"), std::string::npos)
        << testing::fileContents(file);
    // Its lines are its own: none came back to its operation log as another
    // program's post.
    EXPECT_EQ(testing::fileContents(root.path() / "var/db/mirelane/oplog-pending.jsonl").find("daemon HTTP server listening"),
              std::string::npos);
}

TEST_F(DaemonProcessTest, WritesThePolicyFilesAndAnnouncesEachRewriteToOtherProcesses) {
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const std::filesystem::path support = root.path() / "Library/Application Support/Mirelane";
    const std::filesystem::path container = root.path() / "Library/Group Containers/group.local.mirelane";
    // The routes answer before start-up has written the files: wait for the post.
    const auto written = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(root.path() / "var/run/mirelane/notify/local.mirelane.policy.changed") &&
           std::chrono::steady_clock::now() < written)
        std::this_thread::sleep_for(10ms);
    for (const char* name : {"policy.json", "es_policy.json"}) {
        ASSERT_TRUE(std::filesystem::exists(support / name)) << name;
        EXPECT_EQ(std::filesystem::status(support / name).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms(0644));
        EXPECT_EQ(testing::fileContents(container / name), testing::fileContents(support / name)) << name;
    }
    const json policy = json::parse(testing::fileContents(support / "policy.json"));
    EXPECT_EQ(policy["blockedCategories"], json({"adult", "gambling", "gaming", "malware", "messaging", "socialmedia"}));
    EXPECT_EQ(policy["dormantMode"], false);
    const json es = json::parse(testing::fileContents(support / "es_policy.json"));
    EXPECT_EQ(es["dormantMode"], false);
    EXPECT_TRUE(es["lockdownUID"].is_null());
    const json snapshot = json::parse(get("/policy-snapshot").body);
    EXPECT_EQ(snapshot["blockedCategories"], policy["blockedCategories"]);
    EXPECT_NE(std::ranges::find(snapshot["blockedApps"], "Discord"), snapshot["blockedApps"].end());
    EXPECT_NE(std::ranges::find(snapshot["blockedApps"], "TikTok"), snapshot["blockedApps"].end());
    EXPECT_NE(std::ranges::find(snapshot["blockedApps"], "Roblox"), snapshot["blockedApps"].end());

    // This process observes the daemon's posts through the shared folder.
    LinuxNotifyCenter center;
    SerialQueue queue("test.policy-changed");
    std::atomic<int> heard{0};
    auto observation = center.observe("local.mirelane.policy.changed", queue, [&] { ++heard; });
    ASSERT_TRUE(observation);
    const auto added = postAsAdmin("/rules/add", R"({"type":"domain","target":"blocked.example","action":"block"})");
    ASSERT_EQ(added.status, 200) << added.body;
    // Written before the reply came.
    for (const auto& folder : {support, container}) {
        const json written = json::parse(testing::fileContents(folder / "policy.json"));
        EXPECT_NE(std::ranges::find(written["blockedDomains"], "blocked.example"), written["blockedDomains"].end())
            << folder;
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (heard.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_GE(heard.load(), 1);
    daemon->terminate();
    EXPECT_EQ(daemon->waitForExit(), 0);
}

TEST_F(DaemonProcessTest, AppRulesThatWouldMatchNothingAreRefusedWithAClearError) {
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const auto rulesNow = [&] { return json::parse(get("/rules").body)["rules"].size(); };
    const std::size_t before = rulesNow();
    struct Case {
        const char* body;
        int status;
        const char* error;  // for a refusal
    };
    const std::vector<Case> cases = {
        {R"({"type":"app","target":"Sketchbook","action":"block"})", 400,
         "Mirelane doesn't know an app named \"Sketchbook\", so the rule would match nothing."},
        {R"({"type":"app","target":"4GT3HM4L4S","action":"block"})", 400,
         "Mirelane doesn't know an app named \"4GT3HM4L4S\", so the rule would match nothing."},
        {R"({"type":"app","target":"Homework Helper","action":"allow"})", 400,
         "Mirelane doesn't know an app named \"Homework Helper\", so the rule would match nothing."},
        {R"({"type":"app","target":"Safari","action":"block"})", 400,
         "Safari is never blocked, so the rule would do nothing."},
        // A time limit is kept by the app's name; a known app is blocked.
        {R"({"type":"app","target":"Sketchbook","action":"timeLimit","dailyMinutes":30})", 200, nullptr},
        {R"({"type":"app","target":"Netflix","action":"block"})", 200, nullptr},
    };
    std::size_t added = 0;
    for (const Case& c : cases) {
        const auto reply = postAsAdmin("/rules/add", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
        if (c.error) {
            EXPECT_EQ(json::parse(reply.body), (json{{"error", c.error}})) << c.body;
        }
        added += reply.status == 200;
    }
    EXPECT_EQ(rulesNow(), before + added);
    const json snapshot = json::parse(get("/policy-snapshot").body);
    EXPECT_NE(std::ranges::find(snapshot["blockedApps"], "Netflix"), snapshot["blockedApps"].end());
    daemon->terminate();
    EXPECT_EQ(daemon->waitForExit(), 0);
}

TEST_F(DaemonProcessTest, KeepsTheServerBlocklistsAndMapFromAStandInAndRewritesNothingUnchanged) {
    const std::string list = R"({"category":"gaming","version":5,"domains":["roblox.com","Example-Game.com"]})";
    const std::string map = R"({"version":"m1","count":1,"categories":{"a.example":{"c":"gaming","r":true}}})";
    testing::FakeHttpServer server;
    server.setHandler([&](const testing::FakeHttpServer::Request& r) -> testing::FakeHttpServer::Response {
        if (r.target == "/api/v1/blocklist/gaming/version") return {.status = 200, .body = R"({"category":"gaming","version":5})"};
        if (r.target == "/api/v1/blocklist/gaming") return {.status = 200, .body = list};
        if (r.target.ends_with("/version") && r.target.starts_with("/api/v1/blocklist/"))
            return {.status = 200, .body = R"({"category":"x","version":0})"};
        if (r.target == "/api/v1/categories/version") return {.status = 200, .body = R"({"version":"m1"})"};
        if (r.target == "/api/v1/categories") return {.status = 200, .body = map};
        return {.status = 404};
    });
    const std::filesystem::path support = root.path() / "Library/Application Support/Mirelane";
    const std::string base = "MIRELANE_BLOCKLIST_BASE=" + server.baseUrl();

    auto daemon = start("first", std::vector<std::string>{base});
    ASSERT_TRUE(waitForLogLine("categories map updated version=m1 count=1")) << daemon->errorOutput();
    // Kept as host names are: lower-case.
    EXPECT_EQ(testing::fileContents(support / "blocklists/gaming.json"), R"(["roblox.com","example-game.com"])");
    EXPECT_EQ(testing::fileContents(support / "categories.json"), map);
    EXPECT_EQ(json::parse(testing::fileContents(support / "daemon-state.json"))["blocklistVersions"],
              json({{"gaming", 5}}));
    daemon->terminate();
    ASSERT_EQ(daemon->waitForExit(), 0);
    const auto listWritten = std::filesystem::last_write_time(support / "blocklists/gaming.json");
    const auto mapWritten = std::filesystem::last_write_time(support / "categories.json");
    server.clearRequests();

    // "true" does not force: the second start probes and finds all current.
    auto again = start("second", std::vector<std::string>{base, "MIRELANE_DEBUG_FORCE_BLOCKLIST=true"});
    ASSERT_TRUE(waitForLogLine("categories map up to date (m1)")) << again->errorOutput();
    EXPECT_TRUE(waitForLogLine("blocklist gaming up to date (v5)"));
    EXPECT_TRUE(waitForLogLine("BlocklistUpdater: startup updateAll (probe-and-skip-if-current)", 2));
    EXPECT_EQ(std::filesystem::last_write_time(support / "blocklists/gaming.json"), listWritten);
    EXPECT_EQ(std::filesystem::last_write_time(support / "categories.json"), mapWritten);
    for (const auto& request : server.requests())
        EXPECT_TRUE(request.target.ends_with("/version")) << "fetched " << request.target;
    again->terminate();
    EXPECT_EQ(again->waitForExit(), 0);
}

TEST_F(DaemonProcessTest, WebActivityLeavesOutNoiseHosts) {
    root.makeSystemFolders();
    const auto support = root.path() / "Library/Application Support/Mirelane";
    const auto now = std::chrono::system_clock::now();
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    const json hosts = {"example.org", "doubleclick.net", "ads.example.org", "a1b2c3d4e5f6a7b8c9d0.com"};
    testing::overwriteFile(support / "open_tabs.json",
                           json({{"snapshot_at", seconds}, {"open_hosts", hosts}, {"today_hosts", hosts},
                                 {"recent_30m_hosts", hosts}, {"fda_blocked", false}})
                               .dump());
    testing::overwriteFile(support / "domain_visits.json",
                           json({{"date", day},
                                 {"visits", {{"example.org", 3}, {"doubleclick.net", 50}, {"ads.example.org", 40},
                                             {"a1b2c3d4e5f6a7b8c9d0.com", 30}}}})
                               .dump());
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const auto reply = get("/web-activity");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["entries"], json::parse(R"([{"domain":"example.org","requestCount":3}])"))
        << reply.body;
    daemon->terminate();
    EXPECT_EQ(daemon->waitForExit(), 0);
}

TEST_F(DaemonProcessTest, AnUnknownPlatformSettingIsFatal) {
    auto daemon = start("bad-platform", "MIRELANE_PLATFORM=macos");
    EXPECT_EQ(daemon->waitForExit(), 1);
    EXPECT_NE(daemon->errorOutput().find("unknown MIRELANE_PLATFORM \"macos\""), std::string::npos)
        << daemon->errorOutput();
}

TEST_F(DaemonProcessTest, AStaleSocketFileIsReplaced) {
    std::filesystem::create_directories(socket().parent_path());
    std::ofstream(socket()) << "stale";
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    daemon->terminate();
    EXPECT_EQ(daemon->waitForExit(), 0);
}

TEST_F(DaemonProcessTest, WebActivityListsTodaysSitesOfAFreshTabSnapshotOnly) {
    const auto appSupport = root.path() / "Library/Application Support/Mirelane";
    std::filesystem::create_directories(appSupport);
    std::ofstream(appSupport / "domain_visits.json") << R"({"date":"2026-01-01","visits":{"example.com":4}})";
    auto writeTabs = [&](const json& snapshot) { std::ofstream(appSupport / "open_tabs.json") << snapshot.dump(); };
    const json fresh = {{"snapshot_at", static_cast<std::int64_t>(std::time(nullptr))},
                        {"open_hosts", json::array()},
                        {"today_hosts", {"WWW.Example.COM"}},
                        {"recent_30m_hosts", json::array()}};
    auto listed = [&] {
        const auto reply = get("/web-activity");
        EXPECT_EQ(reply.status, 200);
        return json::parse(reply.body, nullptr, false)["entries"];
    };

    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    writeTabs(fresh);
    EXPECT_EQ(listed(), json::parse(R"([{"domain":"example.com","requestCount":4}])"));

    json stale = fresh;
    stale["snapshot_at"] = fresh["snapshot_at"].get<std::int64_t>() - 301;
    json noToday = fresh;
    noToday.erase("today_hosts");
    json blocked = fresh;
    blocked["fda_blocked"] = true;
    for (const json& snapshot : {stale, noToday, blocked}) {
        SCOPED_TRACE(snapshot.dump());
        writeTabs(snapshot);
        EXPECT_EQ(listed(), json::array());
    }
    daemon->terminate();
    EXPECT_EQ(daemon->waitForExit(), 0);
}

// The extension's screen-time snapshot reaches the local API: curl asks the
// daemon's socket as any local client would.
TEST_F(DaemonProcessTest, ScreenTimeShowsTheSnapshotsMinutes) {
    const auto appSupport = root.path() / "Library/Application Support/Mirelane";
    std::filesystem::create_directories(appSupport);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    const json snapshot = {
        {"snapshot_at", static_cast<std::int64_t>(now)},
        {"day", day},
        {"fda_blocked", false},
        {"schema_ok", true},
        {"users",
         {{"kid", {{"total_minutes", 47}, {"app_minutes", {{"com.example.Game", 35}, {"org.example.Editor", 12}}}}}}}};
    std::ofstream(appSupport / "screen_time_knowledgec.json") << snapshot.dump();

    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const auto curl = ProcessRunner::shared().run(ProcessRequest{
        .argv = {"curl", "-s", "--max-time", "10", "--unix-socket", socket().string(), "http://localhost/screen-time"},
        .timeout = 15s});
    if (!curl) GTEST_SKIP() << "curl is not installed here";
    ASSERT_TRUE(curl->succeeded()) << curl->standardError;
    const json reply = json::parse(curl->standardOutput, nullptr, false);
    EXPECT_EQ(reply["totalMinutes"], 47) << curl->standardOutput;
    EXPECT_EQ(reply["apps"], json::parse(R"([{"bundleId":"com.example.Game","minutes":"35"},
                                             {"bundleId":"org.example.Editor","minutes":"12"}])"));
    daemon->terminate();
    EXPECT_EQ(daemon->waitForExit(), 0);
}

TEST_F(DaemonProcessTest, ARunFolderThatCannotBeCreatedIsFatal) {
    std::filesystem::create_directories(root.path() / "var");
    std::ofstream(root.path() / "var/run") << "not a folder";
    auto daemon = start();
    EXPECT_EQ(daemon->waitForExit(), 1);
    EXPECT_NE(daemon->errorOutput().find("failed to create"), std::string::npos) << daemon->errorOutput();
}

// The protections refresh runs at start-up; the DNS debug switch acts on the
// sim network services, which say what they did in their log.
TEST_F(DaemonProcessTest, ChecksFamilyDNSAtStartAndTheDNSSwitchActsOnTheServices) {
    const auto resolver = root.path() / "etc/resolver";
    std::filesystem::create_directories(resolver);
    std::ofstream(resolver / "ours") << "# managed by mirelaned \u2014 do not edit\nnameserver 1.1.1.3\n";
    std::ofstream(resolver / "theirs") << "# managed by mirelaned - do not edit\nnameserver 1.1.1.3\n";
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    auto healthy = [&] { return json::parse(get("/status").body)["isFamilyDNSHealthy"]; };
    // No family resolvers yet: the first refresh, at once, finds both services tampered.
    bool found = false;
    for (int i = 0; i < 250 && !found; ++i) {
        found = healthy() == false;
        if (!found) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(found) << "the first refresh did not report the services";

    EXPECT_EQ(testing::requestHTTP(socket(), "POST", "/setup", R"({"action":"installProtections"})").body,
              R"({"success":true})");
    EXPECT_EQ(postAsAdmin("/debug-disarm", R"({"layer":"dns","disarmed":true})").body, R"({"success":true})");
    EXPECT_FALSE(std::filesystem::exists(resolver / "ours"));
    EXPECT_TRUE(std::filesystem::exists(resolver / "theirs"));
    EXPECT_EQ(postAsAdmin("/debug-disarm", R"({"layer":"dns","disarmed":false})").body, R"({"success":true})");
    const json status = json::parse(get("/status").body);
    EXPECT_EQ(status["dnsDebugDisarmed"], false);

    std::ifstream in(root.path() / "var/db/mirelane/sim/dns.log");
    std::vector<std::string> actions;
    for (std::string line; std::getline(in, line);) actions.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(actions, (std::vector<std::string>{
                           "setdnsservers Wi-Fi 1.1.1.3 1.0.0.3", "setdnsservers Ethernet 1.1.1.3 1.0.0.3",
                           "setdnsservers Wi-Fi empty", "setdnsservers Ethernet empty",
                           "setdnsservers Wi-Fi 1.1.1.3 1.0.0.3", "setdnsservers Ethernet 1.1.1.3 1.0.0.3"}));
    daemon->terminate();
    EXPECT_EQ(daemon->waitForExit(), 0);
}

// Runs Python's plistlib on the browser's managed preferences: "keys" prints
// each key as [type name, value], "drop KEY" rewrites the file without it.
std::string browserPrefsByPython(const std::filesystem::path& file, const std::string& op, const std::string& key = "") {
    static const char* script = R"PY(
import json, plistlib, sys
path, op = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    d = plistlib.load(f, fmt=plistlib.FMT_BINARY)
if op == "drop":
    del d[sys.argv[3]]
    with open(path, "wb") as f:
        plistlib.dump(d, f, fmt=plistlib.FMT_BINARY)
print(json.dumps({k: [type(v).__name__, v] for k, v in d.items()}, sort_keys=True))
)PY";
    ProcessRequest request;
    request.argv = {"/usr/bin/python3", "-c", script, file.string(), op};
    if (!key.empty()) request.argv.push_back(key);
    auto result = ProcessRunner::shared().run(request);
    if (!result || !result->succeeded()) return "python3 failed: " + (result ? result->standardError : std::string());
    return result->standardOutput.substr(0, result->standardOutput.find('\n'));
}

TEST_F(DaemonProcessTest, LocksTheBrowserDownRepairsDriftAtStartAndFollowsTheDebugSwitch) {
    const auto prefs = root.path() / "Library/Managed Preferences/com.google.Chrome.plist";
    const std::string installed =
        R"({"AllowDeletingBrowserHistory": ["bool", false], "BrowserGuestModeEnabled": ["bool", false], )"
        R"("BrowserGuestModeEnforced": ["bool", false], "DeveloperToolsAvailability": ["int", 1], )"
        R"("DnsOverHttpsMode": ["str", "off"], "ExtensionInstallBlocklist": ["list", []], )"
        R"("ForceGoogleSafeSearch": ["bool", true], "ForceYouTubeRestrict": ["int", 2], )"
        R"("IncognitoModeAvailability": ["int", 1], "ProxyMode": ["str", "direct"], "QuicAllowed": ["bool", false]})";
    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    auto lockedDown = [&] { return json::parse(get("/status").body)["isBrowserLockedDown"]; };
    EXPECT_EQ(lockedDown(), false);
    EXPECT_EQ(testing::requestHTTP(socket(), "POST", "/setup", R"({"action":"installProtections"})").body,
              R"({"success":true})");
    EXPECT_EQ(browserPrefsByPython(prefs, "keys"), installed);
    EXPECT_EQ(std::filesystem::status(prefs).permissions(), static_cast<std::filesystem::perms>(0644));
    EXPECT_EQ(lockedDown(), true);
    EXPECT_EQ(testing::requestHTTP(socket(), "POST", "/setup", R"({"action":"completeSetup"})").body,
              R"({"success":true})");
    daemon->terminate();
    ASSERT_EQ(daemon->waitForExit(), 0);

    // Someone lets QUIC back in; the next start puts the policy back.
    EXPECT_EQ(browserPrefsByPython(prefs, "drop", "QuicAllowed").find("QuicAllowed"), std::string::npos);
    daemon = start("restarted");
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    EXPECT_EQ(browserPrefsByPython(prefs, "keys"), installed);
    EXPECT_NE(daemon->errorOutput().find("chrome managed-prefs drift detected on startup; reinstalling"),
              std::string::npos);

    EXPECT_EQ(postAsAdmin("/debug-disarm", R"({"layer":"chromePrefs","disarmed":true})").body, R"({"success":true})");
    EXPECT_EQ(browserPrefsByPython(prefs, "keys"), "{}");
    EXPECT_EQ(lockedDown(), false);
    EXPECT_EQ(postAsAdmin("/debug-disarm", R"({"layer":"chromePrefs","disarmed":false})").body, R"({"success":true})");
    const json rearmed = json::parse(browserPrefsByPython(prefs, "keys"), nullptr, false);
    EXPECT_EQ(rearmed["ExtensionInstallBlocklist"], json::parse(R"(["list", ["*"]])"));
    EXPECT_EQ(rearmed.size(), 11u);
    EXPECT_EQ(lockedDown(), true);
    daemon->terminate();
    EXPECT_EQ(daemon->waitForExit(), 0);
}

TEST_F(DaemonProcessTest, AnUninstallThroughTheAdminFlowTearsEverythingDownAndEndsTheDaemon) {
    namespace fs = std::filesystem;
    // An enrolled computer: the setup profile, whose removal ends the
    // enrollment and takes the policies profile with it.
    ASSERT_TRUE(SimProfileStore::install({"local.mirelane.setup.device",
                                          {{"com.apple.mdm", std::string("topic"), std::nullopt, std::nullopt}}})
                    .has_value());
    ASSERT_TRUE(SimProfileStore::install({"local.mirelane.policies.rules", {}}).has_value());
    const fs::path bundle = root.path() / "Applications/Mirelane.app";
    fs::create_directories(bundle / "Contents/MacOS");
    const fs::path support = root.path() / "Library/Application Support/Mirelane";
    fs::create_directories(root.path() / "Library/LaunchDaemons");
    std::ofstream(root.path() / "Library/LaunchDaemons/local.mirelane.mac.daemon.plist") << "<plist/>";

    auto daemon = start();
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
    const std::string seed(32, '\x2b');
    ASSERT_EQ(testing::requestHTTP(socket(), "POST", "/export-key", seed).status, 200);
    const auto key = json::parse(get("/status").body)["publicKeyBase64"];
    EXPECT_EQ(testing::requestHTTP(socket(), "POST", "/setup", R"({"action":"installProtections"})").body,
              R"({"success":true})");
    EXPECT_EQ(testing::requestHTTP(socket(), "POST", "/setup", R"({"action":"completeSetup"})").body,
              R"({"success":true})");

    const json request = {{"action", "uninstall"}, {"appBundlePath", bundle.string()}};
    EXPECT_EQ(testing::requestHTTP(socket(), "POST", "/setup", request.dump()).status, 403);
    const auto reply = postAsAdmin("/setup", request.dump());
    const auto replied = std::chrono::steady_clock::now();
    EXPECT_EQ(json::parse(reply.body, nullptr, false), (json{{"success", true}, {"bundleRemovalNote", "removed"}}))
        << reply.body;
    // Booted out half a second after the reply, as a clean stop.
    EXPECT_EQ(daemon->waitForExit(), 0) << daemon->errorOutput();
    EXPECT_GE(std::chrono::steady_clock::now() - replied, 400ms);

    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(root.path() / "Library/LaunchDaemons/local.mirelane.mac.daemon.plist"));
    EXPECT_TRUE(fs::is_empty(root.path() / "var/db/ConfigurationProfiles/Store"));
    for (const char* file : {"policy.json", "es_policy.json"})
        EXPECT_EQ(json::parse(testing::fileContents(support / file), nullptr, false)["dormantMode"], true) << file;
    EXPECT_EQ(browserPrefsByPython(root.path() / "Library/Managed Preferences/com.google.Chrome.plist", "keys"), "{}");
    std::ifstream dnsLog(root.path() / "var/db/mirelane/sim/dns.log");
    std::vector<std::string> dns;
    for (std::string line; std::getline(dnsLog, line);) dns.push_back(line.substr(line.find(' ') + 1));
    ASSERT_GE(dns.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(dns.end() - 2, dns.end()),
              (std::vector<std::string>{"setdnsservers Wi-Fi empty", "setdnsservers Ethernet empty"}));

    // The teardown's lines, in order; the app asked, so it was not signalled.
    const std::string log = testing::fileContents(support / "mirelaned.log");
    std::size_t at = 0;
    for (const char* line :
         {"uninstall: starting (app-initiated)", "uninstall: pre-removal mirelane_profile_ids=[",
          "uninstall: removed profile local.mirelane.setup.device", "uninstall: post-removal mirelane_profile_ids=[]",
          "uninstall: DNS reverted", "uninstall: Chrome prefs cleared", "uninstall: policies cleared",
          "uninstall: killall sent", "uninstall: app-initiated", "uninstall: filter bind-epoch + state cleared",
          "uninstall: plist removed", "uninstall: bundle removed at ", "uninstall: success, scheduling bootout"}) {
        const auto found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(log.find("pkill"), std::string::npos);

    // Setup is to be done again; the device keeps its identity.
    const json saved = json::parse(testing::fileContents(support / "daemon-state.json"), nullptr, false);
    EXPECT_EQ(saved["isSetupComplete"], false);
    EXPECT_EQ(saved["uninstallRequested"], false);
    auto restarted = start("restarted");
    ASSERT_TRUE(waitUntilServing(*restarted)) << restarted->errorOutput();
    EXPECT_EQ(json::parse(get("/status").body)["publicKeyBase64"], key);
    restarted->terminate();
    EXPECT_EQ(restarted->waitForExit(), 0);
}

#endif

}  // namespace
}  // namespace mirelane
