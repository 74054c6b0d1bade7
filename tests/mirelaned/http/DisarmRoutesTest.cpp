// POST /disarm and POST /debug-disarm over the daemon's socket, with an admin
// challenge, against the state's policy files and the sim DNS and browser
// preferences.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <plist/plist.h>

#include <cstdlib>
#include <thread>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimBrowserPolicy.h"
#include "MirelanePlatform/sim/SimDnsSettings.h"
#include "MirelanePlatform/sim/SimNotifyCenter.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/AdminAuthorization.h"
#include "mirelaned/http/RouteTable.h"
#include "mirelaned/http/StateRoutes.h"
#include "mirelaned/protections/SystemProtections.h"
#include "support/FakeClock.h"
#include "support/SystemLogCapture.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeClock;
using testing::HTTPReply;
using testing::TempRoot;
using Servers = std::map<std::string, std::vector<std::string>>;

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return pred();
}

// The daemon's state behind its real socket and route table.
struct DisarmWorld {
    TempRoot root;
    FakeClock clock;
    OpLog opLog{clock};
    SimDnsSettings dns;
    SimBrowserPolicy browser;
    SimNotifyCenter notify;
    SimAppProcesses processes;
    std::unique_ptr<SystemProtections> protections;
    std::unique_ptr<DaemonHealth> health;
    std::unique_ptr<DaemonState> state;
    AdminAuthorization auth{clock};
    DaemonHTTPServer server;
    std::unique_ptr<RouteTable> table;
    std::filesystem::path socket;

    DisarmWorld() {
        root.makeSystemFolders();
        dns.setServices({"Wi-Fi", "Ethernet"});
        protections = std::make_unique<SystemProtections>(
            clock, SystemProtections::Facilities{.dns = &dns, .browser = &browser, .notifyCenter = &notify,
                                                 .opLog = &opLog});
        health = std::make_unique<DaemonHealth>(clock);
        DaemonState::Environment env;
        env.clock = &clock;
        env.systemProtections = protections.get();
        env.health = health.get();
        env.opLog = &opLog;
        env.notifyCenter = &notify;
        env.appProcesses = &processes;
        // The fake clock moves in jumps: timers look at it often.
        env.wallClockRecheck = 10ms;
        state = std::make_unique<DaemonState>(env);
        socket = Paths::daemonSocket();
        EXPECT_TRUE(server.listen(socket).has_value());
        table = std::make_unique<RouteTable>(server, auth, [] { return true; });
        table->add("POST", "/auth-challenge", AdminProof::none,
                   [this](const HTTPRequest& r) { return auth.handleAuthChallenge(r); });
        registerStateRoutes(*table, StateRouteServices{.state = *state, .opLog = opLog, .eventsPath = {}, .clock = &clock});
    }
    // A POST with a fresh single-use admin challenge.
    HTTPReply post(const std::string& path, const json& body) {
        const HTTPReply issued = testing::requestHTTP(socket, "POST", "/auth-challenge");
        EXPECT_EQ(issued.status, 200) << issued.body;
        const json challenge = json::parse(issued.body, nullptr, false);
        const std::string nonce = challenge.value("nonce", "");
        const std::string content = files::readFile(challenge.value("path", "")).value_or("");
        return testing::requestHTTP(socket, "POST", path, body.dump(), nonce + ":" + content);
    }

    static json policyFile(const std::string& name) {
        return json::parse(files::readFile(Paths::appSupport() / name).value_or(""), nullptr, false);
    }
    // Whether both files show the enforcement pause of competition mode.
    static bool paused() {
        const json filter = policyFile("policy.json");
        const json es = policyFile("es_policy.json");
        return filter.value("competitionMode", false) && filter.value("dormantMode", false) &&
               es.value("dormantMode", false);
    }
    static bool resumed() {
        const json filter = policyFile("policy.json");
        const json es = policyFile("es_policy.json");
        return filter.is_object() && es.is_object() && !filter.value("competitionMode", true) &&
               !filter.value("dormantMode", true) && !es.value("dormantMode", true);
    }
};

