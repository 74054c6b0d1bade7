// The resolvectl backend against a fake resolvectl: a shell script keeping
// each link's resolvers in a file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxDnsSettings.h"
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

    ASSERT_TRUE(dns.setServers("wlan0", {"1.1.1.3", "1.0.0.3"}));
    EXPECT_EQ(dns.currentServers("wlan0"), (std::vector<std::string>{"1.1.1.3", "1.0.0.3"}));
    ASSERT_TRUE(dns.setServers("wlan0", {}));
    EXPECT_EQ(dns.currentServers("wlan0"), std::vector<std::string>{});
    EXPECT_NE(fake.calls().find("dns wlan0 1.1.1.3 1.0.0.3\n"), std::string::npos) << fake.calls();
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
