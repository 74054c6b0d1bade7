// The real Siftwall on the NFQUEUE backend, deciding real loopback traffic in
// a network namespace of its own (its loopback at the common 1500-byte MTU, so
// that a 2 KB ClientHello takes two segments as it does on a real network).
// Needs root, network namespaces, iptables, openssl and /usr/bin/python3 with
// python3-cryptography; skips with a message without them.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/FilterConfigStore.h"
#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/EventLog.h"
#include "support/NetNamespace.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::BackgroundProgram;

#if defined(SIFTWALL_BINARY) && defined(CONNECT_HELPER_BINARY)

constexpr const char* kChain = "MIRELANE-SIFTWALL";
constexpr const char* kBlockedTeam = "BLOCKTEAM1";
constexpr const char* kPython = "/usr/bin/python3";
const std::string kProbe = std::string(MIRELANE_SOURCE_DIR) + "/tests/tools/siftwall_probe.py";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class SiftwallNfqueueTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::TempDir work;
    std::unique_ptr<testing::NetNamespace> ns;
    std::unique_ptr<BackgroundProgram> servers;

    void SetUp() override {
        ns = std::make_unique<testing::NetNamespace>("sw");
        if (ns->unavailable()) GTEST_SKIP() << *ns->unavailable();
        if (!testing::runProgram({"/usr/bin/which", "openssl"}).succeeded()) GTEST_SKIP() << "openssl is not installed";
        if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
        if (testing::runProgram({kPython, "-c", "import cryptography"}).exitStatus != 0)
            GTEST_SKIP() << "python3-cryptography is not installed";
        ASSERT_TRUE(ns->run({"ip", "link", "set", "lo", "mtu", "1500"}).succeeded());
        root.makeSystemFolders();
        std::filesystem::create_directories(Paths::codeSignerTable().parent_path());
    }

    std::vector<std::string> filterEnvironment() const {
        return {"MIRELANE_ROOT=" + root.path().string(), "MIRELANE_PLATFORM=linux", "TZ=UTC"};
    }
    std::unique_ptr<BackgroundProgram> startSiftwall(const std::string& name) {
        auto filter = std::make_unique<BackgroundProgram>(
            *ns, std::vector<std::string>{SIFTWALL_BINARY, "--flow-source", "nfqueue", "--queue-num", "7"},
            work.path() / (name + ".err"), filterEnvironment());
        EXPECT_TRUE(testing::waitUntil(
            [&] { return filter->errorOutput().find("reading flows from netfilter queue 7") != std::string::npos; },
            10s))
            << filter->errorOutput();
        return filter;
    }
    // The loopback servers of siftwall_probe.py: TLS on 127.0.0.1-3:443, HTTP
    // on :80, UDP echoes on :443 and :53, a TCP listener on :9000.
    void startServers() {
        const auto key = work.path() / "key.pem", cert = work.path() / "cert.pem";
        ASSERT_TRUE(testing::runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                         cert.string(), "-subj", "/CN=test", "-days", "1"})
                        .succeeded());
        servers = std::make_unique<BackgroundProgram>(
            *ns,
            std::vector<std::string>{kPython, kProbe, "serve", "--cert", cert.string(), "--key", key.string(),
                                     "--addresses", "127.0.0.1,127.0.0.2,127.0.0.3"},
            work.path() / "servers.err");
        ASSERT_TRUE(testing::waitUntil(
            [&] { return servers->errorOutput().find("serving") != std::string::npos; }, 10s))
            << servers->errorOutput();
    }
    // One run of siftwall_probe.py inside the namespace: what it printed.
    std::string probe(std::vector<std::string> args, std::chrono::milliseconds limit = 15s) {
        std::vector<std::string> command{kPython, kProbe};
        command.insert(command.end(), args.begin(), args.end());
        const auto result = ns->run(command, limit);
        return trimmed(result.standardOutput) + trimmed(result.standardError);
    }
    bool opensslHandshake(const std::string& program, const std::string& address, const std::string& serverName) {
        const auto result = ns->run(
            {program, "s_client", "-connect", address + ":443", "-servername", serverName, "-brief"}, 5s, "");
        return result.succeeded() && result.standardError.find("CONNECTION ESTABLISHED") != std::string::npos;
    }
    bool helperConnects(std::chrono::milliseconds* took = nullptr, std::string* said = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = ns->run({CONNECT_HELPER_BINARY, "127.0.0.1", "9000", "5000"}, 10s);
        if (took)
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (said) *said = result.standardError;
        return result.succeeded();
    }

    static void writePolicy(const json& policy) {
        json full{{"blockedDomains", json::array()},
                  {"blockedCategories", json::array()},
                  {"blockedAppTeamIds", json::array()},
                  {"competitionMode", false}};
        full.update(policy);
        testing::overwriteFile(Paths::appSupport() / "policy.json", full.dump());
    }
    static void writeServerList(const std::string& category, const std::vector<std::string>& domains) {
        std::filesystem::create_directories(Paths::appSupport() / "blocklists");
        testing::overwriteFile(Paths::appSupport() / "blocklists" / (category + ".json"), json(domains).dump());
    }
    // The signer table: each program's content digest to its identity.
    static void writeSigners(const std::vector<std::pair<std::filesystem::path, json>>& entries) {
        json table = json::object();
        for (const auto& [program, identity] : entries) {
            const auto digest = SignerTable::contentDigest(std::filesystem::canonical(program));
            ASSERT_TRUE(digest) << program;
            table[*digest] = identity;
        }
        testing::overwriteFile(Paths::codeSignerTable(), table.dump());
    }
    // What the daemon does after writing a policy: announce it.
    static void post(std::string_view notification) {
        const auto folder = Paths::runDir() / "notify";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / std::string(notification)) << "";
    }
    static void writeOpenTabs(const std::vector<std::string>& open) {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        testing::overwriteFile(Paths::appSupport() / "open_tabs.json",
                               json{{"snapshot_at", now.count()},
                                    {"open_hosts", open},
                                    {"today_hosts", json::array()},
                                    {"recent_30m_hosts", json::array()}}
                                   .dump());
    }
};