TEST(DisarmRoutes, CompetitionModePausesBothFilesAndEndsByItselfAtItsExpiry) {
    DisarmWorld w;
    ASSERT_EQ(w.post("/disarm", {{"enabled", true}, {"durationMinutes", 90}}).status, 200);
    EXPECT_TRUE(DisarmWorld::paused()) << "at once, before the reply";
    const auto expiry = w.state->read([](const DaemonState::Fields& f) { return f.competitionModeExpiresAt; });
    EXPECT_EQ(expiry, w.clock.now() + 5400s);

    w.clock.advance(5399s);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(DisarmWorld::paused()) << "a second before its end";
    // Chrome runs as the mode ends: a restart reminder with the moment.
    w.processes.addCommandLine("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    w.clock.advance(1s);
    ASSERT_TRUE(waitFor([&] { return !w.state->read([](const DaemonState::Fields& f) { return f.competitionMode; }); }));
    EXPECT_TRUE(waitFor([] { return DisarmWorld::resumed(); }));
    const auto reminder = w.state->read([](const DaemonState::Fields& f) {
        return std::pair{f.chromeRestartPending, f.chromeRestartPendingSince};
    });
    EXPECT_TRUE(reminder.first);
    EXPECT_EQ(reminder.second, w.clock.now());
}

TEST(DisarmRoutes, EndingCompetitionModeByHandRestoresBothFiles) {
    DisarmWorld w;
    ASSERT_EQ(w.post("/disarm", {{"enabled", true}}).status, 200);
    EXPECT_TRUE(DisarmWorld::paused());
    ASSERT_EQ(w.post("/disarm", {{"enabled", false}}).status, 200);
    EXPECT_TRUE(DisarmWorld::resumed());
    EXPECT_FALSE(w.state->read([](const DaemonState::Fields& f) { return f.chromeRestartPending; }))
        << "no Chrome, no reminder";
}

TEST(DisarmRoutes, DebugDisarmOfTheFamilyResolvers) {
    DisarmWorld w;
    ASSERT_EQ(w.post("/debug-disarm", {{"layer", "dns"}, {"disarmed", true}}).status, 200);
    EXPECT_EQ(w.dns.servers(), (Servers{{"Ethernet", {}}, {"Wi-Fi", {}}}));
    EXPECT_TRUE(w.state->read([](const DaemonState::Fields& f) { return f.dnsDebugDisarmed; }));
    ASSERT_EQ(w.post("/debug-disarm", {{"layer", "dns"}, {"disarmed", false}}).status, 200);
    const std::vector<std::string> family{"1.1.1.3", "1.0.0.3"};
    EXPECT_EQ(w.dns.servers(), (Servers{{"Ethernet", family}, {"Wi-Fi", family}}));

    // A failing tool: logged, the flag as asked, the files rewritten all the same.
    testing::SystemLogCapture log;
    w.dns.setFailure("Wi-Fi", "** Error: The parameters were not valid.\n");
    std::filesystem::remove(Paths::appSupport() / "policy.json");
    std::filesystem::remove(Paths::appSupport() / "es_policy.json");
    ASSERT_EQ(w.post("/debug-disarm", {{"layer", "dns"}, {"disarmed", true}}).status, 200);
    bool logged = false;
    for (const auto& r : log.records())
        logged = logged || r.message.starts_with("DNS disarm/rearm failed: DNS remove failed: Wi-Fi: ** Error");
    EXPECT_TRUE(logged);
    EXPECT_TRUE(w.state->read([](const DaemonState::Fields& f) { return f.dnsDebugDisarmed; }));
    EXPECT_TRUE(std::filesystem::exists(Paths::appSupport() / "policy.json"));
    EXPECT_TRUE(std::filesystem::exists(Paths::appSupport() / "es_policy.json"));
    const json saved = json::parse(files::readFile(DaemonState::stateFilePath()).value_or(""), nullptr, false);
    EXPECT_EQ(saved.value("dnsDebugDisarmed", false), true);
}

// The number of keys of the managed preferences, and their extension block list.
std::pair<std::uint32_t, json> managedPrefs(SimBrowserPolicy& browser) {
    const auto bytes = browser.readManagedPreferences();
    if (!bytes) return {0, nullptr};
    plist_t dict = nullptr;
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &dict);
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) {
        if (dict) plist_free(dict);
        return {0, nullptr};
    }
    const std::uint32_t size = plist_dict_get_size(dict);
    json blocklist = nullptr;
    if (plist_t list = plist_dict_get_item(dict, "ExtensionInstallBlocklist")) {
        blocklist = json::array();
        for (std::uint32_t i = 0; i < plist_array_get_size(list); ++i) {
            char* text = nullptr;
            plist_get_string_val(plist_array_get_item(list, i), &text);
            blocklist.push_back(text ? text : "");
            std::free(text);
        }
    }
    plist_free(dict);
    return {size, blocklist};
}

TEST(DisarmRoutes, DebugDisarmOfTheBrowserPreferences) {
    DisarmWorld w;
    ASSERT_EQ(w.post("/debug-disarm", {{"layer", "chromePrefs"}, {"disarmed", true}}).status, 200);
    ASSERT_TRUE(w.browser.readManagedPreferences());
    EXPECT_EQ(managedPrefs(w.browser).first, 0u) << "an empty dictionary";
    ASSERT_EQ(w.post("/debug-disarm", {{"layer", "chromePrefs"}, {"disarmed", false}}).status, 200);
    const auto [keys, blocklist] = managedPrefs(w.browser);
    EXPECT_GT(keys, 1u);
    EXPECT_EQ(blocklist, json::array({"*"}));

    testing::SystemLogCapture log;
    w.browser.failNext("Managed Preferences is read-only");
    std::filesystem::remove(Paths::appSupport() / "policy.json");
    ASSERT_EQ(w.post("/debug-disarm", {{"layer", "chromePrefs"}, {"disarmed", true}}).status, 200);
    bool logged = false;
    for (const auto& r : log.records())
        logged = logged || r.message == "Chrome prefs disarm/rearm failed: Managed Preferences is read-only";
    EXPECT_TRUE(logged);
    EXPECT_TRUE(w.state->read([](const DaemonState::Fields& f) { return f.chromePrefsDebugDisarmed; }));
    EXPECT_TRUE(std::filesystem::exists(Paths::appSupport() / "policy.json"));
    EXPECT_EQ(managedPrefs(w.browser).second, json::array({"*"})) << "left as it was";
}

}  // namespace
}  // namespace mirelane
