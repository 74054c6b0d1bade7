#include <gtest/gtest.h>

#include <plist/plist.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "MirelanePlatform/DiagnosticTools.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimDiskEncryption.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/ProfileInspector.h"
#include "mirelaned/protections/SystemProtections.h"
#include "mirelaned/http/DiagnosticsRoutes.h"
#include "support/FakeClock.h"
#include "support/SignedProfile.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"

using namespace mirelane;
using namespace mirelane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A profiles tool whose every listing takes `delay` of the fake clock's time.
class SlowProfileStore final : public ProfileStore {
public:
    SlowProfileStore(SimProfileStore& inner, FakeClock& clock) : inner_(inner), clock_(clock) {}
    std::expected<ProfileToolOutput, std::string> showConfiguration() override {
        clock_.advance(delay);
        return inner_.showConfiguration();
    }
    std::expected<ProfileToolOutput, std::string> remove(const std::string& identifier) override {
        return inner_.remove(identifier);
    }
    std::expected<ProfileToolOutput, std::string> enrollmentStatus() override { return inner_.enrollmentStatus(); }
    std::chrono::microseconds delay{0};

private:
    SimProfileStore& inner_;
    FakeClock& clock_;
};

DiagnosticTools scriptedTools() {
    DiagnosticTools t = DiagnosticTools::macOS();
    auto echo = [](std::string label, std::string text, int limit = 3) {
        return DiagCommand{std::move(label), {"/usr/bin/printf", "%s", std::move(text)}, limit};
    };
    t.commands[DiagTool::routeDefaultIPv4] = echo("route v4", "gateway: 10.0.0.1");
    t.commands[DiagTool::routeDefaultIPv6] = {"route v6", {"/bin/sleep", "30"}, 1};  // hangs
    t.commands[DiagTool::interfaces] = {"interfaces", {"/nonexistent/ifconfig"}, 3};
    // A tool whose package is not installed, as NetworkManager's may not be.
    t.commands[DiagTool::vpnProviders] = {"vpn", {"/nonexistent/nmcli", "connection", "show"}, 3, false, "network-manager"};
    t.commands[DiagTool::systemExtensions] = {"sysex", {"/usr/bin/printf", "\\377\\376"}, 3};  // not UTF-8
    t.commands[DiagTool::perProcessRoutes] = echo("nettop", "x");
    t.commands[DiagTool::processes] = echo("ps tunnel-suspects", "1 root /sbin/init\n2 root /usr/bin/tailscaled\n3 me WireGuard");
    t.commands[DiagTool::serviceJobs] = echo("launchctl tunnel-suspects", "com.apple.a\ncom.apple.b");
    t.commands[DiagTool::networkServices] = echo(
        "networksetup -listallnetworkservices",
        "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Old VPN\n\nUSB 10/100 LAN\n");
    for (auto tool : {DiagTool::pingNetwork, DiagTool::pingFamilyDNS, DiagTool::digFamilyDNS, DiagTool::digCrossCheck,
                      DiagTool::systemResolver, DiagTool::resolverConfiguration}) {
        // A scripted stand-in answers locally, whatever the real tool does.
        t.commands[tool].argv = {"/usr/bin/printf", "%s", "ok {host}"};
        t.commands[tool].leavesMachine = false;
    }
    t.commands[DiagTool::serviceDNSServers].argv = {"/usr/bin/printf", "%s", "1.1.1.3 for {service}"};
    return t;
}

std::vector<std::string> sectionLabels(const std::string& report) {
    std::vector<std::string> labels;
    for (std::size_t at = report.find("## "); at != std::string::npos; at = report.find("\n\n## ", at + 1)) {
        const auto begin = report[at] == '#' ? at + 3 : at + 5;
        labels.push_back(report.substr(begin, report.find('\n', begin) - begin));
        if (report[at] != '#') at += 2;
    }
    return labels;
}

