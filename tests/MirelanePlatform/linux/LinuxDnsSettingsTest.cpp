// The DNS backends against stand-ins of their tools: shell scripts that
// record their arguments and keep each link's or connection's resolvers in
// files (resolvectl for systemd-resolved, nmcli for NetworkManager), and the
// choice between the two.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <tuple>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxDnsSettings.h"
#include "MirelanePlatform/linux/NetworkManagerDnsSettings.h"
#include "MirelanePlatform/linux/SystemDnsSettings.h"
#include "support/TempRoot.h"

using namespace mirelane;

namespace {

struct FakeResolvectl {
    mirelane::testing::TempDir dir;
    std::filesystem::path tool = dir.path() / "resolvectl";
    std::filesystem::path state = dir.path() / "links";

    FakeResolvectl() {
        std::filesystem::create_directories(state);
        for (const char* link : {"lo", "eth0", "wlan0"}) std::ofstream(state / link) << "";
        std::ofstream(state / "eth0") << "192.168.1.1 fe80::1%2";
        std::ofstream script(tool);
        script << "#!/bin/sh\n"
                  "state='" << state.string() << "'\n"
                  "echo \"$*\" >> \"$state/../calls\"\n"
                  "case \"$1\" in\n"
                  "dns)\n"
                  "  if [ $# -eq 1 ]; then\n"
                  "    echo 'Global: 9.9.9.9'\n"
                  "    n=1; for l in lo eth0 wlan0; do echo \"Link $n ($l): $(cat \"$state/$l\")\"; n=$((n+1)); done\n"
                  "  elif [ $# -eq 2 ]; then\n"
                  "    [ -f \"$state/$2\" ] || { echo \"Failed to resolve interface \\\"$2\\\": No such device\" >&2; exit 1; }\n"
                  "    echo \"Link 7 ($2): $(cat \"$state/$2\")\"\n"
                  "  else\n"
                  "    link=$2; shift 2\n"
                  "    [ -e \"$state/../deny-$link\" ] && { echo 'Failed to set DNS configuration: Access denied' >&2; exit 1; }\n"
                  "    [ -e \"$state/../silent-$link\" ] && exit 4\n"
                  "    echo \"$*\" > \"$state/$link\"\n"
                  "  fi ;;\n"
                  "revert) : > \"$state/$2\" ;;\n"
                  "*) exit 2 ;;\n"
                  "esac\n";
        script.close();
        ::chmod(tool.c_str(), 0755);
    }
    std::string calls() const {
        std::ifstream in(dir.path() / "calls");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

}  // namespace

TEST(LinuxDnsSettings, ReadsSetsAndRevertsEachLinkThroughTheTool) {
    FakeResolvectl fake;
    LinuxDnsSettings dns(ProcessRunner::shared(), LinuxDnsSettings::Table::resolvectl(fake.tool.string()));
    EXPECT_EQ(dns.services(), (std::vector<std::string>{"eth0", "wlan0"})) << "the loopback link is no service";
    EXPECT_EQ(dns.currentServers("eth0"), (std::vector<std::string>{"192.168.1.1", "fe80::1%2"}));
    EXPECT_EQ(dns.currentServers("wlan0"), std::vector<std::string>{});

    // The link's own DNS is replaced for both address families: the family
    // resolvers bring their IPv6 addresses.
    ASSERT_TRUE(dns.setServers("wlan0", {"1.1.1.3", "1.0.0.3"}));
    EXPECT_EQ(dns.currentServers("wlan0"),
              (std::vector<std::string>{"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}));
    ASSERT_TRUE(dns.setServers("wlan0", {}));
    EXPECT_EQ(dns.currentServers("wlan0"), std::vector<std::string>{});
    EXPECT_NE(fake.calls().find("dns wlan0 1.1.1.3 1.0.0.3 2606:4700:4700::1113 2606:4700:4700::1003\n"),
              std::string::npos)
        << fake.calls();
    // Other resolvers go as given.
    ASSERT_TRUE(dns.setServers("wlan0", {"9.9.9.9", "2620:fe::fe"}));
    EXPECT_EQ(dns.currentServers("wlan0"), (std::vector<std::string>{"9.9.9.9", "2620:fe::fe"}));
    EXPECT_NE(fake.calls().find("revert wlan0\n"), std::string::npos) << fake.calls();
}

TEST(LinuxDnsSettings, ReportsTheToolsFailures) {
    FakeResolvectl fake;
    LinuxDnsSettings dns(ProcessRunner::shared(), LinuxDnsSettings::Table::resolvectl(fake.tool.string()));
    std::ofstream(fake.dir.path() / "deny-eth0") << "";
    std::ofstream(fake.dir.path() / "silent-wlan0") << "";
    EXPECT_EQ(dns.setServers("eth0", {"1.1.1.3"}).error(), "Failed to set DNS configuration: Access denied\n");
    EXPECT_EQ(dns.setServers("wlan0", {"1.1.1.3"}).error(), "resolvectl exited with status 4.");
    EXPECT_EQ(dns.currentServers("tun9").error(), "Failed to resolve interface \"tun9\": No such device\n");

    // Names that would read as options never reach the tool.
    const std::string before = fake.calls();
    EXPECT_FALSE(dns.setServers("--help", {"1.1.1.3"}));
    EXPECT_FALSE(dns.setServers("eth0", {"-x"}));
    EXPECT_FALSE(dns.currentServers("-h"));
    EXPECT_EQ(fake.calls(), before);

    LinuxDnsSettings missing(ProcessRunner::shared(),
                             LinuxDnsSettings::Table::resolvectl((fake.dir.path() / "no-such-tool").string()));
    const auto listed = missing.services();
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("no-such-tool failed to launch: ")) << listed.error();
}

TEST(LinuxDnsSettings, ParsesTheToolsLinkLines) {
    struct Case {
        const char* line;
        std::optional<std::string> name;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {"Link 2 (eth0): 1.1.1.3 1.0.0.3", "eth0", {"1.1.1.3", "1.0.0.3"}},
        {"Link 3 (wlan0): 1.1.1.3#family.cloudflare-dns.com", "wlan0", {"1.1.1.3"}},
        {"Link 4 (br-lan):", "br-lan", {}},
        {"  Link 5 (veth0):   10.0.0.1\t ", "veth0", {"10.0.0.1"}},
        {"Global: 9.9.9.9", std::nullopt, {}},
        {"Link without parentheses: 1.2.3.4", std::nullopt, {}},
        {"", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        const auto parsed = LinuxDnsSettings::parseLinkLine(c.line);
        ASSERT_EQ(parsed.has_value(), c.name.has_value()) << c.line;
        if (!parsed) continue;
        EXPECT_EQ(parsed->name, *c.name) << c.line;
        EXPECT_EQ(parsed->servers, c.servers) << c.line;
    }
}

namespace {

// A stand-in for nmcli over three active connections (a wired one, a Wi-Fi
// one whose name holds a colon, the loopback), keeping each connection's
// stored DNS settings and the resolvers its device uses in files. The
// device's resolvers change only when the settings are applied (device
// reapply, connection up), as NetworkManager's do; while a connection takes
// its network's DNS, the network's resolvers come first.
struct FakeNmcli {
    mirelane::testing::TempDir dir;
    std::filesystem::path tool = dir.path() / "nmcli";

    FakeNmcli() {
        for (const auto& [uuid, dhcp4, dhcp6] :
             {std::tuple{"uuid-w", "192.168.1.1", ""}, std::tuple{"uuid-h", "192.168.0.1", "fe80::1"}}) {
            const auto c = dir.path() / uuid;
            std::filesystem::create_directories(c);
            std::ofstream(c / "dhcp4") << dhcp4;
            std::ofstream(c / "dhcp6") << dhcp6;
            std::ofstream(c / "dns4") << "";
            std::ofstream(c / "dns6") << "";
            std::ofstream(c / "ign4") << "no";
            std::ofstream(c / "ign6") << "no";
            std::ofstream(c / "live4") << dhcp4;
            std::ofstream(c / "live6") << dhcp6;
        }
        std::ofstream script(tool);
        script << "#!/bin/sh\n"
                  "d='" << dir.path().string() << "'\n"
                  "echo \"$*\" >> \"$d/calls\"\n"
                  "[ -e \"$d/stopped\" ] && { echo 'Error: NetworkManager is not running.' >&2; exit 8; }\n"
                  "apply() {\n"
                  "  c=\"$d/$1\"\n"
                  "  if [ \"$(cat $c/ign4)\" = yes ]; then cat $c/dns4 > $c/live4; else echo \"$(cat $c/dhcp4) $(cat $c/dns4)\" > $c/live4; fi\n"
                  "  if [ \"$(cat $c/ign6)\" = yes ]; then cat $c/dns6 > $c/live6; else echo \"$(cat $c/dhcp6) $(cat $c/dns6)\" > $c/live6; fi\n"
                  "}\n"
                  "case \"$*\" in\n"
                  "'-t -f RUNNING general') echo running ;;\n"
                  "'-t -f NAME,UUID,TYPE,DEVICE connection show --active')\n"
                  "  echo 'Wired connection 1:uuid-w:802-3-ethernet:enp1s0'\n"
                  "  echo 'Home Wi\\:Fi:uuid-h:802-11-wireless:wlp2s0'\n"
                  "  echo 'lo:uuid-lo:loopback:lo' ;;\n"
                  "'-t -f ipv4.ignore-auto-dns,ipv6.ignore-auto-dns,IP4.DNS,IP6.DNS connection show uuid '*)\n"
                  "  c=\"$d/$7\"; [ -d \"$c\" ] || { echo \"Error: $7 - no such connection profile.\" >&2; exit 10; }\n"
                  "  echo \"ipv4.ignore-auto-dns:$(cat $c/ign4)\"; echo \"ipv6.ignore-auto-dns:$(cat $c/ign6)\"\n"
                  "  n=1; for s in $(cat $c/live4); do echo \"IP4.DNS[$n]:$s\"; n=$((n+1)); done\n"
                  "  n=1; for s in $(cat $c/live6); do echo \"IP6.DNS[$n]:$(echo $s | sed 's/:/\\\\:/g')\"; n=$((n+1)); done ;;\n"
                  "'connection modify uuid '*)\n"
                  "  c=\"$d/$4\"; printf %s \"$6\" > $c/dns4; printf %s \"$8\" > $c/ign4; printf %s \"${10}\" > $c/dns6;"
                  " printf %s \"${12}\" > $c/ign6 ;;\n"
                  "'device reapply '*)\n"
                  "  [ -e \"$d/no-reapply\" ] && { echo 'Error: Reapplying connection failed: device has changed' >&2; exit 1; }\n"
                  "  case $3 in enp1s0) apply uuid-w ;; wlp2s0) apply uuid-h ;; *) exit 10 ;; esac ;;\n"
                  "'connection up uuid '*) apply $4 ;;\n"
                  "*) echo \"Error: unknown invocation $*\" >&2; exit 2 ;;\n"
                  "esac\n";
        script.close();
        ::chmod(tool.c_str(), 0755);
    }
    std::string calls() const { return mirelane::testing::fileContents(dir.path() / "calls"); }
    void write(const std::string& uuid, const std::string& file, const std::string& text) const {
        mirelane::testing::overwriteFile(dir.path() / uuid / file, text);
    }
};

}  // namespace

TEST(NetworkManagerDnsSettings, SetsEveryActiveConnectionsResolversAndAppliesThemAtOnce) {
    FakeNmcli fake;
    NetworkManagerDnsSettings dns(ProcessRunner::shared(), NetworkManagerDnsSettings::Table::nmcli(fake.tool.string()));
    EXPECT_TRUE(dns.isRunning());
    EXPECT_EQ(dns.services(), (std::vector<std::string>{"Wired connection 1", "Home Wi:Fi"}))
        << "the loopback connection is no service";
    // Taking the network's DNS: nothing set here holds alone.
    EXPECT_EQ(dns.currentServers("Home Wi:Fi"), std::vector<std::string>{});

    // The family resolvers: IPv6 gets their IPv6 addresses, never nothing.
    ASSERT_TRUE(dns.setServers("Home Wi:Fi", {"1.1.1.3", "1.0.0.3"}));
    EXPECT_NE(fake.calls().find("connection modify uuid uuid-h ipv4.dns 1.1.1.3 1.0.0.3 ipv4.ignore-auto-dns yes "
                                "ipv6.dns 2606:4700:4700::1113 2606:4700:4700::1003 ipv6.ignore-auto-dns yes\n"
                                "device reapply wlp2s0\n"),
              std::string::npos)
        << fake.calls();
    // Applied live: the router's resolvers (IPv4 and IPv6) are gone.
    EXPECT_EQ(dns.currentServers("Home Wi:Fi"), (std::vector<std::string>{"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113",
                                                                          "2606:4700:4700::1003"}));
    EXPECT_EQ(dns.currentServers("Wired connection 1"), std::vector<std::string>{}) << "each connection its own";

    // IPv6 resolvers go to the connection's IPv6 settings, each once.
    ASSERT_TRUE(dns.setServers("Wired connection 1", {"1.1.1.3", "2606:4700:4700::1113"}));
    EXPECT_EQ(dns.currentServers("Wired connection 1"), (std::vector<std::string>{"1.1.1.3", "2606:4700:4700::1113"}));

    // Someone lets the network's DNS in again: the resolvers set here no
    // longer hold alone.
    fake.write("uuid-h", "ign4", "no");
    EXPECT_EQ(dns.currentServers("Home Wi:Fi"), std::vector<std::string>{});

    // A device that cannot take the change live: the connection comes up
    // again with it.
    std::ofstream(fake.dir.path() / "no-reapply") << "";
    ASSERT_TRUE(dns.setServers("Home Wi:Fi", {"1.1.1.3", "1.0.0.3"}));
    EXPECT_NE(fake.calls().find("device reapply wlp2s0\nconnection up uuid uuid-h\n"), std::string::npos)
        << fake.calls();
    EXPECT_EQ(dns.currentServers("Home Wi:Fi"), (std::vector<std::string>{"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113",
                                                                          "2606:4700:4700::1003"}));

    // Automatic again: the network's DNS, live.
    ASSERT_TRUE(dns.setServers("Home Wi:Fi", {}));
    EXPECT_NE(fake.calls().find("connection modify uuid uuid-h ipv4.dns  ipv4.ignore-auto-dns no ipv6.dns  "
                                "ipv6.ignore-auto-dns no\n"),
              std::string::npos)
        << fake.calls();
    EXPECT_EQ(dns.currentServers("Home Wi:Fi"), std::vector<std::string>{});
    EXPECT_EQ(mirelane::testing::fileContents(fake.dir.path() / "uuid-h/live4"), "192.168.0.1 \n");
}

// Whatever resolvers are set, no address family is left without DNS: the
// network's own is turned off only for a family given resolvers, and the
// family resolvers bring their IPv6 addresses (an IPv6-only network answers
// through them).
TEST(NetworkManagerDnsSettings, NoAddressFamilyIsLeftWithoutDNS) {
    struct Case {
        std::vector<std::string> servers;
        std::string live4, live6;  // what the device resolves through afterwards
    };
    const Case cases[] = {
        {{"1.1.1.3", "1.0.0.3"}, "1.1.1.3 1.0.0.3", "2606:4700:4700::1113 2606:4700:4700::1003"},
        {{"1.1.1.3"}, "1.1.1.3", "2606:4700:4700::1113"},
        // Resolvers of one family only: the other keeps the network's.
        {{"9.9.9.9"}, "9.9.9.9", "fe80::1 "},
        {{"2620:fe::fe"}, "192.168.0.1 ", "2620:fe::fe"},
    };
    for (const Case& c : cases) {
        FakeNmcli fake;
        // An IPv6-only network: nothing from DHCPv4.
        fake.write("uuid-h", "dhcp4", "");
        fake.write("uuid-h", "live4", "");
        if (c.servers.front() == "2620:fe::fe") fake.write("uuid-h", "dhcp4", "192.168.0.1");
        NetworkManagerDnsSettings dns(ProcessRunner::shared(),
                                      NetworkManagerDnsSettings::Table::nmcli(fake.tool.string()));
        ASSERT_TRUE(dns.setServers("Home Wi:Fi", c.servers)) << c.servers.front();
        const auto live = [&](const char* file) {
            std::string text = mirelane::testing::fileContents(fake.dir.path() / "uuid-h" / file);
            if (!text.empty() && text.back() == '\n') text.pop_back();
            return text;
        };
        EXPECT_EQ(live("live4"), c.live4) << c.servers.front() << "\n" << fake.calls();
        EXPECT_EQ(live("live6"), c.live6) << c.servers.front() << "\n" << fake.calls();
        EXPECT_FALSE(live("live6").empty()) << c.servers.front();
    }
}

TEST(NetworkManagerDnsSettings, ReportsFailuresAndRefusesArgumentsThatReadAsOptions) {
    FakeNmcli fake;
    NetworkManagerDnsSettings dns(ProcessRunner::shared(), NetworkManagerDnsSettings::Table::nmcli(fake.tool.string()));
    EXPECT_EQ(dns.setServers("Office VPN", {"1.1.1.3"}).error(), "no active network connection named Office VPN");
    const std::string before = fake.calls();
    EXPECT_EQ(dns.setServers("Home Wi:Fi", {"-x"}).error(), "not a resolver address: -x");
    EXPECT_FALSE(dns.setServers("Home Wi:Fi", {"1.1.1.3,8.8.8.8"}));
    EXPECT_EQ(fake.calls().find("modify", before.size()), std::string::npos) << fake.calls();

    std::ofstream(fake.dir.path() / "stopped") << "";
    EXPECT_FALSE(dns.isRunning());
    EXPECT_EQ(dns.services().error(), "Error: NetworkManager is not running.");
    NetworkManagerDnsSettings missing(ProcessRunner::shared(),
                                      NetworkManagerDnsSettings::Table::nmcli((fake.dir.path() / "none").string()));
    EXPECT_FALSE(missing.isRunning());
    EXPECT_TRUE(missing.services().error().starts_with("none failed to launch: ")) << missing.services().error();
}

TEST(NetworkManagerDnsSettings, ReadsTerseFields) {
    struct Case {
        const char* line;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"Wired connection 1:7a1d:802-3-ethernet:enp1s0", {"Wired connection 1", "7a1d", "802-3-ethernet", "enp1s0"}},
        {"Caf\\\\e\\: 2:u:802-11-wireless:", {"Caf\\e: 2", "u", "802-11-wireless", ""}},
        {"", {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(NetworkManagerDnsSettings::terseFields(c.line), c.fields) << c.line;
}

// Which backend serves: NetworkManager where it runs, systemd-resolved where
// only it runs, and where neither does, every call says what the parent can
// do about it; the choice follows a resolver manager started later.
TEST(SystemDnsSettings, ChoosesNetworkManagerElseResolvedElseSaysWhatToDo) {
    FakeNmcli nmcli;
    FakeResolvectl resolvectl;
    SystemDnsSettings dns(ProcessRunner::shared(), NetworkManagerDnsSettings::Table::nmcli(nmcli.tool.string()),
                          LinuxDnsSettings::Table::resolvectl(resolvectl.tool.string()));
    EXPECT_EQ(dns.services(), (std::vector<std::string>{"Wired connection 1", "Home Wi:Fi"}));
    EXPECT_EQ(dns.chosen(), SystemDnsSettings::Backend::networkManager);
    ASSERT_TRUE(dns.setServers("Wired connection 1", {"1.1.1.3", "1.0.0.3"}));
    EXPECT_EQ(dns.currentServers("Wired connection 1"),
              (std::vector<std::string>{"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}));
    EXPECT_EQ(resolvectl.calls(), "") << "resolved is not asked while NetworkManager keeps the DNS";

    std::ofstream(nmcli.dir.path() / "stopped") << "";
    EXPECT_EQ(dns.services(), (std::vector<std::string>{"eth0", "wlan0"}));
    EXPECT_EQ(dns.chosen(), SystemDnsSettings::Backend::resolved);
    ASSERT_TRUE(dns.setServers("wlan0", {"1.1.1.3", "1.0.0.3"}));
    EXPECT_EQ(dns.currentServers("wlan0"),
              (std::vector<std::string>{"1.1.1.3", "1.0.0.3", "2606:4700:4700::1113", "2606:4700:4700::1003"}));

    std::filesystem::remove(resolvectl.tool);
    const auto listed = dns.services();
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with(SystemDnsSettings::kNoResolverManager)) << listed.error();
    EXPECT_NE(listed.error().find("resolvectl failed to launch"), std::string::npos) << listed.error();
    EXPECT_EQ(dns.chosen(), SystemDnsSettings::Backend::none);
    const auto set = dns.setServers("wlan0", {"1.1.1.3"});
    ASSERT_FALSE(set);
    EXPECT_TRUE(set.error().starts_with(SystemDnsSettings::kNoResolverManager)) << set.error();
    EXPECT_FALSE(dns.currentServers("wlan0"));

    std::filesystem::remove(nmcli.dir.path() / "stopped");
    EXPECT_EQ(dns.services(), (std::vector<std::string>{"Wired connection 1", "Home Wi:Fi"}));
    EXPECT_EQ(dns.chosen(), SystemDnsSettings::Backend::networkManager);
}
