// mirelane-client against the real mirelaned on a temporary root.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

#if defined(MIRELANE_CLIENT_BINARY) && defined(MIRELANED_BINARY)

class MirelaneClientProcessTest : public ::testing::Test {
protected:
    void SetUp() override { root.makeSystemFolders(); }

    ProcessResult client(std::vector<std::string> args) {
        ProcessRequest request;
        request.argv = {MIRELANE_CLIENT_BINARY};
        request.argv.insert(request.argv.end(), args.begin(), args.end());
        request.environment = {{"MIRELANE_ROOT", root.path().string()}, {"MIRELANE_PLATFORM", "sim"}};
        request.timeout = 20s;
        auto result = ProcessRunner::shared().run(request);
        EXPECT_TRUE(result.has_value());
        return result ? *result : ProcessResult{};
    }
    bool waitUntilServing(testing::DaemonProcess& daemon) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (client({"status"}).exitStatus == 0) return true;
            if (daemon.waitForExit(0ms)) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    testing::TempRoot root;
    testing::TempDir logs;
};

TEST_F(MirelaneClientProcessTest, UsersPrintsTheWizardsAccountList) {
    std::filesystem::create_directories(root.path() / "var/db/mirelane/sim");
    std::ofstream(root.path() / "var/db/mirelane/sim/accounts.json")
        << R"({"Zed": {"fullName": "Zed", "shell": "/bin/zsh"},)"
           R"( "anna": {"fullName": "Anna Berg", "administrator": true, "shell": "/bin/zsh"},)"
           R"( "_www": {"shell": "/usr/bin/false"}})";
    const auto users = client({"users"});
    ASSERT_EQ(users.exitStatus, 0) << users.standardError;
    EXPECT_EQ(users.standardOutput, "Zed\tZed\tstandard\nanna\tAnna Berg\tadmin\n");
}

TEST_F(MirelaneClientProcessTest, StatusTokensAndRulesThroughTheDaemon) {
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err");
    ASSERT_TRUE(waitUntilServing(daemon)) << daemon.errorOutput();

    const auto status = client({"status"});
    ASSERT_EQ(status.exitStatus, 0) << status.standardError;
    const json parsed = json::parse(status.standardOutput, nullptr, false);
    EXPECT_EQ(parsed["buildNumber"], "421");
    EXPECT_EQ(parsed["marketingVersion"], "1.0.1");

    const auto token = client({"admin-token", "--prompt", "Add a \"rule\""});
    ASSERT_EQ(token.exitStatus, 0) << token.standardError;
    std::string tokenText = token.standardOutput;
    while (!tokenText.empty() && tokenText.back() == '\n') tokenText.pop_back();
    EXPECT_EQ(tokenText.size(), 65u);

    const auto added = client({"rules-add", "--type", "domain", "--target", "blocked.example", "--action", "block",
                               "--token", tokenText});
    ASSERT_EQ(added.exitStatus, 0) << added.standardError;
    const json rules = json::parse(client({"rules"}).standardOutput, nullptr, false);
    bool listed = false;
    for (const auto& rule : rules["rules"]) listed = listed || rule["target"] == "blocked.example";
    EXPECT_TRUE(listed) << rules.dump();

    const auto again = client({"rules-add", "--type", "domain", "--target", "other.example", "--action", "block",
                               "--token", tokenText});
    EXPECT_EQ(again.exitStatus, 1);
    EXPECT_EQ(again.standardError, "Daemon error (403): admin authorization required\n");

    daemon.terminate();
    ASSERT_EQ(daemon.waitForExit(), 0) << daemon.errorOutput();
    const auto stopped = client({"status"});
    EXPECT_EQ(stopped.exitStatus, 1);
    EXPECT_EQ(stopped.standardError, "connect() failed: 2 \u2014 is mirelaned running?\n");
}