std::string binaryPlist(const std::vector<std::pair<std::string, plist_t>>& entries) {
    plist_t dict = plist_new_dict();
    for (const auto& [k, v] : entries) plist_dict_set_item(dict, k.c_str(), v);
    char* bin = nullptr;
    uint32_t n = 0;
    plist_to_bin(dict, &bin, &n);
    std::string out(bin, n);
    free(bin);
    plist_free(dict);
    return out;
}

class DiagnosticsRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeSystemFolders();
        ASSERT_TRUE(server.listen(Paths::daemonSocket()).has_value());
        registerDiagnosticsRoutes(table, services);
        opLog.drainAll();
    }
    HTTPReply get(const std::string& path) { return requestHTTP(Paths::daemonSocket(), "GET", path); }
    void write(const std::filesystem::path& p, std::string_view data) {
        ASSERT_TRUE(files::makeDirectories(p.parent_path()).has_value());
        ASSERT_TRUE(files::writeFileAtomically(p, data, 0644).has_value());
    }
    // The route's own diagnostic lines (the inspector writes its own too).
    std::vector<std::string> diagMessages() {
        std::vector<std::string> out;
        for (const auto& line : opLog.drainAll()) {
            auto j = json::parse(line, nullptr, false);
            const std::string msg = j.value("msg", "");
            if (j.value("kind", "") == "diag_log" && msg.starts_with("managed-state:")) out.push_back(msg);
        }
        return out;
    }
    // Installs exactly these profiles in the store.
    void installOnly(const std::vector<ConfigurationProfile>& installed) {
        std::filesystem::remove_all(Paths::configurationProfileStore());
        for (const auto& p : installed) ASSERT_TRUE(SimProfileStore::install(p).has_value());
    }

    TempRoot root;
    FakeClock clock;
    OpLog opLog{clock};
    SimProfileStore profiles;
    SlowProfileStore slowProfiles{profiles, clock};
    ProfileInspector inspector{slowProfiles, opLog, clock};
    SimDiskEncryption disk;
    SystemProtections protections{clock, SystemProtections::Facilities{nullptr, nullptr, nullptr, &disk}};
    DiagnosticTools tools = scriptedTools();
    DiagnosticsRouteServices services{ProcessRunner::shared(), tools, clock, inspector, protections, opLog};
    AdminAuthorization auth{clock};
    DaemonHTTPServer server;
    RouteTable table{server, auth};
};

}  // namespace

