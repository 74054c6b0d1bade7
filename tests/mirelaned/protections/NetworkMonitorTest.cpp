// The network monitor: tunnels on the default route, DNS tampering and the
// browser's managed preferences.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxNetworkRoutes.h"
#include "MirelanePlatform/sim/SimBrowserPolicy.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimNetworkRoutes.h"
#include "MirelaneSharedCore/EventLog.h"
#include "ProtectionsWorld.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/protections/NetworkMonitor.h"

namespace mirelane {
namespace {

using nlohmann::json;

std::string report(const std::string& interface, const std::string& gateway = "") {
    std::string r = "   route to: default\ndestination: default\n       mask: default\n";
    if (!gateway.empty()) r += "    gateway: " + gateway + "\n";
    return r + "  interface: " + interface + "\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";
}

struct MonitorWorld : testing::ProtectionsWorld {
    SimBrowserPolicy browser;
    SystemProtections prefs{clock,
                            SystemProtections::Facilities{.dns = &dns,
                                                          .browser = &browser,
                                                          .extensions = &extensions,
                                                          .notifyCenter = &notify,
                                                          .opLog = &opLog},
                            testing::shortWaits()};
    DaemonHealth health{clock};
    std::unique_ptr<DaemonState> state;
    SimNetworkRoutes routes;
    std::vector<std::string> detected;
    std::vector<std::vector<std::string>> tampered;