TEST_F(MirelaneClientProcessTest, WatchPrintsEachPublishedChangeOfThePollingAndTheEventReader) {
    std::filesystem::create_directories(Paths::eventsFile().parent_path());
    testing::overwriteFile(Paths::eventsFile(),
                           R"({"t":1700000000,"cat":"launch","kind":"block","target":"Game.app"})" "\n"
                           R"({"t":1700000001,"cat":"prefs","kind":"repair"})" "\n");
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err");
    ASSERT_TRUE(waitUntilServing(daemon)) << daemon.errorOutput();

    // Three seconds: on a machine busy with other work the event reader's
    // first load took more than one.
    const auto watched = client({"watch", "3"});
    ASSERT_EQ(watched.exitStatus, 0) << "signal " << watched.terminatingSignal << ": " << watched.standardError;
    std::map<std::string, std::vector<std::string>> lines;
    std::istringstream out(watched.standardOutput);
    for (std::string line; std::getline(out, line);) {
        const auto blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        lines[line.substr(0, blank)].push_back(line.substr(blank + 1));
    }
    EXPECT_EQ(lines["isConnected"], std::vector<std::string>{"true"}) << watched.standardOutput;
    ASSERT_EQ(lines["status"].size(), 1u) << watched.standardOutput;
    EXPECT_EQ(json::parse(lines["status"][0], nullptr, false)["buildNumber"], "421");
    EXPECT_EQ(lines["events.hasLoadedOnce"], std::vector<std::string>{"true"});
    ASSERT_EQ(lines["events.stats"].size(), 1u);
    const json stats = json::parse(lines["events.stats"][0], nullptr, false);
    EXPECT_EQ(stats["appLaunchBlocking"]["blocks"], 1);
    EXPECT_EQ(stats["tamper"]["tamperEvents"], 1);
    ASSERT_EQ(lines["events.recentEvents"].size(), 1u);
    EXPECT_EQ(json::parse(lines["events.recentEvents"][0], nullptr, false).size(), 2u);
    EXPECT_TRUE(lines.contains("rules") && lines.contains("screenTimeMinutes") && lines.contains("topApps"))
        << watched.standardOutput;
    // The client's connection lines and the reader's cache, in the user's folder under the root.
    const auto folder = Paths::userAppSupport(::getuid());
    EXPECT_NE(testing::fileContents(folder / "mirelane-app.log").find("DaemonClient.refreshStatus: connected (this RTT "),
              std::string::npos);
    EXPECT_EQ(testing::fileContents(folder / "events-cache.offset"),
              std::to_string(std::filesystem::file_size(Paths::eventsFile())));

    EXPECT_EQ(client({"watch", "soon"}).exitStatus, 2);

    const auto state = client({"app-state", "1"});
    ASSERT_EQ(state.exitStatus, 0) << state.standardError;
    // The fields are the last line (the shared file log announces its file first).
    std::string last = state.standardOutput.substr(0, state.standardOutput.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    const json fields = json::parse(last, nullptr, false);
    EXPECT_EQ(fields["daemonReachable"], true) << state.standardOutput;
    EXPECT_EQ(fields["hasLoadedDaemonState"], true);
    EXPECT_EQ(fields["isSetupComplete"], false);
    EXPECT_TRUE(fields["effectiveBlockedDomains"].is_array());
    daemon.terminate();
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.errorOutput();
}

// The diagnostic export against the real daemon: fifteen sections in their
// order, the Diagnostic ID of the daemon's status, the JSON sections pretty
// with sorted keys; with the daemon stopped, the connect-failed markers and
// no ID.
TEST_F(MirelaneClientProcessTest, DiagExportWithTheDaemonRunningAndStopped) {
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err");
    ASSERT_TRUE(waitUntilServing(daemon)) << daemon.errorOutput();
    const std::vector<std::string> titles = {
        "Daemon /status",
        "/Library/Application Support/Mirelane/policy.json",
        "/Library/Application Support/Mirelane/es_policy.json",
        "Daemon /diag/state (sanitized)",
        "Daemon /diag/events (last 200 block events)",
        "Daemon /diag/filter (Siftwall live state snapshot)",
        "Daemon /diag/es (Execwarden live state snapshot)",
        "Daemon /diag/visits (last 200 browser visits)",
        "Daemon /diag/dns (resolver + reachability probes)",
        "Daemon /diag/tunnels (route + utun owners + sysex/launchd suspects)",
        "Daemon stdout/stderr log (last 500 lines)",
        "Daemon MLLog (/Library/Logs/Mirelane/mirelane-daemon.txt, last 500 lines)",
        "App MLLog (" + Paths::homeOf(::getuid()).string() + "/Library/Logs/Mirelane/mirelane-debug.txt, last 500 lines)",
        "App AppLog (" + Paths::homeOf(::getuid()).string() +
            "/Library/Application Support/Mirelane/mirelane-app.log, last 500 lines)",
        "Unified log: local.mirelane.* (last 90s, info+; capped at 8s)",
    };
    // The bodies between the section lines, in order.
    auto sectionsOf = [&](const std::string& text) {
        std::vector<std::string> bodies;
        std::size_t from = 0;
        for (std::size_t i = 0; i < titles.size(); ++i) {
            const std::string line = "\n=== " + titles[i] + " ===\n";
            const auto at = text.find(line, from);
            EXPECT_NE(at, std::string::npos) << titles[i];
            if (at == std::string::npos) return bodies;
            if (i > 0) bodies.back() = text.substr(from, at - from);
            from = at + line.size();
            bodies.emplace_back();
        }
        bodies.back() = text.substr(from);
        return bodies;
    };

    const auto running = client({"diag-export"});
    ASSERT_EQ(running.exitStatus, 0) << running.standardError;
    const auto bodies = sectionsOf(running.standardOutput);
    ASSERT_EQ(bodies.size(), 15u) << running.standardOutput.substr(0, 2000);
    const json status = json::parse(bodies[0], nullptr, false);
    ASSERT_TRUE(status.is_object()) << bodies[0];
    ASSERT_TRUE(status.contains("logIdPublic")) << bodies[0];
    const std::string id = status["logIdPublic"].get<std::string>();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(running.standardOutput.find("\n# Diagnostic ID: " + id + "\n"), std::string::npos);
    EXPECT_TRUE(running.standardOutput.starts_with("# Mirelane diagnostic export\n# Generated: "));
    // The daemon's JSON, pretty with sorted keys, exactly as the export shows it.
    for (std::size_t index : {0u, 3u, 4u, 5u, 6u, 7u}) {
        const json parsed = json::parse(bodies[index], nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << index << bodies[index];
        EXPECT_EQ(bodies[index], parsed.dump(2) + "\n") << index;
    }
    EXPECT_NE(bodies[0].find("\n  \"anyDebugDisarmed\": "), std::string::npos) << bodies[0];

    daemon.terminate();
    ASSERT_EQ(daemon.waitForExit(), 0) << daemon.errorOutput();
    const auto stopped = client({"diag-export"});
    ASSERT_EQ(stopped.exitStatus, 0) << stopped.standardError;
    const auto down = sectionsOf(stopped.standardOutput);
    ASSERT_EQ(down.size(), 15u);
    for (std::size_t index : {0u, 3u, 4u, 5u, 6u, 7u, 8u, 9u}) {
        EXPECT_TRUE(down[index].starts_with("<connect failed: errno=")) << index << down[index];
    }
    EXPECT_EQ(stopped.standardOutput.find("# Diagnostic ID: "), std::string::npos);
}

// The system-extension requests of the app through the simulated service,
// as on a sandbox: the request's log lines, the shared registry, and an
// approval that the script holds and then grants while the monitor watches.
TEST_F(MirelaneClientProcessTest, SystemExtensionRequestsAndTheApprovalWatch) {
    const auto app = Paths::applications() / "Mirelane.app" / "Contents" / "Library" / "SystemExtensions";
    for (const char* id : {"local.mirelane.mac.Siftwall", "local.mirelane.mac.Execwarden"}) {
        const auto bundle = app / (std::string(id) + ".systemextension") / "Contents";
        std::filesystem::create_directories(bundle);
        testing::overwriteFile(bundle / "Info.plist",
                               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                               "<key>CFBundleShortVersionString</key><string>1.0.1</string>"
                               "<key>CFBundleVersion</key><string>421</string>"
                               "<key>MLFunctionalVersion</key><string>fv-421</string></dict></plist>");
    }
    const auto activated = client({"sysext", "activate", "siftwall"});
    EXPECT_EQ(activated.exitStatus, 0) << activated.standardError;
    EXPECT_TRUE(activated.standardOutput.ends_with("Completed\n")) << activated.standardOutput;
    const auto appLog = testing::fileContents(Paths::userAppSupport(::getuid()) / "mirelane-app.log");
    EXPECT_NE(appLog.find("sysext-setup: submitting activation id=local.mirelane.mac.Siftwall localVersion=421"),
              std::string::npos)
        << appLog;
    const auto simFolder = Paths::dbDir() / "sim";
    EXPECT_NE(testing::fileContents(simFolder / "systemextensions.log")
                  .find("activationRequest local.mirelane.mac.Siftwall"),
              std::string::npos);

    std::filesystem::create_directories(simFolder);
    testing::overwriteFile(simFolder / "systemextensions.json",
                           R"({"approval":{"local.mirelane.mac.Execwarden":"await"}})");
    const auto waiting = client({"sysext", "activate", "execwarden"});
    EXPECT_EQ(waiting.exitStatus, 0) << waiting.standardError;
    std::thread decide([&] {
        std::this_thread::sleep_for(2s);
        testing::overwriteFile(simFolder / "systemextensions.json",
                               R"({"approval":{"local.mirelane.mac.Execwarden":"allow"}})");
    });
    const auto watched = client({"sysext", "watch", "5"});
    decide.join();
    EXPECT_EQ(watched.exitStatus, 0) << watched.standardError;
    const auto& out = watched.standardOutput;
    const auto pending = out.find("\"local.mirelane.mac.Execwarden\":\"pendingFirstInstall\"");
    const auto name = out.find("approvalExtensionName \"App Launch Guard\"");
    const auto upToDate = out.find("\"local.mirelane.mac.Execwarden\":\"upToDate\"");
    ASSERT_NE(pending, std::string::npos) << out;
    EXPECT_NE(name, std::string::npos) << out;
    ASSERT_NE(upToDate, std::string::npos) << out;
    EXPECT_LT(pending, upToDate);

    const auto copies = json::parse(client({"sysext", "properties", "execwarden"}).standardOutput, nullptr, false);
    ASSERT_TRUE(copies.is_array());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0]["enabled"], true);

    // The diagnostics see the same copies; the bundles here carry no
    // executable, so there is no hash to match.
    const auto rows = json::parse(client({"sysext", "rows"}).standardOutput, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 2u) << rows.dump();
    EXPECT_EQ(rows[0]["identifier"], "local.mirelane.mac.Siftwall");
    EXPECT_EQ(rows[1]["identifier"], "local.mirelane.mac.Execwarden");
    for (const auto& row : rows) {
        EXPECT_EQ(row["installedShortVersion"], "1.0.1") << row.dump();
        EXPECT_EQ(row["isEnabled"], true) << row.dump();
        EXPECT_EQ(row["versionMatches"], true) << row.dump();
        EXPECT_EQ(row["bundledHashShort"], "missing") << row.dump();
        EXPECT_EQ(row["statusText"], "update pending \u2014 restart Mac to apply") << row.dump();
    }
    const auto report = client({"sysext", "report"});
    EXPECT_EQ(report.exitStatus, 0) << report.standardError;
    EXPECT_TRUE(report.standardOutput.starts_with("=== Mirelane system extension status ===\nappCommit="))
        << report.standardOutput;
    EXPECT_NE(report.standardOutput.find("\n--- App Launch Guard (local.mirelane.mac.Execwarden) ---\n  bundled "
                                         "version=1.0.1/421 hash=missing path="),
              std::string::npos)
        << report.standardOutput;
    EXPECT_TRUE(report.standardOutput.ends_with("\nPending removal: none\n"))
        << report.standardOutput;
}