TEST_F(DiagnosticsRoutesTest, TunnelsReportsEverySectionWithinTheLimitsEvenWhenAToolHangs) {
    const auto started = std::chrono::steady_clock::now();
    const auto reply = get("/diag/tunnels");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(reply.status, 200);
    // The hanging tool's limit is one second; every section runs side by side.
    EXPECT_LT(took, 4s);
    EXPECT_EQ(sectionLabels(reply.body),
              (std::vector<std::string>{"route v4", "route v6", "interfaces", "vpn", "sysex", "nettop",
                                        "ps tunnel-suspects", "launchctl tunnel-suspects"}));
    EXPECT_NE(reply.body.find("## route v4\ngateway: 10.0.0.1\n\n"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("## route v6\n\n<truncated: timeout 1s>\n\n"), std::string::npos) << reply.body;
    // A tool that is not there is not run; its section says so (and which
    // package has it, where the table knows).
    EXPECT_NE(reply.body.find("## interfaces\n<not run: /nonexistent/ifconfig is not installed>\n\n"), std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find("## vpn\n<not run: /nonexistent/nmcli is not installed (Debian package network-manager)>\n\n"),
              std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find("## sysex\n<binary>\n\n"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("## ps tunnel-suspects\n2 root /usr/bin/tailscaled\n3 me WireGuard\n\n"), std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find("## launchctl tunnel-suspects\n<no matches>\n\n"), std::string::npos) << reply.body;
}

TEST_F(DiagnosticsRoutesTest, DnsAsksEveryEnabledServiceAndNoDisabledOne) {
    const auto reply = get("/diag/dns");
    ASSERT_EQ(reply.status, 200);
    const std::string host = kDiagProbeHost;
    EXPECT_EQ(sectionLabels(reply.body),
              (std::vector<std::string>{"ping 8.8.8.8 (network alive at all?)", "ping 1.1.1.3 (Family DNS reachable?)",
                                        "dig @1.1.1.3 " + host + " (Family DNS answering?)",
                                        "dig @8.8.8.8 " + host + " (cross-check via Google)",
                                        "dscacheutil -q host -a name " + host + " (system resolver path)",
                                        "scutil --dns (configured resolvers + reach flags)",
                                        "networksetup -listallnetworkservices",
                                        "networksetup -getdnsservers 'Wi-Fi'",
                                        "networksetup -getdnsservers 'USB 10/100 LAN'"}));
    EXPECT_NE(reply.body.find("## networksetup -getdnsservers 'USB 10/100 LAN'\n1.1.1.3 for USB 10/100 LAN\n\n"),
              std::string::npos);
}

// From a sandbox root a probe that sends packets off the machine is not
// started at all (each tool here is a stand-in that leaves a mark when run);
// its section says why, and the local listings still run.
TEST_F(DiagnosticsRoutesTest, DnsStartsNoProbeThatLeavesTheMachineFromASandboxRoot) {
    const std::set<DiagTool> probes = {DiagTool::pingNetwork, DiagTool::pingFamilyDNS, DiagTool::digFamilyDNS,
                                       DiagTool::digCrossCheck, DiagTool::systemResolver};
    const TempDir marks;
    for (const auto& [platform, table] : {std::pair{"mac", DiagnosticTools::macOS()},
                                          std::pair{"linux", DiagnosticTools::linuxTools()}}) {
        SCOPED_TRACE(platform);
        tools = table;
        std::map<DiagTool, std::filesystem::path> markOf;
        for (auto& [tool, command] : tools.commands) {
            EXPECT_EQ(command.leavesMachine, probes.contains(tool)) << command.label;
            markOf[tool] = marks.path() / (std::string(platform) + std::to_string(static_cast<int>(tool)));
            command.argv = {"/usr/bin/touch", markOf[tool].string()};
        }
        tools.commands[DiagTool::networkServices].argv = {"/usr/bin/printf", "%s", "eth0\n"};
        const auto reply = get("/diag/dns");
        ASSERT_EQ(reply.status, 200);
        for (const auto tool : probes) {
            const std::string label = table.commands.at(tool).with(kDiagProbeHost).label;
            EXPECT_FALSE(std::filesystem::exists(markOf[tool])) << label;
            EXPECT_NE(reply.body.find("## " + label + "\n" + kDiagNotRunFromSandbox + "\n\n"), std::string::npos)
                << reply.body;
        }
        EXPECT_TRUE(std::filesystem::exists(markOf[DiagTool::resolverConfiguration]));
        EXPECT_TRUE(std::filesystem::exists(markOf[DiagTool::serviceDNSServers]));
        EXPECT_EQ(sectionLabels(reply.body).size(), 8u) << reply.body;
    }
}

TEST_F(DiagnosticsRoutesTest, StateWithholdsSecretsAndInspectsTheBrowserPolicy) {
    const auto stateFile = Paths::appSupport() / "daemon-state.json";
    // A fresh install has saved no state yet: that is no failure.
    const auto none = get("/diag/state");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"error":"no daemon state yet","reason":"the daemon has saved no state: nothing is set up"})");
    for (const char* bad : {"[1,2]", "not json"}) {
        write(stateFile, bad);
        const auto reply = get("/diag/state");
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, R"({"error":"daemon-state unreadable"})");
    }

    write(stateFile, R"({"kidName":"Amy","queuePairs":{"pk":{"sharedSecret":"s3cr3t"}},"keyPair":{},"rules":[]})");
    auto reply = get("/diag/state");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.find("s3cr3t"), std::string::npos);
    auto body = json::parse(reply.body);
    EXPECT_EQ(body["queuePairs"], "<redacted>");
    EXPECT_EQ(body["keyPair"], (json{{"privateKey", "<redacted>"}, {"secret", "<redacted>"}}));
    EXPECT_EQ(body["kidName"], "Amy");
    EXPECT_EQ(body["chromeManagedPrefs"],
              (json{{"installed", false}, {"path", SystemProtections::chromeManagedPrefsPath().string()}}));

    write(stateFile, R"({"keyPair":"opaque","rules":[]})");
    body = json::parse(get("/diag/state").body);
    EXPECT_EQ(body["keyPair"], "opaque");
    EXPECT_FALSE(body.contains("queuePairs"));

    std::vector<std::pair<std::string, plist_t>> policies = {{"ForceGoogleSafeSearch", plist_new_bool(1)},
                                                              {"ProxyMode", plist_new_string("direct")}};
    for (int i = 0; i < 8; ++i) policies.push_back({"Other" + std::to_string(i), plist_new_uint(i)});
    write(SystemProtections::chromeManagedPrefsPath(), binaryPlist(policies));
    clock.set(std::chrono::system_clock::now() + 90s);
    auto prefs = json::parse(get("/diag/state").body)["chromeManagedPrefs"];
    EXPECT_EQ(prefs["installed"], true);
    EXPECT_EQ(prefs["policyKeyCount"], 10);
    EXPECT_EQ(prefs["nonEmpty"], true);
    EXPECT_EQ(prefs["pinnedPolicies"], (json{{"ForceGoogleSafeSearch", true}, {"ProxyMode", "direct"}}));
    EXPECT_GE(prefs["ageSec"].get<int>(), 89);
    EXPECT_TRUE(prefs.contains("mtimeISO") && prefs.contains("sizeBytes"));
    EXPECT_FALSE(prefs.contains("error"));

    write(SystemProtections::chromeManagedPrefsPath(), "not a plist");
    prefs = json::parse(get("/diag/state").body)["chromeManagedPrefs"];
    EXPECT_EQ(prefs["nonEmpty"], false);
    EXPECT_EQ(prefs["error"], "plist parse failed");
    EXPECT_FALSE(prefs.contains("pinnedPolicies"));
}