    MonitorWorld() { state = std::make_unique<DaemonState>(environment()); }
    DaemonState::Environment environment() {
        DaemonState::Environment env;
        env.clock = &clock;
        env.systemProtections = &prefs;
        env.health = &health;
        env.opLog = &opLog;
        return env;
    }
    std::unique_ptr<NetworkMonitor> monitor() { return monitorOn(routes); }
    std::unique_ptr<NetworkMonitor> monitorOn(NetworkRoutes& r) {
        auto m = std::make_unique<NetworkMonitor>(*state, r, opLog);
        m->onVPNDetected = [this](const std::string& d) { detected.push_back(d); };
        m->onDNSTampered = [this](const std::vector<std::string>& s) { tampered.push_back(s); };
        return m;
    }
    void setUp(bool complete) { state->update([&](DaemonState::Fields& f) { f.isSetupComplete = complete; }); }
    std::vector<json> events() {
        std::vector<json> out;
        for (const auto& e : MirelaneEventLog::readSince(0).events) out.push_back(e.toJSON());
        return out;
    }
    std::vector<std::string> diags() {
        std::vector<std::string> out;
        for (const auto& line : opLog.drainAll()) {
            auto j = json::parse(line, nullptr, false);
            if (j.value("kind", "") == "diag_log") out.push_back(j.value("msg", ""));
        }
        return out;
    }
};

json event(const char* cat, const char* kind, std::optional<std::string> target, std::optional<std::string> detail,
           std::int64_t t) {
    json e{{"t", t}, {"cat", cat}, {"kind", kind}};
    if (target) e["target"] = *target;
    if (detail) e["detail"] = *detail;
    return e;
}

TEST(NetworkMonitor, TunnelNamesAndFamilies) {
    struct Case {
        std::optional<std::string> v4;
        std::optional<std::string> v6;
        std::optional<std::string> tunnel;
    };
    const Case cases[] = {
        {report("utun3"), std::nullopt, "utun3"},
        {report("en0", "192.168.1.1"), report("utun4"), "utun4"},
        {report("wg0"), std::nullopt, "wg0"},
        {report("tap1"), std::nullopt, "tap1"},
        {report("ppp0"), std::nullopt, "ppp0"},
        {report("ipsec0"), std::nullopt, "ipsec0"},
        {report("tun0"), report("utun1"), "tun0"},
        {report("eth0", "10.0.0.1"), report("eth0"), std::nullopt},
        {report("wlan0", "10.0.0.1"), std::nullopt, std::nullopt},
        {report("br0", "10.0.0.1"), std::nullopt, std::nullopt},
        {std::string("   route to: default\n  gateway: 10.8.0.1\n utun0 is here\n"), std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto v4 = c.v4 ? NetworkRoutes::parseRouteReport(*c.v4) : std::nullopt;
        const auto v6 = c.v6 ? NetworkRoutes::parseRouteReport(*c.v6) : std::nullopt;
        EXPECT_EQ(NetworkMonitor::tunnelInterface(v4, v6), c.tunnel) << c.v4.value_or("-") << c.v6.value_or("-");
    }
    EXPECT_EQ(NetworkRoutes::parseRouteReport(report("en0", "192.168.1.1")),
              (DefaultRoute{"en0", std::string("192.168.1.1")}));
}

TEST(NetworkMonitor, ATunnelIsReportedOnceFlaggedAndClearedWithoutAnEvent) {
    MonitorWorld w;
    w.routes.setRouteReport(RouteFamily::inet, report("en0", "192.168.1.1"));
    w.routes.setOwners({"launchd 1 root txt REG /sbin/launchd",
                        "openvpn 812 root 5u CHR 10,200 0t0 /dev/net/tun",
                        "Tunnelblick 90 kid 7u systm 0x1 0t0 [ctl com.apple.net.utun_control id 7 unit 4]"});
    auto monitor = w.monitor();
    monitor->start();
    EXPECT_FALSE(monitor->lastVPNState());
    EXPECT_TRUE(w.events().empty());

    w.routes.setRouteReport(RouteFamily::inet6, report("utun4", "fe80::1%utun4"));
    w.routes.announceChange();
    w.routes.announceChange();  // the same route twice: acted on once
    monitor->checkDefaultRoute();
    const std::string detail =
        "default route via tunnel utun4 \u2014 Family DNS and content filtering bypassed for general traffic";
    EXPECT_EQ(w.events(), std::vector<json>{event("vpn", "detected", "VPN detected", detail, std::int64_t{1'767'225'600})});
    EXPECT_EQ(w.detected, std::vector<std::string>{detail});
    EXPECT_TRUE(std::filesystem::exists(NetworkMonitor::vpnFlagPath()));
    EXPECT_EQ(w.diags(), std::vector<std::string>{
                             "tunnel snapshot: iface=utun4 v4=en0\u2192192.168.1.1 v6=utun4\u2192fe80::1%utun4 owners=["
                             "openvpn 812 root 5u CHR 10,200 0t0 /dev/net/tun | "
                             "Tunnelblick 90 kid 7u systm 0x1 0t0 [ctl com.apple.net.utun_control id 7 unit 4]]"});

    // A restart with the tunnel still up reports nothing again.
    monitor.reset();
    monitor = w.monitor();
    EXPECT_TRUE(monitor->lastVPNState());
    monitor->start();
    EXPECT_EQ(w.events().size(), 1u);
    EXPECT_EQ(w.detected.size(), 1u);

    // Gone while the daemon was not running: cleared at the first check,
    // without an event or a callback.
    monitor.reset();
    w.routes.setRouteReport(RouteFamily::inet6, std::nullopt);
    monitor = w.monitor();
    monitor->start();
    EXPECT_FALSE(monitor->lastVPNState());
    EXPECT_FALSE(std::filesystem::exists(NetworkMonitor::vpnFlagPath()));
    EXPECT_EQ(w.events().size(), 1u);
    EXPECT_EQ(w.detected.size(), 1u);
    EXPECT_EQ(w.diags(), std::vector<std::string>{"tunnel cleared: default route back on physical interface"});
}

TEST(NetworkMonitor, TheSnapshotKeepsTenOwnerLinesAndMarksWhatIsUnknown) {
    std::vector<std::string> owners;
    for (int i = 0; i < 12; ++i) owners.push_back("vpn" + std::to_string(i) + " /dev/utun" + std::to_string(i));
    const std::string snapshot = NetworkMonitor::tunnelSnapshot("utun0", NetworkRoutes::parseRouteReport(report("utun0")),
                                                                std::nullopt, owners);
    EXPECT_TRUE(snapshot.starts_with("iface=utun0 v4=utun0\u2192? v6=?\u2192? owners=[vpn0 /dev/utun0 | "));
    EXPECT_TRUE(snapshot.ends_with("vpn9 /dev/utun9]"));
}

TEST(NetworkMonitor, RoutesScriptedInTheSimFileAreSeenAtTheNextCheck) {
    MonitorWorld w;
    auto monitor = w.monitor();
    monitor->start();
    testing::writeFile(simcontrol::scriptPath("routes"), json{{"inet", report("wg0")}}.dump());
    monitor->checkDefaultRoute();
    EXPECT_TRUE(monitor->lastVPNState());
    testing::writeFile(simcontrol::scriptPath("routes"), json{{"inet", "route: writing to routing socket: not in table"}}.dump());
    monitor->checkDefaultRoute();
    EXPECT_FALSE(monitor->lastVPNState()) << "no interface line: no tunnel";
}

TEST(NetworkMonitor, DNSIsRepairedOnlyOnceSetUpAndArmedAndAlwaysReported) {
    MonitorWorld w;
    auto monitor = w.monitor();
    w.prefs.storeRefreshResults(true, {"Wi-Fi", "USB LAN"});
    monitor->checkDNS();
    EXPECT_TRUE(w.events().empty()) << "before setup";
    w.setUp(true);
    w.state->update([](DaemonState::Fields& f) { f.dnsDebugDisarmed = true; });
    monitor->checkDNS();
    EXPECT_TRUE(w.events().empty()) << "disarmed";
    w.state->update([](DaemonState::Fields& f) { f.dnsDebugDisarmed = false; });
    w.prefs.storeRefreshResults(true, {});
    monitor->checkDNS();
    EXPECT_TRUE(w.events().empty()) << "nothing tampered";
    EXPECT_TRUE(w.tampered.empty());

    w.prefs.storeRefreshResults(true, {"Wi-Fi", "USB LAN"});
    w.dns.setServices({"Wi-Fi", "USB LAN"});
    monitor->checkDNS();
    const std::int64_t t = std::int64_t{1'767'225'600};
    EXPECT_EQ(w.events(), (std::vector<json>{
                              event("dns", "tamper", "Wi-Fi,USB LAN", "DNS changed away from Family resolver", t),
                              event("dns", "repair", "Wi-Fi,USB LAN", std::nullopt, t)}));
    EXPECT_EQ(w.dns.servers().at("USB LAN"), (std::vector<std::string>{"1.1.1.3", "1.0.0.3"}));

    w.dns.setFailure("USB LAN", "Error: The parameters were not valid.");
    monitor->checkDNS();
    EXPECT_EQ(w.events().back(), event("dns", "repair_failed", "Wi-Fi,USB LAN", "auto-repair failed", t));
    EXPECT_EQ(w.tampered, (std::vector<std::vector<std::string>>(2, {"Wi-Fi", "USB LAN"})));
}

TEST(NetworkMonitor, MissingOrEmptyBrowserPreferencesAreReinstalled) {
    MonitorWorld w;
    auto monitor = w.monitor();
    monitor->checkChromeManagedPrefs();
    EXPECT_FALSE(w.prefs.readChromeManagedPrefs()) << "before setup";
    w.setUp(true);
    w.state->update([](DaemonState::Fields& f) { f.chromePrefsDebugDisarmed = true; });
    monitor->checkChromeManagedPrefs();
    EXPECT_TRUE(w.events().empty()) << "disarmed";
    w.state->update([](DaemonState::Fields& f) { f.chromePrefsDebugDisarmed = false; });

    ASSERT_TRUE(w.prefs.clearChromeManagedPrefs());  // an empty dictionary counts as missing
    monitor->checkChromeManagedPrefs();
    EXPECT_TRUE(w.prefs.chromeManagedPrefsMatch(SystemProtections::chromeManagedPrefsPayload({})));
    const std::int64_t t = std::int64_t{1'767'225'600};
    const json tamper = event("prefs", "tamper", "chrome_managed_prefs", "Chrome managed-prefs file was missing or empty", t);
    EXPECT_EQ(w.events(), (std::vector<json>{tamper, event("prefs", "repair", "chrome_managed_prefs", std::nullopt, t)}));
    monitor->checkChromeManagedPrefs();
    EXPECT_EQ(w.events().size(), 2u) << "in place: nothing to do";

    std::filesystem::remove(SystemProtections::chromeManagedPrefsPath());
    w.browser.failNext("Operation not permitted");
    monitor->checkChromeManagedPrefs();
    EXPECT_EQ(w.events().back(), event("prefs", "repair_failed", "chrome_managed_prefs", "Operation not permitted", t));
    EXPECT_TRUE(w.tampered.empty());
}

// Runs `ip` with the arguments; false (and a failure) when it fails.
bool ip(std::vector<std::string> args) {
    ProcessRequest request;
    request.argv = {"/usr/sbin/ip"};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    auto result = ProcessRunner::shared().run(request);
    if (result && result->succeeded()) return true;
    ADD_FAILURE() << "ip " << args.front() << " failed: " << (result ? result->standardError : "cannot start");
    return false;
}

template <class Predicate>
bool eventually(Predicate done) {
    for (int i = 0; i < 250; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Inside a network namespace of its own (the test binary runs itself under
// "unshare -n"): a tun interface takes the default route and gives it back.
TEST(NetworkMonitorInNamespace, ATunnelCarryingTheDefaultRouteIsSeenThroughTheKernelsRoutes) {
    if (!std::getenv("MIRELANE_TEST_INSIDE_NETNS")) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a tun interface";
        ProcessRequest request;
        request.argv = {"/usr/bin/unshare", "-n", "/proc/self/exe",
                        "--gtest_filter=NetworkMonitorInNamespace.ATunnelCarryingTheDefaultRouteIsSeenThroughTheKernelsRoutes"};
        request.argv[2] = std::filesystem::read_symlink("/proc/self/exe").string();
        request.environment["MIRELANE_TEST_INSIDE_NETNS"] = "1";
        request.timeout = std::chrono::seconds(60);
        auto result = ProcessRunner::shared().run(request);
        ASSERT_TRUE(result) << "unshare cannot start";
        if (result->exitStatus != 0 && result->standardError.find("unshare failed") != std::string::npos)
            GTEST_SKIP() << "no network namespace here: " << result->standardError;
        EXPECT_EQ(result->exitStatus, 0) << result->standardOutput << result->standardError;
        EXPECT_NE(result->standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << result->standardOutput;
        return;
    }
    MonitorWorld w;
    LinuxNetworkRoutes routes(ProcessRunner::shared());
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ip({"tuntap", "add", "dev", "tun0", "mode", "tun"}));
    ASSERT_TRUE(ip({"link", "set", "tun0", "up"}));
    ASSERT_TRUE(ip({"addr", "add", "10.8.0.2/24", "dev", "tun0"}));
    EXPECT_EQ(routes.defaultRoute(RouteFamily::inet), std::nullopt);
    auto monitor = w.monitorOn(routes);
    monitor->start();
    EXPECT_FALSE(monitor->lastVPNState());

    ASSERT_TRUE(ip({"route", "add", "default", "via", "10.8.0.1", "dev", "tun0"}));
    EXPECT_EQ(routes.defaultRoute(RouteFamily::inet), (DefaultRoute{"tun0", std::string("10.8.0.1")}));
    ASSERT_TRUE(eventually([&] { return monitor->lastVPNState(); })) << "the route change was not noticed";
    EXPECT_TRUE(std::filesystem::exists(NetworkMonitor::vpnFlagPath()));
    const std::string detail =
        "default route via tunnel tun0 — Family DNS and content filtering bypassed for general traffic";
    EXPECT_EQ(w.events(), std::vector<json>{event("vpn", "detected", "VPN detected", detail, 1'767'225'600)});
    const auto diags = w.diags();
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_TRUE(diags[0].starts_with("tunnel snapshot: iface=tun0 v4=tun0→10.8.0.1 v6=")) << diags[0];

    // Another change with the same default route adds nothing.
    ASSERT_TRUE(ip({"route", "add", "10.9.0.0/24", "dev", "tun0"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    monitor->checkDefaultRoute();
    EXPECT_EQ(w.events().size(), 1u);
    EXPECT_EQ(w.detected.size(), 1u);

    ASSERT_TRUE(ip({"route", "del", "default"}));
    ASSERT_TRUE(eventually([&] { return !monitor->lastVPNState(); })) << "the route's removal was not noticed";
    EXPECT_FALSE(std::filesystem::exists(NetworkMonitor::vpnFlagPath()));
    EXPECT_EQ(w.diags(), std::vector<std::string>{"tunnel cleared: default route back on physical interface"});
    EXPECT_EQ(w.events().size(), 1u);
}

}  // namespace
}  // namespace mirelane