// The content filter manager through the client against the real daemon:
// the decisions it records reach the daemon's log, a recovery asks the daemon
// for a new bind epoch, and the probes read what the programs left.
TEST_F(MirelaneClientProcessTest, FilterDecisionsReachTheDaemonsLogAndTheProbesReadTheSupportFolder) {
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err");
    ASSERT_TRUE(waitUntilServing(daemon)) << daemon.errorOutput();
    const auto simFolder = Paths::dbDir() / "sim";
    std::filesystem::create_directories(simFolder);
    const auto daemonLog = Paths::appSupport() / "mirelaned.log";

    testing::overwriteFile(simFolder / "filterconfig.json", R"({"save":"deny"})");
    const auto denied = client({"filter", "enable", "setup_wizard"});
    EXPECT_EQ(denied.exitStatus, 0) << denied.standardError;
    EXPECT_EQ(denied.standardOutput, "false\n");
    EXPECT_FALSE(std::filesystem::exists(simFolder / "filterconfig-store.json")) << "the refused configuration is gone";
    std::string text;
    ASSERT_TRUE(testing::waitUntil([&] {
        text = testing::fileContents(daemonLog);
        return text.find("content_filter_decision") != std::string::npos;
    })) << text;
    const auto line = text.substr(text.find("content_filter_decision"));
    const auto end = line.find('\n');
    EXPECT_NE(line.substr(0, end).find("denied"), std::string::npos) << line;
    EXPECT_NE(line.substr(0, end).find("nefilter_error"), std::string::npos) << line;
    EXPECT_NE(line.substr(0, end).find("setup_wizard"), std::string::npos) << line;

    std::filesystem::remove(simFolder / "filterconfig.json");
    const auto recovered = client({"filter", "recover", "details_fix"});
    EXPECT_EQ(recovered.standardOutput, "true\n") << recovered.standardError;
    const auto epoch = testing::fileContents(Paths::appSupport() / "filter-bind-epoch");
    ASSERT_EQ(epoch.size(), 36u) << "a new bind epoch: " << epoch;
    ASSERT_TRUE(testing::waitUntil([&] {
        text = testing::fileContents(daemonLog);
        return text.find(epoch) != std::string::npos;
    })) << "the allowed decision carries the epoch: " << text;

    testing::overwriteFile(simFolder / "filterconfig.json", R"({"removeError":{"code":4,"text":"cannot remove"}})");
    const auto disabled = client({"filter", "disable"});
    EXPECT_EQ(disabled.exitStatus, 0) << disabled.standardError;
    EXPECT_EQ(disabled.standardOutput, "ok\n");
    testing::overwriteFile(simFolder / "filterconfig.json", R"({"removeError":{"code":6,"text":"internal"}})");
    const auto failed = client({"filter", "disable"});
    EXPECT_EQ(failed.exitStatus, 1);
    EXPECT_EQ(failed.standardError, "internal (NEFilter 6)\n");

    testing::overwriteFile(Paths::appSupport() / "filter-state.json",
                           R"({"bindEpoch":")" + epoch + R"(","build":"1.0.1/421"})");
    const auto probes = json::parse(client({"probes"}).standardOutput, nullptr, false);
    ASSERT_TRUE(probes.is_object());
    EXPECT_EQ(probes["isFilterHeartbeatFreshRequiringBindEpoch"], true);
    EXPECT_EQ(probes["runningBuild"]["siftwall"], "1.0.1/421");
    EXPECT_EQ(probes["runningBuild"]["execwarden"], nullptr);
    EXPECT_EQ(probes["isESHeartbeatFresh"], false);
    EXPECT_EQ(probes["bundledMetadata"]["execwarden"]["version"], "unknown");
    EXPECT_TRUE(probes["bundledMetadata"]["siftwall"]["bundleURL"].get<std::string>().ends_with(
        "Applications/Mirelane.app/Contents/Library/SystemExtensions/local.mirelane.mac.Siftwall.systemextension"));
}

#endif

}  // namespace
}  // namespace mirelane