TEST_F(DiagnosticsRoutesTest, ExtensionStateFilesCarryTheirLabelAndHeartbeatAge) {
    auto reply = get("/diag/filter");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json::parse(reply.body),
              (json{{"label", "Siftwall"},
                    {"stateFile", (Paths::appSupport() / "filter-state.json").string()},
                    {"error", "missing or unreadable \u2014 sysex hasn't written a heartbeat"}}));
    write(Paths::appSupport() / "es-state.json", R"({"label":"theirs","running":true})");
    clock.set(std::chrono::system_clock::now() + 30s);
    auto body = json::parse(get("/diag/es").body);
    EXPECT_EQ(body["label"], "Execwarden");
    EXPECT_EQ(body["running"], true);
    EXPECT_GE(body["heartbeatFileAgeSec"].get<int>(), 29);
    EXPECT_EQ(body["heartbeatFileMtime"].get<std::string>().size(), 20u);
}

// The guard's last word is its heartbeat or its state file, whichever came
// last: /diag/es says how old it is, and a client the file calls alive is
// alive no longer than that word stays fresh (the guard may have been
// killed without a word).
TEST_F(DiagnosticsRoutesTest, TheGuardsClientIsAliveOnlyWhileItsLastWordIsFresh) {
    write(Paths::appSupport() / "es-state.json", R"({"esClientAlive":true,"blocksTotal":3})");
    const auto written = std::chrono::system_clock::now();
    struct Case {
        std::string name;
        std::chrono::seconds later;
        bool heartbeat;
        bool alive;
    };
    const Case cases[] = {
        {"a state file of a moment ago", 30s, false, true},
        {"a state file older than a fresh heartbeat", 89s, false, true},
        {"a state file gone stale", 95s, false, false},
        {"a stale state file with a fresh heartbeat", 95s, true, true},
        {"both stale", 200s, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(SystemProtections::esHeartbeatPath());
        // The heartbeat of a minute after the state file.
        if (c.heartbeat) {
            write(SystemProtections::esHeartbeatPath(), "1");
            const auto at = std::chrono::file_clock::from_sys(written + 60s);
            std::filesystem::last_write_time(SystemProtections::esHeartbeatPath(), at);
        }
        clock.set(written + c.later);
        const auto body = json::parse(get("/diag/es").body);
        EXPECT_EQ(body["esClientAlive"], c.alive);
        EXPECT_EQ(body["blocksTotal"], 3);
        const auto lastWord = c.heartbeat ? c.later - 60s : c.later;
        EXPECT_NEAR(body["lastWordAgeSec"].get<double>(), static_cast<double>(lastWord.count()), 2.0);
        EXPECT_EQ(body.contains("heartbeatAgeSec"), c.heartbeat);
    }
}

TEST_F(DiagnosticsRoutesTest, TailsKeepTheLast200NonEmptyLines) {
    const auto events = Paths::appSupport() / "events.jsonl";
    std::string many;
    for (int i = 0; i < 250; ++i) many += "{\"n\":" + std::to_string(i) + "}\n";
    struct Case {
        std::string content;
        json expected;
    };
    json last200 = json::array();
    for (int i = 50; i < 250; ++i) last200.push_back("{\"n\":" + std::to_string(i) + "}");
    const std::vector<Case> cases = {
        {many, {{"count", 200}, {"lines", last200}}},
        {"a\n\nb\n\n\nc", {{"count", 3}, {"lines", {"a", "b", "c"}}}},
        {"", {{"count", 0}, {"lines", json::array()}}},
        {"\xff\xfe\n", {{"count", 0}, {"error", "unreadable"}, {"lines", json::array()}}},
    };
    for (const auto& c : cases) {
        write(events, c.content);
        const auto reply = get("/diag/events");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(json::parse(reply.body), c.expected) << c.content.substr(0, 20);
    }
    EXPECT_EQ(json::parse(get("/diag/visits").body),
              (json{{"count", 0}, {"error", "unreadable"}, {"lines", json::array()}}));
}

TEST_F(DiagnosticsRoutesTest, ManagedStateComparesTheInstalledAndBundledSetupProfiles) {
    auto profile = [](std::string id, std::optional<std::string> topic, std::optional<std::string> identity) {
        ConfigurationProfile p{std::move(id), {}};
        p.payloads.push_back({"com.apple.mdm", topic, std::string("https://mdm.example"), std::nullopt});
        if (identity) p.payloads.push_back({"com.apple.security.pkcs12", std::nullopt, std::nullopt, identity});
        return p;
    };
    // The app's copy: topic "T", identity "I".
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "PayloadIdentifier", plist_new_string("local.mirelane.setup.bundled"));
    plist_t content = plist_new_array();
    plist_t mdm = plist_new_dict();
    plist_dict_set_item(mdm, "PayloadType", plist_new_string("com.apple.mdm"));
    plist_dict_set_item(mdm, "Topic", plist_new_string("T"));
    plist_array_append_item(content, mdm);
    plist_t id = plist_new_dict();
    plist_dict_set_item(id, "PayloadType", plist_new_string("com.apple.security.pkcs12"));
    plist_dict_set_item(id, "PayloadContent", plist_new_data("I", 1));
    plist_array_append_item(content, id);
    plist_dict_set_item(dict, "PayloadContent", content);
    char* xml = nullptr;
    uint32_t n = 0;
    plist_to_xml(dict, &xml, &n);
    const std::string bundledXML(xml, n);
    write(ProfileInspector::defaultBundledProfilePath(), bundledXML);
    free(xml);
    plist_free(dict);

    struct Case {
        const char* name;
        std::optional<std::string> topic, identity;
        bool topicMatches, identityMatches, versionMatches;
    };
    const std::vector<Case> cases = {
        {"same topic, no installed hash", "T", std::nullopt, true, false, true},
        {"same topic, other hash", "T", "J", true, false, false},
        {"same topic and hash", "T", "I", true, true, true},
        {"other topic, same hash", "U", "I", false, true, false},
    };
    for (const auto& c : cases) {
        installOnly({profile("local.mirelane.setup.x", c.topic, c.identity), {"local.mirelane.policies.p", {}}});
        const auto body = json::parse(get("/managed-state").body);
        EXPECT_EQ(body["installed"], true) << c.name;
        EXPECT_EQ(body["topic_matches"], c.topicMatches) << c.name;
        EXPECT_EQ(body["identity_matches"], c.identityMatches) << c.name;
        EXPECT_EQ(body["version_matches"], c.versionMatches) << c.name;
        EXPECT_EQ(body["policies_installed"], true) << c.name;
        EXPECT_EQ(body["webcontent_filter_installed"], false) << c.name;
        EXPECT_EQ(body["other_mdm"], nullptr) << c.name;
        EXPECT_EQ(body.size(), 12u);
    }

    // The app ships its profile signed: the route reads the signed content.
    TempDir work;
    const auto signedProfile = signWithOpenSSLCMS(bundledXML, work.path());
    ASSERT_TRUE(signedProfile.has_value()) << signedProfile.error();
    write(ProfileInspector::defaultBundledProfilePath(), *signedProfile);
    installOnly({profile("local.mirelane.setup.x", "T", "I")});
    auto signedBody = json::parse(get("/managed-state").body);
    EXPECT_EQ(signedBody["bundled_topic"], "T");
    EXPECT_EQ(signedBody["identity_matches"], true);
    EXPECT_EQ(signedBody["version_matches"], true);
    EXPECT_TRUE(diagMessages().empty());

    installOnly({{"com.school.mdm", {{"com.apple.mdm", std::string("SchoolTopic"), std::nullopt, std::nullopt}}}});
    auto body = json::parse(get("/managed-state").body);
    EXPECT_EQ(body["installed"], false);
    EXPECT_EQ(body["profile_identifier"], nullptr);
    EXPECT_EQ(body["bundled_topic"], "T");
    EXPECT_EQ(body["other_mdm"],
              (json{{"profile_identifier", "com.school.mdm"}, {"topic", "SchoolTopic"}, {"server_url", nullptr}}));
    EXPECT_TRUE(diagMessages().empty());

    // No store folder, and the tool cannot start.
    std::filesystem::remove_all(Paths::configurationProfileStore());
    profiles.setShowConfiguration(std::unexpected(std::string("profiles: store unavailable")));
    body = json::parse(get("/managed-state").body);
    EXPECT_EQ(body["installed"], false);
    EXPECT_EQ(diagMessages(), (std::vector<std::string>{
                                  "managed-state: inspectMirelaneProfile failed: profiles: store unavailable",
                                  "managed-state: isPoliciesProfileInstalled failed: profiles: store unavailable",
                                  "managed-state: isWebcontentFilterProfileInstalled failed: profiles: store unavailable",
                                  "managed-state: detectOtherMDMEnrollment failed: profiles: store unavailable"}));
}