TEST_F(SiftwallNfqueueTest, DecidesRealConnectionsAndLeavesNoRuleBehind) {
    // The policy: one domain and one Team ID; the helper's content signed by that team.
    writePolicy({{"blockedDomains", {"blocked.test"}}, {"blockedAppTeamIds", {kBlockedTeam}}});
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    ASSERT_TRUE(helperConnects());

    auto filter = startSiftwall("first");
    EXPECT_NE(ns->rules().find(std::string("-j ") + kChain), std::string::npos) << ns->rules();
    EXPECT_FALSE(opensslHandshake("openssl", "127.0.0.1", "blocked.test")) << "the server name decides: no handshake";
    EXPECT_TRUE(opensslHandshake("openssl", "127.0.0.2", "allowed.test"));
    EXPECT_FALSE(helperConnects()) << "the blocked team's program cannot connect";
    EXPECT_EQ(probe({"http", "127.0.0.1", "anything.test"}), "ok") << "another program's connection gets through";

    // The heartbeat's state file counts the flows and the server-name block; a
    // change of the filter's configuration brings a heartbeat at once.
    const auto statePath = Paths::appSupport() / "filter-state.json";
    json state;
    EXPECT_TRUE(testing::waitUntil(
        [&] {
            post(FilterConfigStore::kChangedNotification);
            std::this_thread::sleep_for(200ms);
            state = json::parse(testing::fileContents(statePath), nullptr, false);
            return state.is_object() && state.value("blocksTotal", 0) >= 1 && state.value("flowsTotal", 0) >= 4;
        },
        15s))
        << state.dump() << filter->errorOutput();
    EXPECT_GE(state.value("nonBrowserAllowsTotal", 0), 1) << "allowed.test, from a program that is no browser";
    EXPECT_EQ(state.value("lastBlockedHost", std::string()), "blocked.test");

    filter->kill(SIGTERM);
    EXPECT_TRUE(filter->exitedWith(0)) << filter->errorOutput();
    EXPECT_EQ(ns->rules().find(kChain), std::string::npos) << ns->rules();

    // Killed outright, it leaves its rules; the bypass keeps traffic flowing,
    // and the next start clears them away.
    filter = startSiftwall("second");
    filter->kill(SIGKILL);
    EXPECT_NE(ns->rules().find(kChain), std::string::npos);
    EXPECT_TRUE(helperConnects()) << "nobody reads the queue: the packets bypass it";
    EXPECT_TRUE(opensslHandshake("openssl", "127.0.0.3", "blocked.test"));
    filter = startSiftwall("third");
    const std::string jump = std::string("-A OUTPUT -j ") + kChain;
    const std::string v4 = ns->run({"iptables", "-S", "OUTPUT"}).standardOutput;
    EXPECT_EQ(v4.find(jump), v4.rfind(jump)) << "one jump, not two: " << v4;
    EXPECT_FALSE(helperConnects());
    filter->kill(SIGTERM);
    EXPECT_EQ(ns->rules().find(kChain), std::string::npos) << ns->rules();
}