TEST_F(DiagnosticsRoutesTest, ManagedStateRecordsASlowRequestFromOneSecond) {
    // Four listings per request: 4 x 249.75 ms = 999 ms, 4 x 250 ms = 1000 ms.
    slowProfiles.delay = 249'750us;
    get("/managed-state");
    EXPECT_TRUE(diagMessages().empty());
    slowProfiles.delay = 250ms;
    get("/managed-state");
    EXPECT_EQ(diagMessages(), (std::vector<std::string>{
                                  "managed-state: SLOW total=1000ms (inst=250 bund=0 pol=250 web=250 other=250) "
                                  "installed=false policies=false webfilter=false"}));
}

TEST_F(DiagnosticsRoutesTest, FileVaultAsksForTheTokenOnlyWhenEncryptionIsOn) {
    disk.escrowed = true;
    EXPECT_EQ(json::parse(get("/filevault-status").body),
              (json{{"bootstrapTokenEscrowed", false}, {"fileVaultEnabled", false}}));
    EXPECT_EQ(disk.escrowQueries.load(), 0);
    disk.fileVault = true;
    EXPECT_EQ(json::parse(get("/filevault-status").body),
              (json{{"bootstrapTokenEscrowed", true}, {"fileVaultEnabled", true}}));
    EXPECT_EQ(disk.escrowQueries.load(), 1);
}