TEST_F(SiftwallNfqueueTest, AClientHelloOverSeveralSegmentsIsDecidedByItsServerName) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    startServers();
    auto filter = startSiftwall("filter");
    struct Case {
        const char* what;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases{
        {"a 2 KB hello (two segments at this MTU)", {"--alpn-bytes", "2000"}},
        {"a hello written in two pieces", {"--split", "60"}},
        {"a 2 KB hello written in two pieces", {"--alpn-bytes", "2000", "--split", "1500"}},
        {"a hello cut inside its record header", {"--split", "3"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> blocked{"tls", "127.0.0.1", "blocked.test"};
        blocked.insert(blocked.end(), c.options.begin(), c.options.end());
        EXPECT_NE(probe(blocked), "serverhello") << c.what << ": a blocked name never reaches the server";
        std::vector<std::string> allowed{"tls", "127.0.0.2", "allowed.test"};
        allowed.insert(allowed.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(probe(allowed), "serverhello") << c.what << ": an allowed name goes on";
    }
    // A complete hello that names no server is let through, as before.
    EXPECT_EQ(probe({"tls", "127.0.0.2", "-", "--alpn-bytes", "2000"}), "serverhello");
    // One spread over more packets than the queue shows cannot be read
    // whole: it is refused, whatever it names.
    EXPECT_EQ(probe({"tls", "127.0.0.2", "allowed.test", "--pieces", "20"}), "reset");
    EXPECT_NE(filter->errorOutput().find("Blocked domain (sni): blocked.test"), std::string::npos)
        << filter->errorOutput();
}

TEST_F(SiftwallNfqueueTest, QuicIsDecidedByTheServerNameOfItsInitialPacket) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    startServers();
    auto filter = startSiftwall("filter");
    EXPECT_NE(probe({"quic", "127.0.0.1", "blocked.test"}), "echoed") << "HTTP/3 to a blocked name";
    EXPECT_EQ(probe({"quic", "127.0.0.2", "allowed.test"}), "echoed");
    // A hello spread over two Initial packets, in two datagrams sent last
    // part first, its CRYPTO frames out of order too.
    EXPECT_NE(probe({"quic", "127.0.0.1", "blocked.test", "--alpn-bytes", "2000", "--datagrams", "2", "--reorder"}),
              "echoed");
    EXPECT_EQ(probe({"quic", "127.0.0.2", "allowed.test", "--alpn-bytes", "2000", "--datagrams", "2", "--reorder"}),
              "echoed");
    // UDP to port 443 whose name cannot be read is dropped (a browser falls
    // back to TCP); other UDP, such as DNS, is left alone.
    EXPECT_NE(probe({"udp", "127.0.0.1", "443", "c000000001ffff"}), "echoed");
    EXPECT_EQ(probe({"udp", "127.0.0.1", "53", "12340100000100000000000007626c6f636b656404746573740000010001"}),
              "echoed");
    EXPECT_NE(filter->errorOutput().find("Blocked domain (sni): blocked.test"), std::string::npos)
        << filter->errorOutput();
}

TEST_F(SiftwallNfqueueTest, PlainHttpIsDecidedByItsHostHeader) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    startServers();
    auto filter = startSiftwall("filter");
    EXPECT_NE(probe({"http", "127.0.0.1", "blocked.test"}), "ok");
    EXPECT_NE(probe({"http", "127.0.0.1", "www.BLOCKED.test:80"}), "ok") << "a subdomain, capitals and a port";
    EXPECT_EQ(probe({"http", "127.0.0.1", "allowed.test"}), "ok");
    EXPECT_NE(filter->errorOutput().find("Blocked domain (http): blocked.test"), std::string::npos)
        << filter->errorOutput();
}

TEST_F(SiftwallNfqueueTest, ARefusedConnectionEndsAtOnceAndNothingOfItPassesLater) {
    writePolicy({{"blockedDomains", {"blocked.test"}}, {"blockedAppTeamIds", {kBlockedTeam}}});
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    auto filter = startSiftwall("filter");

    // Refused by its app: the connect fails at once with a reset, no time-out.
    std::chrono::milliseconds took{};
    std::string said;
    EXPECT_FALSE(helperConnects(&took, &said));
    EXPECT_EQ(said.find("timed out"), std::string::npos) << said;
    EXPECT_LT(took, 2s);

    // Refused by its server name, then pushed by twenty more segments past
    // the packets the queue sees: the hello's retransmission must not pass.
    const std::string pushed = probe({"tls", "127.0.0.1", "blocked.test", "--extra-segments", "20", "--wait", "8"}, 20s);
    EXPECT_NE(pushed, "serverhello");
    EXPECT_EQ(pushed, "reset") << "the client learns of the refusal from a reset";
}

TEST_F(SiftwallNfqueueTest, AWatchedConnectionIsEndedWhenARuleBlocksIt) {
    // Python plays Firefox; adult.test is on a server list whose category is
    // not blocked yet, so the browser's connection is allowed and watched.
    writeSigners({{kPython, {{"teamId", "43AQ936H96"}, {"signingId", "org.mozilla.firefox"}}}});
    writeServerList("adult", {"adult.test"});
    writePolicy(json::object());
    startServers();
    auto filter = startSiftwall("filter");
    BackgroundProgram browser(*ns, {kPython, kProbe, "tls", "127.0.0.1", "adult.test", "--hold", "20"},
                              work.path() / "browser.err");
    ASSERT_TRUE(testing::waitUntil([&] { return browser.errorOutput().find("handshake") != std::string::npos; }, 10s))
        << browser.errorOutput() << filter->errorOutput();

    writePolicy({{"blockedCategories", {"adult"}}});
    post("local.mirelane.policy.changed");
    EXPECT_TRUE(browser.waitForExit(8s)) << "still open after the rule came: " << filter->errorOutput();
    EXPECT_NE(browser.errorOutput().find("aborted"), std::string::npos) << browser.errorOutput();
    EXPECT_NE(filter->errorOutput().find("Dropped in-flight flow on policy change: adult.test"), std::string::npos)
        << filter->errorOutput();
}

TEST_F(SiftwallNfqueueTest, OneFilterAtATimeAndEveryStopSignalCleansUp) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    auto first = startSiftwall("first");

    BackgroundProgram second(*ns, {SIFTWALL_BINARY, "--flow-source", "nfqueue", "--queue-num", "7"},
                             work.path() / "second.err", filterEnvironment());
    ASSERT_TRUE(second.waitForExit(10s)) << second.errorOutput();
    EXPECT_TRUE(second.exitedWith(1)) << second.errorOutput();
    EXPECT_NE(second.errorOutput().find("another Siftwall"), std::string::npos) << second.errorOutput();
    EXPECT_NE(ns->rules().find(std::string("-j ") + kChain), std::string::npos) << "the live filter keeps its chain";
    EXPECT_FALSE(helperConnects()) << "and goes on filtering";

    for (const int signal : {SIGINT, SIGHUP}) {
        first->kill(signal);
        EXPECT_TRUE(first->exitedWith(0)) << signal << ": " << first->errorOutput();
        EXPECT_EQ(ns->rules().find(kChain), std::string::npos) << signal << ": " << ns->rules();
        EXPECT_TRUE(helperConnects());
        if (signal == SIGINT) first = startSiftwall("third");
    }
}

TEST_F(SiftwallNfqueueTest, AppsAreKnownByTheirSignersNeverByTheirFileNames) {
    // Category blocks are waived for Chrome while the open-tabs snapshot does
    // not show the site; Python is signed as Chrome, and a copy of openssl is
    // only named like it.
    const auto fakeChrome = work.path() / "chrome";
    std::filesystem::copy_file("/usr/bin/openssl", fakeChrome);
    std::filesystem::permissions(fakeChrome, std::filesystem::perms(0755));
    writeSigners({{kPython, {{"teamId", "EQHXZ8M8AV"}, {"signingId", "com.google.Chrome"}}},
                  {CONNECT_HELPER_BINARY, {{"teamId", "2CFABCH843"}, {"signingId", "com.roblox.RobloxPlayer"}}}});
    writeServerList("adult", {"adult.test"});
    writePolicy({{"blockedCategories", {"adult"}}, {"blockedAppTeamIds", {"2CFABCH843"}}});
    writeOpenTabs({"example.com"});
    startServers();
    auto filter = startSiftwall("filter");

    EXPECT_FALSE(opensslHandshake(fakeChrome.string(), "127.0.0.1", "adult.test")) << "a file name earns no waiver";
    EXPECT_EQ(probe({"tls", "127.0.0.2", "adult.test"}), "serverhello") << "the signed browser's waiver";
    EXPECT_NE(filter->errorOutput().find("Allowed validated blocklist sub-resource (sni): adult.test"),
              std::string::npos)
        << filter->errorOutput();

    // A Team-ID block names the app its signer identity gives.
    EXPECT_FALSE(helperConnects());
    const auto events = MirelaneEventLog::readSince(0).events;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().detail, "app traffic blocked by Team ID");
    EXPECT_EQ(events.back().target, "Roblox");
}

#endif

}  // namespace
}  // namespace mirelane
