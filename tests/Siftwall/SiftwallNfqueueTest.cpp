// The real Siftwall on the NFQUEUE backend, deciding real loopback traffic in
// a network namespace of its own (its loopback at the common 1500-byte MTU, so
// that a 2 KB ClientHello takes two segments as it does on a real network).
// Needs root, network namespaces, iptables, openssl and /usr/bin/python3 with
// python3-cryptography; skips with a message without them.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/FilterConfigStore.h"
#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/EventLog.h"
#include "support/NetNamespace.h"
#include "support/ResidentMemory.h"
#include "support/SanitizerSlowdown.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"
#include "NfqueueNamespaceTest.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::BackgroundProgram;

#if defined(SIFTWALL_BINARY) && defined(CONNECT_HELPER_BINARY)

using testing::kSiftwallChain;
constexpr const char* kBlockedTeam = "BLOCKTEAM1";
constexpr const char* kPython = "/usr/bin/python3";
const std::string kProbe = std::string(MIRELANE_SOURCE_DIR) + "/tests/tools/siftwall_probe.py";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class SiftwallNfqueueTest : public testing::NfqueueNamespaceTest {
protected:
    SiftwallNfqueueTest() : NfqueueNamespaceTest("sw") {}

    void SetUp() override {
        NfqueueNamespaceTest::SetUp();
        if (setUpStopped()) return;
        if (!testing::runProgram({"/usr/bin/which", "openssl"}).succeeded()) GTEST_SKIP() << "openssl is not installed";
        if (!std::filesystem::exists(kPython)) GTEST_SKIP() << kPython << " is not installed";
        if (testing::runProgram({kPython, "-c", "import cryptography"}).exitStatus != 0)
            GTEST_SKIP() << "python3-cryptography is not installed";
    }
    std::unique_ptr<BackgroundProgram> startSiftwall(const std::string& name, bool recordConnects = true) {
        return NfqueueNamespaceTest::startSiftwall(name, 7, recordConnects);
    }
    // The loopback servers of siftwall_probe.py: TLS on 127.0.0.1-3:443 and
    // [::1]:443, HTTP on 127.0.0.1:80 and [::1]:80, UDP echoes on :443 and
    // :53, a TCP listener on :9000.
    void startServers() {
        const auto made = makeCertificate();
        ASSERT_TRUE(made) << "openssl could not make the test certificate";
        const auto& [key, cert] = *made;
        servers = std::make_unique<BackgroundProgram>(
            *ns,
            std::vector<std::string>{kPython, kProbe, "serve", "--cert", cert.string(), "--key", key.string(),
                                     "--addresses", "127.0.0.1,127.0.0.2,127.0.0.3,::1"},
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
    // A copy of Python whose content (a byte added at its end, which it
    // does not read) the signer table gives the blocked team: the
    // system's python3 stays an allowed program of the same user.
    // From `peer`, `times` connections one after the other to HOST:PORT,
    // each sending `request`: "answered N of TIMES", N the answers that
    // begin with `expected` (any answer, when empty).
    static ProcessResult askedFrom(const testing::NetNamespace& peer, const std::string& host, int port,
                                            int times, const std::string& request, const std::string& expected = "",
                                            int timeoutSeconds = 3) {
        return peer.run({kPython, "-c",
                         "import socket, sys\n"
                         "host, port, times, request, expected, timeout = sys.argv[1:]\n"
                         "answered = 0\n"
                         "for _ in range(int(times)):\n"
                         "    try:\n"
                         "        s = socket.create_connection((host, int(port)), timeout=int(timeout))\n"
                         "        s.sendall(request.encode()); got = s.recv(100)\n"
                         "        answered += bool(got) and got.startswith(expected.encode())\n"
                         "    except OSError:\n"
                         "        pass\n"
                         "print('answered %d of %s' % (answered, times))\n",
                         host, std::to_string(port), std::to_string(times), request, expected,
                         std::to_string(timeoutSeconds)},
                        std::chrono::seconds(times * (timeoutSeconds + 2) + 10));
    }
    // A veth pair from the filter's namespace (SUBNET.1, LINK0) to `peer`
    // (SUBNET.2, LINK1): why not, when it cannot be made.
    std::optional<std::string> linkPeer(const testing::NetNamespace& peer, const std::string& link,
                                        const std::string& subnet) {
        for (const auto& [where, command] :
             std::vector<std::pair<const testing::NetNamespace*, std::vector<std::string>>>{
                 {ns.get(),
                  {"ip", "link", "add", link + "0", "type", "veth", "peer", "name", link + "1", "netns", peer.name()}},
                 {ns.get(), {"ip", "addr", "add", subnet + ".1/24", "dev", link + "0"}},
                 {ns.get(), {"ip", "link", "set", link + "0", "up"}},
                 {&peer, {"ip", "addr", "add", subnet + ".2/24", "dev", link + "1"}},
                 {&peer, {"ip", "link", "set", link + "1", "up"}}}) {
            const auto made = where->run(command);
            if (!made.succeeded()) return command[1] + ": " + made.standardError;
        }
        return std::nullopt;
    }
    // A script any user may read, in the work folder.
    std::filesystem::path scriptFile(const std::string& name, const std::string& text) {
        const auto file = work.path() / name;
        std::ofstream(file) << text;
        std::filesystem::permissions(file, std::filesystem::perms(0644));
        return file;
    }
    std::filesystem::path blockedPython() {
        const auto copy = work.path() / "blocked-python";
        std::filesystem::copy_file(std::filesystem::canonical(kPython), copy);
        std::ofstream(copy, std::ios::app) << '\n';
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        std::filesystem::permissions(work.path(), std::filesystem::perms(0755));
        writeSigners({{copy, {{"teamId", kBlockedTeam}}}});
        return copy;
    }
    // A listener on `address`:`port` that counts the distinct datagrams it
    // hears for `seconds`, then says "heard N" and ends.
    std::unique_ptr<BackgroundProgram> countDatagrams(int port, int seconds, const std::string& address = "127.0.0.1") {
        auto listener = std::make_unique<BackgroundProgram>(
            *ns,
            std::vector<std::string>{kPython, "-c",
                                     "import socket, sys, time\n"
                                     "s = socket.socket(socket.AF_INET6 if ':' in sys.argv[3] else socket.AF_INET,\n"
                                     "                  socket.SOCK_DGRAM)\n"
                                     "s.bind((sys.argv[3], int(sys.argv[1]))); s.settimeout(0.5)\n"
                                     "print('listening', file=sys.stderr, flush=True)\n"
                                     "heard = set(); end = time.time() + int(sys.argv[2])\n"
                                     "while time.time() < end:\n"
                                     "    try: heard.add(s.recv(100))\n"
                                     "    except OSError: pass\n"
                                     "print('heard %d' % len(heard), file=sys.stderr, flush=True)\n",
                                     std::to_string(port), std::to_string(seconds), address},
            work.path() / ("listener-" + std::to_string(port) + ".err"));
        EXPECT_TRUE(
            testing::waitUntil([&] { return listener->errorOutput().find("listening") != std::string::npos; }, 10s))
            << listener->errorOutput();
        return listener;
    }
    // What that listener heard, once it ended; -1 when it never said.
    static int heardBy(BackgroundProgram& listener, std::chrono::milliseconds limit) {
        if (!listener.waitForExit(limit)) return -1;
        const auto said = listener.errorOutput();
        const auto at = said.find("heard ");
        return at == std::string::npos ? -1 : std::atoi(said.c_str() + at + 6);
    }
    // Root's UDP socket on `address`:`port`, bound with SO_REUSEADDR (which
    // lets any user's socket share the port), which never sends.
    std::unique_ptr<BackgroundProgram> rootHoldsUdpPort(const std::string& address, int port) {
        auto holder = std::make_unique<BackgroundProgram>(
            *ns,
            std::vector<std::string>{
                kPython, "-c",
                "import socket, sys, time\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((sys.argv[1], int(sys.argv[2])))\n"
                "print('bound', file=sys.stderr, flush=True)\n"
                "time.sleep(600)\n",
                address, std::to_string(port)},
            work.path() / ("holder-" + std::to_string(port) + ".err"));
        EXPECT_TRUE(testing::waitUntil([&] { return holder->errorOutput().find("bound") != std::string::npos; }, 10s))
            << holder->errorOutput();
        return holder;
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
    EXPECT_NE(ns->rules().find(std::string("-j ") + kSiftwallChain), std::string::npos) << ns->rules();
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
    EXPECT_EQ(ns->rules().find(kSiftwallChain), std::string::npos) << ns->rules();

    // Killed outright, it leaves its rules (what waits meanwhile and what
    // goes on: WithNoFilterOnlyUsersNewConnectionsWait); the next start
    // takes them over.
    filter = startSiftwall("second");
    filter->kill(SIGKILL);
    EXPECT_NE(ns->rules().find(kSiftwallChain), std::string::npos);
    filter = startSiftwall("third");
    EXPECT_TRUE(opensslHandshake("openssl", "127.0.0.2", "allowed.test"));
    const std::string jump = std::string("-A OUTPUT -j ") + kSiftwallChain;
    const std::string v4 = ns->run({"iptables", "-S", "OUTPUT"}).standardOutput;
    EXPECT_EQ(v4.find(jump), v4.rfind(jump)) << "one jump, not two: " << v4;
    EXPECT_FALSE(helperConnects());
    filter->kill(SIGTERM);
    EXPECT_EQ(ns->rules().find(kSiftwallChain), std::string::npos) << ns->rules();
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
    // The queue's own refusal is in the filter's log.
    EXPECT_NE(filter->errorOutput().find("Dropped flow: refused a flow still undecided at the last packet"),
              std::string::npos)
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
    // What is judged is what an RFC 9000 server reads: a connection by its
    // own connection ID, the packets of a datagram's first ID only, CRYPTO
    // data as it first came.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<bool> echoed;  // each connection's answer
    };
    const std::vector<Case> cases{
        {"a new connection (a new ID) on the socket of an allowed one",
         {"127.0.0.2", "allowed.test", "--then", "blocked.test"},
         {true, false}},
        {"the same, the other way round", {"127.0.0.2", "blocked.test", "--then", "allowed.test"}, {false, true}},
        {"a coalesced Initial under another ID with a larger allowed hello",
         {"127.0.0.1", "blocked.test", "--coalesce", "allowed.test"},
         {false}},
        {"the hello at offsets 0 and 100, then an allowed one of its length at 0",
         {"127.0.0.1", "blocked.test", "--overlap", "allowed.test"},
         {false}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"quic"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string answer = probe(args);
        std::istringstream words(answer);
        std::vector<bool> echoed;
        for (std::string word; words >> word;) echoed.push_back(word == "echoed");
        EXPECT_EQ(echoed, c.echoed) << c.what << ": " << answer;
    }
    // UDP to port 443 whose name cannot be read is dropped (a browser falls
    // back to TCP); other UDP, such as DNS, is left alone.
    EXPECT_NE(probe({"udp", "127.0.0.1", "443", "c000000001ffff"}), "echoed");
    EXPECT_EQ(probe({"udp", "127.0.0.1", "53", "12340100000100000000000007626c6f636b656404746573740000010001"}),
              "echoed");
    // Logged as what it is.
    EXPECT_NE(filter->errorOutput().find("Dropped UDP flow to port 443 that is not QUIC it can read"),
              std::string::npos)
        << filter->errorOutput();
    EXPECT_EQ(filter->errorOutput().find("too large"), std::string::npos);
    EXPECT_NE(filter->errorOutput().find("Blocked domain (sni): blocked.test"), std::string::npos)
        << filter->errorOutput();
}

TEST_F(SiftwallNfqueueTest, QuicOfEitherVersionIsJudgedByItsNameAndOtherVersionsGoNowhere) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    startServers();
    auto filter = startSiftwall("filter");
    // A draft version's long header, as a client of that version opens with.
    const std::string draft = "c0ff00001d080102030405060708000000" + std::string(2400, '0');
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after the address
        std::vector<bool> echoed;       // each connection's answer
    };
    const std::vector<Case> cases{
        {"version 2, blocked", {"blocked.test", "--version", "2"}, {false}},
        {"version 2, allowed", {"allowed.test", "--version", "2"}, {true}},
        {"version 2, blocked, a hello over two datagrams",
         {"blocked.test", "--version", "2", "--alpn-bytes", "2000", "--datagrams", "2", "--reorder"},
         {false}},
        {"version 1 allowed, then version 2 blocked on the same socket",
         {"allowed.test", "--then", "blocked.test", "--then-version", "2"},
         {true, false}},
        {"version 2 allowed, then version 1 blocked on the same socket",
         {"allowed.test", "--version", "2", "--then", "blocked.test", "--then-version", "1"},
         {true, false}},
        {"version 1 allowed, then version 2 blocked under the same ID",
         {"allowed.test", "--dcid", "0606060606060606", "--then", "blocked.test", "--then-version", "2",
          "--then-same-id"},
         {true, false}},
        {"version 2 allowed, then a draft version's Initial", {"allowed.test", "--version", "2", "--then-hex", draft},
         {true, false}},
    };
    for (const std::string address : {"127.0.0.2", "::1"}) {
        for (const auto& c : cases) {
            std::vector<std::string> args{"quic", address};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const std::string answer = probe(args);
            std::istringstream words(answer);
            std::vector<bool> echoed;
            for (std::string word; words >> word;) echoed.push_back(word == "echoed");
            EXPECT_EQ(echoed, c.echoed) << c.what << " (" << address << "): " << answer;
        }
    }
    // A draft version's Initial opening a socket of its own is not read either.
    EXPECT_NE(probe({"udp", "127.0.0.1", "443", draft}), "echoed");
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

TEST_F(SiftwallNfqueueTest, AnHttpHeadServersReadDifferentlyIsRefused) {
    // Python's http.server reads each of these heads as naming the blocked
    // site (or, for whitespace before a colon, as naming nothing, where
    // other servers strip it): first shown without the filter, then refused
    // with it.
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    BackgroundProgram pythonServer(*ns, {kPython, kProbe, "http-server", "127.0.0.3"}, work.path() / "http.err");
    ASSERT_TRUE(testing::waitUntil(
        [&] { return pythonServer.errorOutput().find("serving") != std::string::npos; }, 10s))
        << pythonServer.errorOutput();
    struct Case {
        const char* what;
        std::string head;    // backslash escapes
        std::string served;  // what the server answers without the filter
    };
    const std::vector<Case> cases{
        {"a bare CR before a Host line", "GET / HTTP/1.1\\r\\nX-A: 1\\rHost: blocked.test\\r\\n\\r\\n",
         "ok host=blocked.test target=/"},
        {"a Host value folded onto the next line", "GET / HTTP/1.1\\r\\nHost:\\r\\n blocked.test\\r\\n\\r\\n",
         "ok host=blocked.test target=/"},
        {"two spaces before an absolute target",
         "GET  http://blocked.test/ HTTP/1.1\\r\\nHost: allowed.test\\r\\n\\r\\n",
         "ok host=allowed.test target=http://blocked.test/"},
        {"a space before a colon", "GET / HTTP/1.1\\r\\nHost : blocked.test\\r\\n\\r\\n", "ok host=- target=/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe({"http-raw", "127.0.0.3", c.head}), c.served) << c.what << ", without the filter";
    auto filter = startSiftwall("filter");
    EXPECT_EQ(probe({"http-raw", "127.0.0.3", "GET / HTTP/1.1\\r\\nHost: allowed.test\\r\\n\\r\\n"}),
              "ok host=allowed.test target=/");
    EXPECT_NE(probe({"http-raw", "127.0.0.3", "GET / HTTP/1.1\\r\\nHost: blocked.test\\r\\n\\r\\n"}).substr(0, 2),
              "ok");
    for (const auto& c : cases) {
        const std::string answer = probe({"http-raw", "127.0.0.3", c.head});
        EXPECT_NE(answer.substr(0, 2), "ok") << c.what << ": " << answer;
    }
    std::size_t refused = 0;
    const std::string unread = "whose opening is not a request it can read (http)";
    for (auto at = filter->errorOutput().find(unread); at != std::string::npos;
         at = filter->errorOutput().find(unread, at + 1))
        ++refused;
    EXPECT_EQ(refused, cases.size()) << filter->errorOutput();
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
    // The hold on the namespace's chain is the machine's, whatever root a
    // filter runs on.
    const std::filesystem::path lock = lockFile();
    ASSERT_FALSE(lock.empty());
    EXPECT_TRUE(std::filesystem::exists(lock)) << lock;

    // A second filter on the same root, and one on another root (sudo drops
    // MIRELANE_ROOT: the likeliest mistake), leave the live one alone.
    testing::TempDir otherRoot;
    const std::vector<std::vector<std::string>> environments{
        filterEnvironment(), {"MIRELANE_ROOT=" + otherRoot.path().string(), "MIRELANE_PLATFORM=linux", "TZ=UTC"}};
    for (const auto& environment : environments) {
        BackgroundProgram second(*ns, {SIFTWALL_BINARY, "--flow-source", "nfqueue", "--queue-num", "8", "--connect-cgroup", "none"},
                                 work.path() / "second.err", environment);
        ASSERT_TRUE(second.waitForExit(10s)) << second.errorOutput();
        EXPECT_TRUE(second.exitedWith(1)) << environment[0] << ": " << second.errorOutput();
        EXPECT_NE(second.errorOutput().find("another Siftwall (pid " + std::to_string(first->pid()) + ")"),
                  std::string::npos)
            << environment[0] << ": " << second.errorOutput();
        EXPECT_NE(ns->rules().find(std::string("-j ") + kSiftwallChain), std::string::npos)
            << environment[0] << ": the live filter keeps its chain";
        EXPECT_FALSE(helperConnects()) << environment[0] << ": and goes on filtering";
    }

    for (const int signal : {SIGINT, SIGHUP}) {
        first->kill(signal);
        EXPECT_TRUE(first->exitedWith(0)) << signal << ": " << first->errorOutput();
        EXPECT_EQ(ns->rules().find(kSiftwallChain), std::string::npos) << signal << ": " << ns->rules();
        EXPECT_TRUE(helperConnects());
        EXPECT_FALSE(std::filesystem::exists(lock)) << signal << ": the hold goes with the filter";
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

TEST_F(SiftwallNfqueueTest, WhatIsDecidedIsWhatTheServerReads) {
    // A server reads past an urgent byte (the kernel takes it out of the
    // stream), skips empty lines before a request, takes a method in any
    // case and lines ended by a bare LF.
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    startServers();
    auto filter = startSiftwall("filter");
    struct Case {
        const char* what;
        std::vector<std::string> probe;  // with the server's name last-but-options replaced
        std::string allowedAnswer;
    };
    const std::vector<Case> cases{
        {"TLS after an urgent byte", {"tls", "127.0.0.1", "NAME", "--urgent"}, "serverhello"},
        {"TLS after an urgent byte, IPv6", {"tls", "::1", "NAME", "--urgent"}, "serverhello"},
        {"HTTP after an urgent byte", {"http", "127.0.0.1", "NAME", "--urgent"}, "ok"},
        {"HTTP after an urgent byte, IPv6", {"http", "::1", "NAME", "--urgent"}, "ok"},
        {"HTTP after an empty line", {"http", "127.0.0.1", "NAME", "--prefix", "\\r\\n"}, "ok"},
        {"HTTP with a lower-case method", {"http", "127.0.0.1", "NAME", "--method", "get"}, "ok"},
        {"HTTP with bare LF line ends", {"http", "127.0.0.1", "NAME", "--line-end", "\\n"}, "ok"},
        // A server skips an empty handshake record.
        {"TLS after an empty record", {"tls", "127.0.0.1", "NAME", "--prefix", "1603010000"}, "serverhello"},
        {"TLS after three empty records", {"tls", "::1", "NAME", "--prefix", "160301000016030100001603010000"},
         "serverhello"},
        // HTTP/2 with prior knowledge names its server in its first header block.
        {"HTTP/2 with prior knowledge", {"http", "127.0.0.1", "NAME", "--h2c"}, "ok"},
        // A proxy tunnels to the target of CONNECT, whatever the Host.
        {"CONNECT", {"http", "127.0.0.1", "allowed.test", "--connect", "NAME:443"}, "ok"},
        // A server answers every request of a connection.
        {"HTTP, a second request right behind the first", {"http", "127.0.0.1", "allowed.test", "--then", "NAME"}, "ok"},
    };
    for (const auto& c : cases) {
        for (const std::string name : {"blocked.test", "allowed.test"}) {
            std::vector<std::string> args = c.probe;
            for (auto& arg : args)
                if (const auto at = arg.find("NAME"); at != std::string::npos) arg.replace(at, 4, name);
            const std::string answer = probe(args);
            if (name == "blocked.test") {
                EXPECT_NE(answer, c.allowedAnswer) << c.what << ": the blocked site answered";
            } else if (std::ranges::find(c.probe, std::string("--urgent")) == c.probe.end()) {
                EXPECT_EQ(answer, c.allowedAnswer) << c.what << ": an allowed site is read as its server reads it";
            }
        }
    }
    // An opening on port 80 that is no request it can read is refused; so
    // is one on port 443 that is no TLS handshake, and a head its stream's
    // end cut short (a server reads what it has as the whole head).
    EXPECT_NE(probe({"http", "127.0.0.1", "allowed.test", "--method", "GET\\t/x"}), "ok");
    EXPECT_EQ(probe({"tls", "127.0.0.2", "allowed.test", "--prefix", "15030100020100"}), "reset")
        << "an alert record before the hello";
    EXPECT_EQ(probe({"tls", "127.0.0.2", "allowed.test", "--from", "40"}), "reset")
        << "bytes from inside a hello, as an MPTCP subflow joining mid-hello carries them";
    // Both by the filter (the server resets the second as well, on its own).
    const std::string notTls = "whose opening is not a TLS handshake it can read";
    std::size_t refusedOpenings = 0;
    for (auto at = filter->errorOutput().find(notTls); at != std::string::npos;
         at = filter->errorOutput().find(notTls, at + 1))
        ++refusedOpenings;
    EXPECT_EQ(refusedOpenings, 2u) << filter->errorOutput();
    for (const std::string name : {"blocked.test", "allowed.test"})
        EXPECT_EQ(probe({"http", "127.0.0.1", name, "--no-blank-line"}), "reset") << name;
    EXPECT_NE(filter->errorOutput().find("Dropped flow: refused a flow sending urgent data before it was decided"),
              std::string::npos)
        << filter->errorOutput();
}

TEST_F(SiftwallNfqueueTest, ANewConnectionOnTheEndsOfAnEarlierOneIsDecidedAfresh) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    startServers();
    auto filter = startSiftwall("filter");
    // Datagram entries end within a second here: a second QUIC connection
    // from the same port comes in a new entry.
    ASSERT_TRUE(ns->run({"sysctl", "-w", "net.netfilter.nf_conntrack_udp_timeout=1",
                         "net.netfilter.nf_conntrack_udp_timeout_stream=1"})
                    .succeeded());
    struct Case {
        const char* what;
        std::string kind, address, answer;
    };
    const std::vector<Case> cases{
        {"TLS", "tls", "127.0.0.1", "serverhello"}, {"TLS over IPv6", "tls", "::1", "serverhello"},
        {"HTTP", "http", "127.0.0.1", "ok"},        {"HTTP over IPv6", "http", "::1", "ok"},
        {"QUIC", "quic", "127.0.0.1", "echoed"},
    };
    int port = 41000;
    for (const auto& c : cases) {
        const std::string from = std::to_string(++port);
        auto send = [&](const std::string& name) {
            if (c.kind == "quic") std::this_thread::sleep_for(2500ms);  // the earlier entry is gone
            return probe({c.kind, c.address, name, "--source-port", from});
        };
        EXPECT_EQ(send("allowed.test"), c.answer) << c.what;
        EXPECT_NE(send("blocked.test"), c.answer) << c.what << ": the allowed connection's verdict does not carry over";
        // The refusal reset the app's side only: its server still holds the
        // connection, and answers the next SYN on the same ends with a stray
        // acknowledgement, which the app's socket answers with a reset before
        // it tries again.
        EXPECT_NE(send("blocked.test"), c.answer) << c.what << ": a try on the ends of a refused one is read too";
        EXPECT_EQ(send("allowed.test"), c.answer) << c.what << ": nor does the refused one's";
    }
}

TEST_F(SiftwallNfqueueTest, AFlowLetGoBeforeItsNameWasReadIsRefused) {
    // The first byte of a hello naming a blocked site; then thousands of
    // connections to a closed port, each watched for its name, push the
    // filter past what it keeps; only then the rest of the hello.
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    startServers();
    auto filter = startSiftwall("filter");
    const auto resume = work.path() / "resume";
    BackgroundProgram halfSent(*ns,
                               {kPython, kProbe, "tls", "127.0.0.1", "blocked.test", "--split", "1", "--resume-on",
                                resume.string(), "--wait", "5"},
                               work.path() / "half.err");
    ASSERT_TRUE(testing::waitUntil([&] { return halfSent.errorOutput().find("first piece") != std::string::npos; }, 10s))
        << halfSent.errorOutput();
    EXPECT_EQ(probe({"connect-flood", "127.0.0.4", "4500"}, 60s), "refused 4500");
    post(FilterConfigStore::kChangedNotification);  // a heartbeat at once
    EXPECT_TRUE(testing::waitUntil(
        [&] { return filter->errorOutput().find("flows still waiting for their server name") != std::string::npos; },
        10s))
        << filter->errorOutput();
    std::ofstream(resume) << "";
    ASSERT_TRUE(halfSent.waitForExit(15s));
    EXPECT_EQ(halfSent.errorOutput().find("serverhello"), std::string::npos) << halfSent.errorOutput();
}

TEST_F(SiftwallNfqueueTest, OneUsersHalfSentHellosDoNotStarveAnothersConnections) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    startServers();
    auto filter = startSiftwall("filter");
    BackgroundProgram child(*ns, {kPython, kProbe, "hold-hellos", "127.0.0.2", "1100", "--user", "65534"},
                            work.path() / "child.err");
    ASSERT_TRUE(testing::waitUntil([&] { return child.errorOutput().find("holding") != std::string::npos; }, 60s))
        << child.errorOutput();
    // Root's two-segment hello, as a browser sends it.
    EXPECT_EQ(probe({"tls", "127.0.0.2", "allowed.test", "--alpn-bytes", "2000"}), "serverhello")
        << filter->errorOutput().substr(0, 2000);
    EXPECT_NE(probe({"tls", "127.0.0.2", "blocked.test", "--alpn-bytes", "2000"}), "serverhello");
}

TEST_F(SiftwallNfqueueTest, AFloodOfHeldDatagramsNeitherOpensTheWindowNorStallsOthers) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    startServers();
    auto filter = startSiftwall("filter");
    // One child process sends a blocked hello one byte per segment, up to
    // two bytes short of the packets the queue shows; another then floods
    // the queue with datagrams the filter holds (half a QUIC Initial, then
    // one-byte datagrams, on 24 sockets), and the hello goes on: its last
    // shown packet meets the flood, and what follows must not pass unread.
    const auto resume = work.path() / "resume";
    // The child looks for the file that lets it go on.
    std::filesystem::permissions(work.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    BackgroundProgram hello(*ns,
                            {kPython, kProbe, "tls", "127.0.0.1", "blocked.test", "--split", "12", "--bytewise",
                             "--resume-on", resume.string(), "--wait", "8", "--user", "65534"},
                            work.path() / "hello.err");
    ASSERT_TRUE(testing::waitUntil([&] { return hello.errorOutput().find("first piece") != std::string::npos; }, 10s))
        << hello.errorOutput();
    // A filter that reads the queue slower than an unpaced flood fills it
    // (an instrumented build, or a machine busy with other tests) leaves the
    // kernel dropping every new flow, the other user's SYN included, until
    // its retransmission gets through: the rounds are paced (each still far
    // past what a flow and a user may hold), the more so in a slower build,
    // and the flood outlasts the (as much longer) wait for the other user's
    // hello, so that a hello held up until the flood ends still fails.
    const auto slowdown = testing::kSanitizerSlowdown;
    BackgroundProgram flood(*ns,
                            {kPython, kProbe, "udp-flood", "127.0.0.3", "24", "400", "--user", "65534", "--seconds",
                             std::to_string(4 * slowdown), "--round-pause",
                             std::to_string(0.05 + 0.1 * (slowdown - 1))},
                            work.path() / "flood.err");
    ASSERT_TRUE(testing::waitUntil([&] { return flood.errorOutput().find("flooded") != std::string::npos; }, 30s))
        << flood.errorOutput();
    std::ofstream(resume) << "";

    // Meanwhile (the flood goes on in new rounds) root's connect and
    // another user's one-packet hello are not held up (a dropped SYN alone
    // costs a second).
    std::chrono::milliseconds took{};
    EXPECT_TRUE(helperConnects(&took));
    EXPECT_LT(took, 1s) << "root's connect during the flood";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe({"tls", "127.0.0.2", "allowed.test", "--user", "65533", "--wait", std::to_string(3 * slowdown)},
                    15s * slowdown),
              "serverhello");
    const auto helloTook =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_LT(helloTook, 3s * slowdown) << "another user's hello during the flood";
    std::cout << "[ flood ] root's connect " << took.count() << " ms; another user's hello (a Python client, its "
              << "start included) " << helloTook.count() << " ms" << std::endl;

    ASSERT_TRUE(hello.waitForExit(20s)) << hello.errorOutput();
    EXPECT_EQ(hello.errorOutput().find("serverhello"), std::string::npos) << hello.errorOutput();
    EXPECT_NE(filter->errorOutput().find("datagrams undecided"), std::string::npos) << filter->errorOutput();

    // Whatever else loses the last packet the queue was to show (here a rule
    // ahead of the filter's drops it, as a full queue would), the packets
    // after it find their connection still under inspection in the kernel.
    ASSERT_TRUE(ns->run({"iptables", "-w", "-I", "OUTPUT", "1", "-p", "tcp", "-d", "127.0.0.1", "--dport", "443", "-m",
                         "connbytes", "--connbytes", "16:16", "--connbytes-dir", "original", "--connbytes-mode",
                         "packets", "-j", "DROP"})
                    .succeeded());
    EXPECT_EQ(probe({"tls", "127.0.0.1", "blocked.test", "--split", "12", "--bytewise", "--wait", "8"}, 20s), "reset");
}

// A child holds 100,000 descriptors in a few processes and keeps making
// connections (a couple of hundred a second, no flood) whose sockets it
// sends away at once inside SCM_RIGHTS messages, so that no process holds
// them when the filter looks for their owner.
// Another user's connection still completes at once, and the filter's
// memory stays small.
TEST_F(SiftwallNfqueueTest, OneUsersHeapOfDescriptorsDoesNotHoldUpAnothersConnections) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    startServers();
    auto filter = startSiftwall("filter");
    BackgroundProgram child(*ns,
                            {kPython, "-c",
                             "import array, os, resource, socket, sys, time\n"
                             "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
                             "each = min(20000, hard - 64)\n"
                             "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
                             "r, w = os.pipe()\n"
                             "holders = -(-100000 // each)\n"
                             "os.write(2, b'holders %d\\n' % holders)\n"
                             "for _ in range(holders):\n"
                             "    if os.fork() == 0:\n"
                             "        os.close(w)\n"
                             "        os.setgid(65534); os.setuid(65534)\n"
                             "        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                             "        held = [os.dup(s.fileno()) for _ in range(each)]\n"
                             "        os.write(2, b'held\\n')\n"
                             "        os.read(r, 1)\n"
                             "        os._exit(0)\n"
                             "os.close(r)\n"
                             "os.setgid(65534); os.setuid(65534)\n"
                             "pairs = [socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(40)]\n"
                             "for a, b in pairs: a.setblocking(False)\n"
                             "made = 0\n"
                             "while True:\n"
                             "    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
                             "    c.setblocking(False)\n"
                             "    c.connect_ex(('127.0.0.1', 9))\n"
                             "    try:\n"
                             "        pairs[made % 40][0].sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,\n"
                             "                                               array.array('i', [c.fileno()]))])\n"
                             "    except OSError:\n"
                             "        pass\n"
                             "    c.close()\n"
                             "    made += 1\n"
                             "    time.sleep(0.005)\n"
                             "    if made == 200: os.write(2, b'connecting\\n')\n"},
                            work.path() / "child.err");
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            const auto text = child.errorOutput();
            const auto named = text.find("holders ");
            if (named == std::string::npos) return false;
            std::size_t held = 0;
            for (auto at = text.find("held"); at != std::string::npos; at = text.find("held", at + 1)) ++held;
            return held == std::strtoul(text.c_str() + named + 8, nullptr, 10) &&
                   text.find("connecting") != std::string::npos;
        },
        60s))
        << child.errorOutput();
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 5; ++i) {
        std::chrono::milliseconds took{};
        std::string said;
        EXPECT_TRUE(helperConnects(&took, &said)) << said << filter->errorOutput().substr(0, 2000);
        // Wide: the machine may be small and busy; reading every descriptor
        // for each of the child's sockets takes seconds.
        EXPECT_LT(took, 1500ms) << "connection " << i;
    }
    const std::string status = testing::fileContents("/proc/" + std::to_string(filter->pid()) + "/status");
    const auto at = status.find("VmRSS:");
    ASSERT_NE(at, std::string::npos) << status;
    const long rssKb = std::strtol(status.c_str() + at + 6, nullptr, 10);
    // A sanitizer's shadow memory and quarantine of freed blocks count in
    // the resident set (150 MiB under AddressSanitizer after this test's
    // descriptor reads): the bound is the filter's own, asserted in a plain
    // build.
    if (testing::kResidentBoundsApply) EXPECT_LT(rssKb, 64 * 1024) << "the filter's resident memory";
}

// Connect times, in milliseconds, of `count` connections made one after the
// other to the servers' TCP listener by one Python process running as `user`
// (its start not counted).
std::vector<double> connectTimes(testing::NetNamespace& ns, uid_t user, int count) {
    const auto result = ns.run({kPython, "-c",
                                "import os, socket, sys, time\n"
                                "os.setgid(int(sys.argv[1])); os.setuid(int(sys.argv[1]))\n"
                                "for _ in range(int(sys.argv[2])):\n"
                                "    s = socket.socket()\n"
                                "    s.settimeout(15)\n"
                                "    start = time.perf_counter()\n"
                                "    s.connect(('127.0.0.1', 9000))\n"
                                "    print('%.3f' % ((time.perf_counter() - start) * 1000), flush=True)\n"
                                "    s.close()\n"
                                "    time.sleep(0.02)\n",
                                std::to_string(user), std::to_string(count)},
                               60s);
    std::vector<double> times;
    std::istringstream lines(result.standardOutput);
    for (double ms; lines >> ms;) times.push_back(ms);
    EXPECT_EQ(times.size(), static_cast<std::size_t>(count)) << result.standardError;
    std::sort(times.begin(), times.end());
    return times;
}

double medianOf(const std::vector<double>& sorted) { return sorted.empty() ? 0 : sorted[sorted.size() / 2]; }

// The processor time (user and system) a process has used so far.
std::chrono::milliseconds processorTime(pid_t pid) {
    std::istringstream stat(testing::fileContents("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // Past the command's name, which may hold spaces: fields 14 and 15.
    std::string all = stat.str();
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stol(field);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// One user keeps hundreds of connections a second in flight, each socket
// sent away inside an SCM_RIGHTS message the moment it is made (no process
// holds it when the filter looks for its holder), while processes of that
// user hold large heaps of descriptors. Root's and another user's
// connections take about as long as without it, and the filter's processor
// time and memory stay bounded.
// The attacker is user 1013, whom no other test runs as (a queue of its
// own): its programs are the ones the filter lists for its unfound sockets,
// not every test's that runs as nobody meanwhile.
TEST_F(SiftwallNfqueueTest, OneUsersSocketSearchesDelayNoOtherUsersConnections) {
    writePolicy({{"blockedDomains", {"blocked.test"}}, {"blockedAppTeamIds", {kBlockedTeam}}});
    startServers();
    auto filter = startSiftwall("filter");
    const auto rootBefore = connectTimes(*ns, 0, 21);
    const auto otherBefore = connectTimes(*ns, 65533, 21);

    BackgroundProgram child(*ns,
                            {kPython, "-c",
                             "import array, os, resource, socket, sys, time\n"
                             "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
                             "each = min(19000, hard - 64)\n"
                             "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
                             "r, w = os.pipe()\n"
                             "for _ in range(8):\n"
                             "    if os.fork() == 0:\n"
                             "        os.close(w)\n"
                             "        os.setgid(1013); os.setuid(1013)\n"
                             "        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                             "        held = [os.dup(s.fileno()) for _ in range(each)]\n"
                             "        os.write(2, b'held\\n')\n"
                             "        os.read(r, 1)\n"
                             "        os._exit(0)\n"
                             "os.close(r)\n"
                             "os.setgid(1013); os.setuid(1013)\n"
                             "pairs = [socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM) for _ in range(64)]\n"
                             "for a, b in pairs: a.setblocking(False)\n"
                             "made = 0\n"
                             "start = time.monotonic()\n"
                             "while True:\n"
                             "    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
                             "    c.setblocking(False)\n"
                             "    c.connect_ex(('127.0.0.1', 9))\n"
                             "    try:\n"
                             "        pairs[made % 64][0].sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,\n"
                             "                                               array.array('i', [c.fileno()]))])\n"
                             "    except OSError:\n"
                             "        pass\n"
                             "    c.close()\n"
                             "    made += 1\n"
                             "    ahead = made / 400 - (time.monotonic() - start)\n"
                             "    if ahead > 0: time.sleep(ahead)\n"
                             "    if made == 400: os.write(2, b'connecting\\n')\n"},
                            work.path() / "child.err");
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            const auto text = child.errorOutput();
            std::size_t held = 0;
            for (auto at = text.find("held"); at != std::string::npos; at = text.find("held", at + 1)) ++held;
            return held == 8 && text.find("connecting") != std::string::npos;
        },
        60s))
        << child.errorOutput();
    const auto cpuBefore = processorTime(filter->pid());
    const auto started = std::chrono::steady_clock::now();
    const auto rootDuring = connectTimes(*ns, 0, 21);
    const auto otherDuring = connectTimes(*ns, 65533, 21);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto cpu = processorTime(filter->pid()) - cpuBefore;

    const double slowdown = testing::kSanitizerSlowdown;
    struct Measured {
        const char* who;
        const std::vector<double>& before;
        const std::vector<double>& during;
    };
    for (const auto& [who, before, during] :
         {Measured{"root", rootBefore, rootDuring}, Measured{"another user", otherBefore, otherDuring}}) {
        ASSERT_FALSE(before.empty() || during.empty()) << who;
        std::cout << "[ attack ] " << who << "'s connect: median " << medianOf(before) << " ms before, "
                  << medianOf(during) << " ms during (worst " << before.back() << " ms before, " << during.back()
                  << " ms during)" << std::endl;
        // Bounds against the attack, wide for a busy machine: twice the time
        // without it (and a millisecond of scheduling), never 100 ms.
        EXPECT_LE(medianOf(during), 2 * medianOf(before) + 1.0 * slowdown) << who;
        EXPECT_LT(during.back(), 100.0 * slowdown) << who << [&] {
            std::string lines, all = filter->errorOutput();
            std::istringstream in(all);
            for (std::string line; std::getline(in, line);)
                if (line.find("port 9000") != std::string::npos || line.find("overran") != std::string::npos)
                    lines += line + "\n";
            return lines;
        }();
    }
    const double share = std::chrono::duration<double>(cpu) / std::chrono::duration<double>(elapsed);
    std::cout << "[ attack ] the filter's processor time: " << share * 100 << "% of the time" << std::endl;
    EXPECT_LT(share, 0.6) << "the search for the attacker's sockets takes a bounded share";
    const std::string status = testing::fileContents("/proc/" + std::to_string(filter->pid()) + "/status");
    const auto at = status.find("VmRSS:");
    ASSERT_NE(at, std::string::npos) << status;
    if (testing::kResidentBoundsApply)
        EXPECT_LT(std::strtol(status.c_str() + at + 6, nullptr, 10), 64 * 1024) << "the filter's resident memory";
}

// A child runs fresh programs one after another, each a sparse 512 MB copy
// of Python that nobody has read before, each connecting once: learning
// each one's identity means reading all of it. Root's connections take
// about as long as without it.
TEST_F(SiftwallNfqueueTest, AChildsFreshLargeProgramsDelayNoOneElsesConnections) {
    writePolicy({{"blockedDomains", {"blocked.test"}}, {"blockedAppTeamIds", {kBlockedTeam}}});
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    auto filter = startSiftwall("filter");
    const auto rootBefore = connectTimes(*ns, 0, 21);
    const auto programs = work.path() / "programs";
    std::filesystem::create_directories(programs);
    std::filesystem::permissions(work.path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(programs, std::filesystem::perms::all);
    BackgroundProgram child(*ns,
                            {kPython, "-c",
                             "import os, shutil, subprocess, sys\n"
                             "os.setgid(65534); os.setuid(65534)\n"
                             "made = 0\n"
                             "while True:\n"
                             "    path = os.path.join(sys.argv[1], 'python-%d' % made)\n"
                             "    shutil.copyfile(sys.argv[2], path)\n"
                             "    os.truncate(path, 512 << 20)\n"
                             "    os.chmod(path, 0o755)\n"
                             "    subprocess.run([path, '-c', 'import socket\\n'\n"
                             "                    'socket.create_connection((\"127.0.0.1\", 9000), timeout=20).close()'],\n"
                             "                   stderr=subprocess.DEVNULL)\n"
                             "    os.unlink(path)\n"
                             "    made += 1\n"
                             "    if made == 2: os.write(2, b'running\\n')\n",
                             programs.string(), kPython},
                            work.path() / "child.err");
    ASSERT_TRUE(testing::waitUntil([&] { return child.errorOutput().find("running") != std::string::npos; }, 120s))
        << child.errorOutput();
    const auto rootDuring = connectTimes(*ns, 0, 21);
    ASSERT_FALSE(rootBefore.empty() || rootDuring.empty());
    std::cout << "[ programs ] root's connect: median " << medianOf(rootBefore) << " ms before, "
              << medianOf(rootDuring) << " ms during (worst " << rootBefore.back() << " ms before, "
              << rootDuring.back() << " ms during)" << std::endl;
    const double slowdown = testing::kSanitizerSlowdown;
    EXPECT_LE(medianOf(rootDuring), 2 * medianOf(rootBefore) + 1.0 * slowdown);
    EXPECT_LT(rootDuring.back(), 100.0 * slowdown);
}

// A child floods UDP with 60 KB datagrams, each on a socket of its own (a
// new flow each), from two processes. Root's and another user's
// connections take about as long as without it. What the filter lets by
// leaves as it would on a network (a rule past the filter's drops it), not
// cut up and put together again on this namespace's loopback.
// The flood stops by itself within a minute, and each of its two processes
// as soon as the other is gone.
// The other user is 1015, whom no other test runs as (a queue of its own):
// the users beyond 1015 share a queue with every test's.
TEST_F(SiftwallNfqueueTest, AChildsFloodOfNewDatagramFlowsDelaysOnlyThatChild) {
    writePolicy({{"blockedDomains", {"blocked.test"}}, {"blockedAppTeamIds", {kBlockedTeam}}});
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    ASSERT_TRUE(ns->run({"iptables", "-w", "-t", "mangle", "-A", "POSTROUTING", "-d", "127.0.0.3", "-p", "udp",
                         "--dport", "4000:4999", "-j", "DROP"})
                    .succeeded());
    auto filter = startSiftwall("filter");
    const auto rootBefore = connectTimes(*ns, 0, 21);
    const auto otherBefore = connectTimes(*ns, 1015, 21);
    BackgroundProgram flood(*ns,
                            {kPython, "-c",
                             "import os, socket, time\n"
                             "first = os.getpid()\n"
                             "other = os.fork()\n"
                             "os.setgid(65534); os.setuid(65534)\n"
                             "payload = b'x' * 60000\n"
                             "sent = 0\n"
                             "end = time.monotonic() + 60\n"
                             "while sent % 1000 or (time.monotonic() < end and\n"
                             "                      (os.getppid() == first if other == 0 else os.waitpid(other, os.WNOHANG) == (0, 0))):\n"
                             "    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "    u.setblocking(False)\n"
                             "    try:\n"
                             "        u.sendto(payload, ('127.0.0.3', 4000 + sent % 1000))\n"
                             "    except OSError:\n"
                             "        pass\n"
                             "    u.close()\n"
                             "    sent += 1\n"
                             "    if sent == 2000: os.write(2, b'flooding\\n')\n"},
                            work.path() / "flood.err");
    ASSERT_TRUE(testing::waitUntil([&] { return flood.errorOutput().find("flooding") != std::string::npos; }, 60s))
        << flood.errorOutput();
    const auto rootDuring = connectTimes(*ns, 0, 21);
    const auto otherDuring = connectTimes(*ns, 1015, 21);
    const double slowdown = testing::kSanitizerSlowdown;
    struct Measured {
        const char* who;
        const std::vector<double>& before;
        const std::vector<double>& during;
    };
    for (const auto& [who, before, during] :
         {Measured{"root", rootBefore, rootDuring}, Measured{"another user", otherBefore, otherDuring}}) {
        ASSERT_FALSE(before.empty() || during.empty()) << who;
        std::cout << "[ flood ] " << who << "'s connect: median " << medianOf(before) << " ms before, "
                  << medianOf(during) << " ms during (worst " << before.back() << " ms before, " << during.back()
                  << " ms during)" << std::endl;
        // Wide enough for a machine a whole suite loads, where the flood's
        // share of the processors alone took root's median from 1.1 to
        // 4.6 ms; a flood that held up the others' queues would cost them
        // its whole backlog, hundreds of milliseconds.
        EXPECT_LE(medianOf(during), 3 * medianOf(before) + 5.0 * slowdown) << who;
    }
}

// Between two filters (the first killed outright, nothing reading the
// queue), loopback and root's own connections go on; a user's new
// connection elsewhere waits until the next filter decides it. A link to
// nowhere (a veth pair) stands for the network, and a rule past the
// filter's (in the table the kernel goes through after it) counts the
// opening segments of each user that get that far.
// Its user is 1014, whom no other test runs as: an unfound socket is
// judged by every program its user runs on the machine.
TEST_F(SiftwallNfqueueTest, WithNoFilterOnlyUsersNewConnectionsWait) {
    writePolicy({{"blockedDomains", {"blocked.test"}}, {"blockedAppTeamIds", {kBlockedTeam}}});
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    std::vector<std::vector<std::string>> commands{{"ip", "link", "add", "net0", "type", "veth", "peer", "name", "net1"},
                                                   {"ip", "addr", "add", "10.77.0.1/24", "dev", "net0"},
                                                   {"ip", "link", "set", "net0", "up"},
                                                   {"ip", "link", "set", "net1", "up"}};
    for (const char* user : {"0", "1014"})
        commands.push_back({"iptables", "-w", "-t", "mangle", "-A", "POSTROUTING", "-d", "10.77.0.2", "-p", "tcp",
                            "--syn", "-m", "owner", "--uid-owner", user});
    for (const auto& command : commands) ASSERT_TRUE(ns->run(command).succeeded()) << command[0] << " " << command[1];
    const auto sent = [&](int user) {
        const std::string rules = ns->run({"iptables", "-w", "-t", "mangle", "-L", "POSTROUTING", "-v", "-n", "-x"}).standardOutput;
        std::istringstream lines(rules);
        for (std::string line; std::getline(lines, line);)
            if (line.ends_with("owner UID match " + std::to_string(user))) return std::stol(line);
        ADD_FAILURE() << rules;
        return -1L;
    };
    // One connection's opening, as `user`: whether it got past the filter
    // within `patience`. A connection the filter lets through is given
    // long (beside a whole suite its first flow may take seconds to be
    // judged), and counted as soon as its opening gets by; one that is to
    // wait, the same short while as ever.
    const auto passes = [&](int user, std::chrono::milliseconds patience) {
        const long before = sent(user);
        BackgroundProgram attempt(*ns,
                                  {kPython, "-c",
                                   "import os, socket, sys\n"
                                   "os.setgid(int(sys.argv[1])); os.setuid(int(sys.argv[1]))\n"
                                   "s = socket.socket()\n"
                                   "s.settimeout(float(sys.argv[2]))\n"
                                   "try:\n"
                                   "    s.connect(('10.77.0.2', 9000))\n"
                                   "except OSError:\n"
                                   "    pass\n",
                                   std::to_string(user), std::to_string(patience.count() / 1000.0)},
                                  work.path() / "attempt.err");
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (sent(user) == before) {
            if (std::chrono::steady_clock::now() > deadline || attempt.waitForExit(100ms)) return sent(user) > before;
        }
        return true;
    };
    constexpr std::chrono::milliseconds kLetThrough = 20s, kWaiting = 1500ms;
    auto filter = startSiftwall("first");
    EXPECT_TRUE(passes(1014, kLetThrough)) << "judged and let through";
    EXPECT_TRUE(passes(0, kLetThrough));
    filter->kill(SIGKILL);
    ASSERT_TRUE(filter->waitForExit(10s));
    EXPECT_NE(ns->rules().find(kSiftwallChain), std::string::npos) << "the rules stay for the next filter";

    EXPECT_TRUE(passes(0, kLetThrough)) << "root's own connection goes on";
    EXPECT_FALSE(passes(1014, kWaiting)) << "a user's waits";
    EXPECT_EQ(probe({"http", "127.0.0.1", "allowed.test", "--user", "1014"}), "ok") << "loopback goes on";
    EXPECT_EQ(probe({"udp", "127.0.0.1", "53", "00", "--user", "1014"}), "echoed") << "a local resolver's too";
    EXPECT_TRUE(helperConnects()) << "root's loopback connection";

    filter = startSiftwall("second");
    EXPECT_TRUE(passes(1014, kLetThrough)) << "decided again";
    EXPECT_FALSE(helperConnects()) << "root's traffic is judged again while a filter runs";
}

// UDP-Lite (and any protocol but TCP and UDP) never reaches the queue: a
// user's is refused while a rule blocks a site or an app; root's goes on.
// A user's packets of another protocol than TCP and UDP are judged by
// their program: an echo request (ping's ICMP datagram socket) is its
// socket's holder's, refused for a blocked app and allowed for any other,
// whatever else is blocked; one whose program cannot be told (UDP-Lite
// here) is refused while an app is blocked. Root's go on unseen.
TEST_F(SiftwallNfqueueTest, AUsersOtherProtocolsAreJudgedByTheirProgram) {
    if (!std::filesystem::exists("/usr/bin/ping")) GTEST_SKIP() << "ping (iputils-ping) is not installed";
    writePolicy(json::object());
    const auto app = blockedPython();
    startServers();
    // Users may open ICMP datagram sockets in the test's namespace, as on
    // Debian.
    ASSERT_TRUE(ns->run({"sysctl", "-w", "net.ipv4.ping_group_range=0 2147483647"}).succeeded());
    BackgroundProgram echo(*ns,
                           {kPython, "-c",
                            "import socket, sys\n"
                            "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, 136)\n"
                            "u.bind(('127.0.0.1', 5000))\n"
                            "sys.stderr.write('echoing\\n'); sys.stderr.flush()\n"
                            "while True:\n"
                            "    data, peer = u.recvfrom(65536)\n"
                            "    u.sendto(data, peer)\n"},
                           work.path() / "echo.err");
    ASSERT_TRUE(testing::waitUntil([&] { return echo.errorOutput().find("echoing") != std::string::npos; }, 10s))
        << echo.errorOutput();
    constexpr int kUser = 65512;
    const auto udpLite = [&](int user) {
        const auto result = ns->run({kPython, "-c",
                                     "import os, socket, sys\n"
                                     "os.setgid(int(sys.argv[1])); os.setuid(int(sys.argv[1]))\n"
                                     "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, 136)\n"
                                     "u.settimeout(2)\n"
                                     "u.connect(('127.0.0.1', 5000))\n"
                                     "try:\n"
                                     "    u.send(b'hello')\n"
                                     "    print('echoed' if u.recv(100) == b'hello' else 'other')\n"
                                     "except ConnectionRefusedError:\n"
                                     "    print('refused')\n"
                                     "except socket.timeout:\n"
                                     "    print('timeout')\n",
                                     std::to_string(user)});
        return trimmed(result.standardOutput) + trimmed(result.standardError);
    };
    // Debian's ping as the user, to an address of the namespace's own.
    const auto ping = [&](int user, const std::string& address) {
        const auto result = ns->run({kPython, "-c",
                                     "import os, sys\n"
                                     "os.setgid(int(sys.argv[1])); os.setuid(int(sys.argv[1]))\n"
                                     "os.execv('/usr/bin/ping', ['ping', '-n', '-c', '1', '-W', '3', sys.argv[2]])\n",
                                     std::to_string(user), address},
                                    15s);
        return result.succeeded() ? std::string("replied") : "no reply: " + result.standardOutput + result.standardError;
    };
    // The blocked program's own echo request, from an ICMP datagram socket.
    const auto blockedPing = [&] {
        const auto result = ns->run(
            {kPython, "-c",
             "import os, sys\n"
             "os.setgid(int(sys.argv[2])); os.setuid(int(sys.argv[2]))\n"
             "os.execv(sys.argv[1], [sys.argv[1], '-c',\n"
             "    'import socket\\n'\n"
             "    's = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)\\n'\n"
             "    's.settimeout(2)\\n'\n"
             "    's.sendto(b\"\\\\x08\\\\x00\\\\x00\\\\x00\\\\x00\\\\x00\\\\x00\\\\x01abcdefgh\", (\"127.0.0.1\", 0))\\n'\n"
             "    'try: s.recv(100); print(\"replied\")\\n'\n"
             "    'except (ConnectionRefusedError, OSError) as e: print(\"refused\" if not isinstance(e, socket.timeout) else \"timeout\")\\n'])\n",
             app.string(), std::to_string(kUser)},
            15s);
        return trimmed(result.standardOutput) + trimmed(result.standardError);
    };
    auto filter = startSiftwall("filter");
    EXPECT_EQ(udpLite(kUser), "echoed") << "nothing is blocked";
    EXPECT_EQ(ping(kUser, "127.0.0.1"), "replied") << "nothing is blocked";
    // A site blocked: no name is read from either, and neither is any app's.
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    post("local.mirelane.policy.changed");
    EXPECT_TRUE(testing::waitUntil([&] { return filter->errorOutput().find("1 domains") != std::string::npos; }, 10s));
    EXPECT_EQ(udpLite(kUser), "echoed") << "a site blocked";
    EXPECT_EQ(ping(kUser, "127.0.0.1"), "replied") << "a site blocked";
    // An app blocked, left running by the same user.
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    post("local.mirelane.policy.changed");
    EXPECT_TRUE(testing::waitUntil([&] { return filter->errorOutput().find("1 apps") != std::string::npos; }, 10s));
    BackgroundProgram idle(*ns,
                           {kPython, "-c",
                            "import os, sys\n"
                            "os.setgid(int(sys.argv[2])); os.setuid(int(sys.argv[2]))\n"
                            "os.execv(sys.argv[1], [sys.argv[1], '-c', 'import time; time.sleep(60)'])\n",
                            app.string(), std::to_string(kUser)},
                           work.path() / "idle.err");
    for (const char* address : {"127.0.0.1", "::1"})
        EXPECT_EQ(ping(kUser, address), "replied") << "ping is no blocked app: " << address << "\n"
                                                   << filter->errorOutput().substr(0, 4000);
    EXPECT_NE(blockedPing(), "replied") << "the blocked app's own echo request";
    EXPECT_NE(udpLite(kUser), "echoed") << "UDP-Lite's program cannot be told while an app is blocked";
    EXPECT_EQ(udpLite(0), "echoed") << "root's";
    EXPECT_EQ(ping(0, "127.0.0.1"), "replied") << "root's";
    idle.kill(SIGKILL);
}

// A blocked app whose socket is hard to find (18,000 descriptors open, each
// socket put among them where none was before) is refused every time, however long the search
// takes; another program of the same user still connects meanwhile.
// A blocked app often stays running (a time limit that runs out quits
// nothing). Beside it, a burst of the same user's allowed program's
// connections, 50 at a time, while the app holds 3,000 descriptors: each is
// that program's, as the kernel saw it connect, and none is refused (nor
// reported as an app's traffic); the app's own connection still is.
TEST_F(SiftwallNfqueueTest, ABlockedAppLeftRunningRefusesNoneOfItsUsersAllowedConnections) {
    if (cgroup.path().empty()) GTEST_SKIP() << "no cgroup v2 of the test's own: connects are not recorded";
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    startServers();
    auto filter = startSiftwall("filter");
    const auto go = work.path() / "go";
    BackgroundProgram blocked(
        *ns,
        {kPython, "-c",
         "import os, sys\n"
         "os.setgid(65511); os.setuid(65511)\n"
         "os.execv(sys.argv[1], [sys.argv[1], '-c',\n"
         "    'import os, socket, sys, time\\n'\n"
         "    'held = [socket.socket() for _ in range(1500)] + [open(\"/dev/null\") for _ in range(1500)]\\n'\n"
         "    'os.write(2, b\"holding\\\\n\")\\n'\n"
         "    'while not os.path.exists(sys.argv[1]): time.sleep(0.1)\\n'\n"
         "    'c = socket.socket(); c.settimeout(5)\\n'\n"
         "    'os.write(2, b\"app \" + (b\"refused\" if c.connect_ex((\"127.0.0.1\", 9000)) else b\"connected\") + b\"\\\\n\")\\n',\n"
         "    sys.argv[2]])\n",
         app.string(), go.string()},
        work.path() / "blocked.err");
    ASSERT_TRUE(testing::waitUntil([&] { return blocked.errorOutput().find("holding") != std::string::npos; }, 30s))
        << blocked.errorOutput();
    // Half the threads wait for their connects in a poll (as a browser
    // does), half inside the connect itself (as a build's or a game's
    // threads do, with a send timeout as the connect's).
    const auto burst = ns->run(
        {kPython, "-c",
         "import os, socket, struct, threading\n"
         "os.setgid(65511); os.setuid(65511)\n"
         "results = []\n"
         "def worker(blocking):\n"
         "    for _ in range(4):\n"
         "        c = socket.socket()\n"
         "        if blocking: c.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack('ll', 10, 0))\n"
         "        else: c.settimeout(10)\n"
         "        results.append(c.connect_ex(('127.0.0.1', 9000)))\n"
         "        c.close()\n"
         "threads = [threading.Thread(target=worker, args=(i % 2 == 0,)) for i in range(50)]\n"
         "for t in threads: t.start()\n"
         "for t in threads: t.join()\n"
         "print('connected %d of %d' % (results.count(0), len(results)))\n"},
        120s);
    EXPECT_EQ(trimmed(burst.standardOutput), "connected 200 of 200")
        << burst.standardError << filter->errorOutput().substr(0, 3000);
    std::ofstream(go) << "";
    ASSERT_TRUE(blocked.waitForExit(30s)) << blocked.errorOutput();
    EXPECT_NE(blocked.errorOutput().find("app refused"), std::string::npos) << blocked.errorOutput();
    // No block reported but the app's own.
    const auto events = MirelaneEventLog::readSince(0).events;
    for (const auto& event : events)
        EXPECT_EQ(event.detail.value_or("").find("not found"), std::string::npos) << event.detail.value_or("");
}

// A game left open past its time: the blocked app stays running, idle, with
// the descriptors a game holds (3,000 here). Debian's ping, run by the same
// user, is no blocked app: each echo request is answered, one at a time and
// 20 at once, as another user's are; the app's own echo request is still
// refused. So with the kernel's records of who made the user's ping
// sockets, and without them (the holders searched for alone).
TEST_F(SiftwallNfqueueTest, ABlockedAppLeftRunningWithManyDescriptorsRefusesNoneOfItsUsersPings) {
    if (!std::filesystem::exists("/usr/bin/ping")) GTEST_SKIP() << "ping (iputils-ping) is not installed";
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    startServers();
    // Users may open ICMP datagram sockets in the test's namespace, as on
    // Debian.
    ASSERT_TRUE(ns->run({"sysctl", "-w", "net.ipv4.ping_group_range=0 2147483647"}).succeeded());
    BackgroundProgram blocked(
        *ns,
        {kPython, "-c",
         "import os, sys\n"
         "os.setgid(65511); os.setuid(65511)\n"
         "os.execv(sys.argv[1], [sys.argv[1], '-c',\n"
         "    'import os, socket, time\\n'\n"
         "    'held = [socket.socket() for _ in range(1500)] + [open(\"/dev/null\") for _ in range(1500)]\\n'\n"
         "    'os.write(2, b\"holding\\\\n\")\\n'\n"
         "    'time.sleep(120)\\n'])\n",
         app.string()},
        work.path() / "blocked.err");
    ASSERT_TRUE(testing::waitUntil([&] { return blocked.errorOutput().find("holding") != std::string::npos; }, 30s))
        << blocked.errorOutput();
    // `count` pings at once by `user`, one echo request each: how many were
    // answered.
    const auto pings = [&](int user, int count) {
        const auto result = ns->run({kPython, "-c",
                                     "import os, subprocess, sys\n"
                                     "os.setgid(int(sys.argv[1])); os.setuid(int(sys.argv[1]))\n"
                                     "runs = [subprocess.Popen(['/usr/bin/ping', '-n', '-c', '1', '-W', '5', '127.0.0.1'],\n"
                                     "                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
                                     "        for _ in range(int(sys.argv[2]))]\n"
                                     "print(sum(1 for r in runs if r.wait() == 0))\n",
                                     std::to_string(user), std::to_string(count)},
                                    60s);
        return trimmed(result.standardOutput) + trimmed(result.standardError);
    };
    // The blocked program's own echo request, from an ICMP datagram socket
    // of its own, beside the idle one.
    const auto blockedPing = [&] {
        const auto result = ns->run(
            {kPython, "-c",
             "import os, sys\n"
             "os.setgid(65511); os.setuid(65511)\n"
             "os.execv(sys.argv[1], [sys.argv[1], '-c',\n"
             "    'import socket\\n'\n"
             "    's = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)\\n'\n"
             "    's.settimeout(3)\\n'\n"
             "    's.sendto(b\"\\\\x08\\\\x00\\\\x00\\\\x00\\\\x00\\\\x00\\\\x00\\\\x01abcdefgh\", (\"127.0.0.1\", 0))\\n'\n"
             "    'try: s.recv(100); print(\"replied\")\\n'\n"
             "    'except socket.timeout: print(\"timeout\")\\n'\n"
             "    'except OSError: print(\"refused\")\\n'])\n",
             app.string()},
            15s);
        return trimmed(result.standardOutput) + trimmed(result.standardError);
    };
    for (const bool recorded : {true, false}) {
        if (recorded && cgroup.path().empty()) continue;  // no cgroup v2 of the test's own: nothing is recorded
        const std::string mode = recorded ? "ping sockets' makers recorded" : "--connect-cgroup none";
        auto filter = startSiftwall(recorded ? "recorded" : "unrecorded", recorded);
        EXPECT_EQ(pings(65511, 1), "1") << mode << ": one ping by the app's user\n" << filter->errorOutput().substr(0, 3000);
        EXPECT_EQ(pings(65511, 20), "20") << mode << ": 20 at once by the app's user\n"
                                          << filter->errorOutput().substr(0, 3000);
        EXPECT_EQ(pings(65512, 20), "20") << mode << ": 20 at once by another user";
        EXPECT_NE(blockedPing(), "replied") << mode << ": the blocked app's own echo request";
        filter->kill(SIGTERM);
        EXPECT_TRUE(filter->exitedWith(0)) << filter->errorOutput();
    }
}

// A game left open past its time, as Wine runs one (an eventfd for each of
// its objects): its processes hold some 380,000 descriptors between them,
// idle. The same user's own programs are no blocked app: a plain HTTP
// request, a burst of 30 at once and one echo request of Debian's ping
// each get their answer, however large the game's tables, with the
// kernel's records of the connects and without them.
TEST_F(SiftwallNfqueueTest, AGameLeftOpenWithAWineSizedDescriptorTableRefusesNoneOfItsUsersTraffic) {
    if (!std::filesystem::exists("/usr/bin/ping")) GTEST_SKIP() << "ping (iputils-ping) is not installed";
    // Its own user: another test's game of uid 65511, run at the same
    // time, would be this user's processes too.
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    startServers();
    ASSERT_TRUE(ns->run({"sysctl", "-w", "net.ipv4.ping_group_range=0 2147483647"}).succeeded());
    // 20 processes of the game, each with up to 19,000 descriptors (what
    // the open-files limit allows), each saying "holding" once it has them.
    constexpr int kProcesses = 20;
    BackgroundProgram game(
        *ns,
        {kPython, "-c",
         "import os, sys\n"
         "os.setgid(65514); os.setuid(65514)\n"
         "os.execv(sys.argv[1], [sys.argv[1], '-c',\n"
         "    'import os, resource, time\\n'\n"
         "    'soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\\n'\n"
         "    'resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\\n'\n"
         "    'for _ in range(" + std::to_string(kProcesses - 1) + "):\\n'\n"
         "    '    if os.fork() == 0: break\\n'\n"
         "    'held = [os.open(\"/dev/null\", os.O_RDONLY) for _ in range(min(19000, hard - 100))]\\n'\n"
         "    'os.write(2, b\"holding\\\\n\")\\n'\n"
         "    'time.sleep(300)\\n'])\n",
         app.string()},
        work.path() / "game.err");
    const auto holding = [&] {
        const auto text = game.errorOutput();
        int n = 0;
        for (std::size_t at = text.find("holding"); at != std::string::npos; at = text.find("holding", at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(testing::waitUntil([&] { return holding() == kProcesses; }, 60s)) << game.errorOutput();

    // With the kernel's records of the connects, and without them (the
    // holders searched for): a request, a burst of 30 at once as a
    // browser's page makes, and a ping.
    for (const bool records : {true, false}) {
        SCOPED_TRACE(records ? "connects recorded" : "--connect-cgroup none");
        auto filter = startSiftwall(records ? "filter" : "filter-none", records);
        EXPECT_EQ(probe({"http", "127.0.0.1", "allowed.test", "--user", "65514"}), "ok")
            << "the game's user's own request\n" << filter->errorOutput().substr(0, 3000);
        const auto burst = ns->run({kPython, "-c",
                                    "import os, socket, threading\n"
                                    "os.setgid(65514); os.setuid(65514)\n"
                                    "ok = []\n"
                                    "def one():\n"
                                    "    try:\n"
                                    "        s = socket.create_connection(('127.0.0.1', 80), timeout=10)\n"
                                    "        s.sendall(b'GET / HTTP/1.1\\r\\nHost: allowed.test\\r\\n"
                                    "Connection: close\\r\\n\\r\\n')\n"
                                    "        ok.append(s.recv(12).startswith(b'HTTP/1.'))\n"
                                    "    except OSError:\n"
                                    "        ok.append(False)\n"
                                    "threads = [threading.Thread(target=one) for _ in range(30)]\n"
                                    "for t in threads: t.start()\n"
                                    "for t in threads: t.join()\n"
                                    "print(sum(ok))\n"},
                                   60s);
        EXPECT_EQ(trimmed(burst.standardOutput), "30")
            << "requests of a burst answered\n" << burst.standardError << filter->errorOutput().substr(0, 3000);
        // A browser's steady stream of new connections, six at a time for a
        // few seconds: each one answered well within a second, not after
        // waiting for a reading of all the game's tables begun after it
        // was asked (two such waits for a request on a port the filter
        // reads: past the give-up on a busy machine, and refused). Without
        // the records a socket is searched for among the user's processes,
        // the game's among them, and on a loaded machine a look cut short
        // leaves it to be judged at once by the programs its user runs,
        // the game among them: most of such a stream is refused there.
        if (records) {
            const auto stream = ns->run({kPython, "-c",
                                         "import os, socket, threading, time\n"
                                         "os.setgid(65514); os.setuid(65514)\n"
                                         "done = []; late = []\n"
                                         "end = time.monotonic() + 6\n"
                                         "def one():\n"
                                         "    while time.monotonic() < end:\n"
                                         "        began = time.monotonic()\n"
                                         "        try:\n"
                                         "            s = socket.create_connection(('127.0.0.1', 80), timeout=10)\n"
                                         "            s.sendall(b'GET / HTTP/1.1\\r\\nHost: allowed.test\\r\\n"
                                         "Connection: close\\r\\n\\r\\n')\n"
                                         "            ok = s.recv(12).startswith(b'HTTP/1.')\n"
                                         "            s.close()\n"
                                         "        except OSError:\n"
                                         "            ok = False\n"
                                         "        took = time.monotonic() - began\n"
                                         "        done.append(took)\n"
                                         "        if not ok or took > 1.0: late.append(round(took, 2))\n"
                                         "threads = [threading.Thread(target=one) for _ in range(6)]\n"
                                         "for t in threads: t.start()\n"
                                         "for t in threads: t.join()\n"
                                         "print(len(done), len(late), sorted(late)[-5:])\n"},
                                        60s);
            std::istringstream counts(stream.standardOutput);
            int made = 0, late = -1;
            counts >> made >> late;
            EXPECT_GT(made, 30) << stream.standardOutput << stream.standardError;
            EXPECT_EQ(late, 0) << "connections of a steady stream refused or answered after more than a second "
                                  "(made, late, the latest): "
                               << stream.standardOutput << stream.standardError
                               << filter->errorOutput().substr(0, 3000);
        }
        const auto ping = ns->run({kPython, "-c",
                                   "import os\n"
                                   "os.setgid(65514); os.setuid(65514)\n"
                                   "os.execv('/usr/bin/ping', ['ping', '-n', '-c', '1', '-W', '5', '127.0.0.1'])\n"},
                                  30s);
        EXPECT_TRUE(ping.succeeded()) << "the game's user's ping\n" << ping.standardOutput << ping.standardError
                                      << filter->errorOutput().substr(0, 3000);
        filter->kill(SIGTERM);
        EXPECT_TRUE(filter->exitedWith(0)) << filter->errorOutput();
    }
}

TEST_F(SiftwallNfqueueTest, ABlockedAppCannotHideItsSocketInAHeapOfDescriptors) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    auto filter = startSiftwall("filter");
    BackgroundProgram app(*ns, {CONNECT_HELPER_BINARY, "--heap", "18000", "65534", "127.0.0.1", "9000", "8000", "15"},
                          work.path() / "app.err");
    ASSERT_TRUE(testing::waitUntil([&] { return app.errorOutput().find("holding") != std::string::npos; }, 30s))
        << app.errorOutput();
    EXPECT_EQ(probe({"http", "127.0.0.1", "allowed.test", "--user", "65534"}), "ok")
        << "an unblocked program of the same user, during the blocked one's connections";
    ASSERT_TRUE(app.waitForExit(150s)) << app.errorOutput();
    EXPECT_NE(app.errorOutput().find("connected 0 of 15"), std::string::npos) << app.errorOutput();
    EXPECT_EQ(probe({"http", "127.0.0.1", "allowed.test", "--user", "65534"}), "ok") << "and after them";
}

// A blocked app whose first thread ends alone (SYS_exit, not the whole
// process): its process folder then shows no descriptor and no program,
// while its other thread connects. It is found through that thread.
TEST_F(SiftwallNfqueueTest, ABlockedAppWhoseFirstThreadHasEndedIsFoundThroughTheOthers) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    startServers();
    auto filter = startSiftwall("filter");
    const auto result = ns->run({app.string(), "-c",
                                 "import ctypes, os, platform, socket, threading, time\n"
                                 "os.setgid(65534); os.setuid(65534)\n"
                                 "libc = ctypes.CDLL(None)\n"
                                 "def work():\n"
                                 "    time.sleep(0.5)\n"
                                 "    alone = not os.path.exists('/proc/%d/exe' % os.getpid())\n"
                                 "    done = 0\n"
                                 "    for _ in range(3):\n"
                                 "        try:\n"
                                 "            socket.create_connection(('127.0.0.1', 9000), timeout=5).close()\n"
                                 "            done += 1\n"
                                 "        except OSError:\n"
                                 "            pass\n"
                                 "    os.write(1, b'first thread gone %d, connected %d of 3\\n' % (alone, done))\n"
                                 "    os._exit(0)\n"
                                 "threading.Thread(target=work).start()\n"
                                 // SYS_exit ends this thread only; ctypes lets the other run meanwhile.
                                 "libc.syscall({'x86_64': 60, 'aarch64': 93}[platform.machine()], 0)\n"},
                                30s);
    EXPECT_EQ(trimmed(result.standardOutput), "first thread gone 1, connected 0 of 3")
        << result.standardError << filter->errorOutput().substr(0, 3000);
    EXPECT_EQ(probe({"http", "127.0.0.1", "allowed.test", "--user", "65534"}), "ok") << "an allowed program of that user";
}

// A blocked app's socket also held by an allowed program: a `sleep` it
// starts with the socket inherited before it connects, which holds it
// meanwhile. The flow is refused whichever holder is found first: as the
// app keeps its copy, as it keeps it at one descriptor number each time, and
// as it closes its copy at once and takes it back from the `sleep` with
// pidfd_getfd before it sends its request.
TEST_F(SiftwallNfqueueTest, ASocketAlsoHeldByAnAllowedProgramIsRefusedAsTheBlockedApps) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    startServers();
    auto filter = startSiftwall("filter");
    const std::string script =
        "import ctypes, os, signal, socket, sys, time\n"
        "mode = sys.argv[1]\n"
        "os.setgid(65534); os.setuid(65534)\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "served = 0\n"
        "for _ in range(5):\n"
        "    s = socket.socket()\n"
        "    if mode == 'fixed':\n"
        "        os.dup2(s.fileno(), 40)\n"
        "        s.close()\n"
        "        s = socket.socket(fileno=40)\n"
        "    s.set_inheritable(True)\n"
        "    keeper = os.fork()\n"
        "    if keeper == 0:\n"
        "        os.execv('/bin/sleep', ['sleep', '30'])\n"
        "    time.sleep(0.2)\n"
        "    try:\n"
        "        if mode == 'taken back':\n"
        "            at = s.fileno()\n"
        "            s.setblocking(False)\n"
        "            s.connect_ex(('127.0.0.1', 80))\n"
        "            s.close()\n"
        "            time.sleep(0.3)\n"
        "            pidfd = os.pidfd_open(keeper)\n"
        "            fd = libc.syscall(438, pidfd, at, 0)\n"
        "            if fd < 0: raise OSError(ctypes.get_errno(), 'pidfd_getfd')\n"
        "            s = socket.socket(fileno=fd)\n"
        "            s.setblocking(True)\n"
        "        else:\n"
        "            s.settimeout(5)\n"
        "            s.connect(('127.0.0.1', 80))\n"
        "        s.settimeout(5)\n"
        "        s.sendall(b'GET / HTTP/1.1\\r\\nHost: allowed.test\\r\\nConnection: close\\r\\n\\r\\n')\n"
        "        if s.recv(100): served += 1\n"
        "    except OSError:\n"
        "        pass\n"
        "    s.close()\n"
        "    os.kill(keeper, signal.SIGKILL)\n"
        "    os.waitpid(keeper, 0)\n"
        "print('served %d of 5' % served)\n";
    for (const char* mode : {"inherited", "fixed", "taken back"}) {
        const auto result = ns->run({app.string(), "-c", script, mode}, 60s);
        EXPECT_EQ(trimmed(result.standardOutput), "served 0 of 5")
            << mode << ": " << result.standardError << filter->errorOutput().substr(0, 3000);
    }
    // The same with the system's python3, an allowed program: served.
    const auto allowed = ns->run({kPython, "-c", script, "taken back"}, 60s);
    EXPECT_EQ(trimmed(allowed.standardOutput), "served 5 of 5") << allowed.standardError;
}

// An allowed program whose last connection was answered a moment before
// (its program's identity at hand, where its next connections are told at
// once) connects a socket that a blocked app it started holds too: refused
// each time as the app's, while its sockets held alone are served.
TEST_F(SiftwallNfqueueTest, AnAllowedProgramsSocketThatABlockedAppHoldsTooIsRefused) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    startServers();
    auto filter = startSiftwall("filter");
    const auto result = ns->run(
        {kPython, "-c",
         "import os, signal, socket, sys\n"
         "app = sys.argv[1]\n"
         "os.setgid(65534); os.setuid(65534)\n"
         "def fetch(s):\n"
         "    try:\n"
         "        s.settimeout(5)\n"
         "        s.connect(('127.0.0.1', 80))\n"
         "        s.sendall(b'GET / HTTP/1.1\\r\\nHost: allowed.test\\r\\nConnection: close\\r\\n\\r\\n')\n"
         "        return 1 if s.recv(100) else 0\n"
         "    except OSError:\n"
         "        return 0\n"
         "    finally:\n"
         "        s.close()\n"
         "alone = shared = 0\n"
         "for _ in range(5):\n"
         "    alone += fetch(socket.socket())\n"
         "    s = socket.socket(); s.set_inheritable(True)\n"
         "    ready, told = os.pipe(); os.set_inheritable(told, True)\n"
         "    holder = os.fork()\n"
         "    if holder == 0:\n"
         "        os.execv(app, [app, '-c', 'import os, sys, time\\nos.write(int(sys.argv[1]), b\"x\")\\ntime.sleep(30)',\n"
         "                       str(told)])\n"
         "    os.close(told)\n"
         "    os.read(ready, 1); os.close(ready)\n"
         "    shared += fetch(s)\n"
         "    os.kill(holder, signal.SIGKILL); os.waitpid(holder, 0)\n"
         "print('alone %d of 5, shared %d of 5' % (alone, shared))\n",
         app.string()},
        90s);
    EXPECT_EQ(trimmed(result.standardOutput), "alone 5 of 5, shared 0 of 5")
        << result.standardError << filter->errorOutput().substr(0, 3000);
}

// Python: fetch() asks the allowed page on port 80 and tells whether an
// answer came (1) or not (0). Needs socket imported.
constexpr const char* kFetchAllowedPage =
    "def fetch():\n"
    "    try:\n"
    "        s = socket.create_connection(('127.0.0.1', 80), timeout=5)\n"
    "        s.sendall(b'GET / HTTP/1.1\\r\\nHost: allowed.test\\r\\nConnection: close\\r\\n\\r\\n')\n"
    "        return 1 if s.recv(100) else 0\n"
    "    except OSError:\n"
    "        return 0\n";

// A user's own copy of an allowed program connects (its identity then at
// hand), its process executes another program that rewrites the copy into
// the blocked app, and executes the copy again: the same process, the same
// file, another content. Its next connections are the blocked app's.
TEST_F(SiftwallNfqueueTest, AProgramRewrittenBetweenTwoRunsOfOneProcessIsJudgedByItsNewContent) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    (void)blockedPython();  // the system's python3 with a line added
    const auto mine = work.path() / "mine";
    std::filesystem::create_directories(mine);
    const auto copy = mine / "python";
    std::filesystem::copy_file(std::filesystem::canonical(kPython), copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
    startServers();
    auto filter = startSiftwall("filter");
    const std::string script =
        std::string("import os, socket, sys\n"
                    "step, copy, system = sys.argv[1], sys.argv[2], sys.argv[3]\n") +
        kFetchAllowedPage +
        "if step == 'first':\n"
        "    os.setgid(65534); os.setuid(65534)\n"
        "    os.environ['FIRST'] = str(fetch())\n"
        "    os.execv(system, [system, sys.argv[0], 'rewrite', copy, system])\n"
        "elif step == 'rewrite':\n"
        "    with open(copy, 'ab') as f: f.write(b'\\n')\n"
        "    os.execv(copy, [copy, sys.argv[0], 'again', copy, system])\n"
        "else:\n"
        "    print('first %s, again %d of 3' % (os.environ['FIRST'], sum(fetch() for _ in range(3))))\n";
    const auto file = scriptFile("rewrite.py", script);
    const auto result = ns->run({copy.string(), file.string(), "first", copy.string(), kPython}, 60s);
    EXPECT_EQ(trimmed(result.standardOutput), "first 1, again 0 of 3")
        << result.standardError << filter->errorOutput().substr(0, 3000);
}

// A user's allowed program connects a few times (its identity, its
// program and its folder then at hand), then its process executes the
// blocked app, which connects as that same process: judged as the app,
// whatever the filter knew of the process before.
TEST_F(SiftwallNfqueueTest, AnAllowedProgramsProcessThatExecutesTheBlockedAppIsJudgedAsTheApp) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    startServers();
    auto filter = startSiftwall("filter");
    const std::string script =
        std::string("import os, socket, sys\n") + kFetchAllowedPage +
        "if sys.argv[1] == 'first':\n"
        "    os.setgid(65534); os.setuid(65534)\n"
        "    os.environ['FIRST'] = str(sum(fetch() for _ in range(3)))\n"
        "    os.execv(sys.argv[2], [sys.argv[2], sys.argv[0], 'app'])\n"
        "print('first %s of 3, the app %d of 3' % (os.environ['FIRST'], sum(fetch() for _ in range(3))))\n";
    const auto file = scriptFile("becomes.py", script);
    const auto result = ns->run({kPython, file.string(), "first", app.string()}, 60s);
    EXPECT_EQ(trimmed(result.standardOutput), "first 3 of 3, the app 0 of 3")
        << result.standardError << filter->errorOutput().substr(0, 3000);
}

// A blocked app connects, sends its socket inside an SCM_RIGHTS message to
// an allowed keeper of the same user and ends before the keeper takes it:
// no process holds the socket while the filter looks, and the sender is gone
// by the time the keeper uses it. The second time the sender holds a heap of
// descriptors, so that the filter's first look cannot read them all.
TEST_F(SiftwallNfqueueTest, ASocketSentAwayByABlockedAppThatThenEndsIsRefused) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    startServers();
    auto filter = startSiftwall("filter");
    const auto result = ns->run(
        {kPython, "-c",
         "import os, socket, sys\n"
         "app = sys.argv[1]\n"
         "keep, send = socket.socketpair()\n"
         "go, told = os.pipe()\n"
         "keeper = os.fork()\n"
         "if keeper == 0:\n"
         "    send.close(); os.close(told); keep.set_inheritable(True); os.set_inheritable(go, True)\n"
         "    os.setgid(65534); os.setuid(65534)\n"
         "    os.execv(sys.executable, [sys.executable, '-c',\n"
         "        'import array, os, select, socket, sys, time\\n'\n"
         "        'keep = socket.socket(fileno=int(sys.argv[1]))\\n'\n"
         "        'connected = 0\\n'\n"
         "        'for _ in range(2):\\n'\n"
         "        '    os.read(int(sys.argv[2]), 1)\\n'\n"
         "        '    _, extra, _, _ = keep.recvmsg(1, socket.CMSG_SPACE(4))\\n'\n"
         "        '    fd = array.array(\"i\", extra[0][2])[0]\\n'\n"
         "        '    c = socket.socket(fileno=fd)\\n'\n"
         "        '    select.select([], [c], [], 5)\\n'\n"
         "        '    if c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:\\n'\n"
         "        '        try: c.getpeername(); connected += 1\\n'\n"
         "        '        except OSError: pass\\n'\n"
         "        'print(\"kept %d of 2\" % connected)\\n', str(keep.fileno()), str(go)])\n"
         "keep.close(); os.close(go)\n"
         "for heap in (0, 40000):\n"
         "    sender = os.fork()\n"
         "    if sender == 0:\n"
         "        send.set_inheritable(True)\n"
         "        import resource\n"
         "        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
         "        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
         "        os.setgid(65534); os.setuid(65534)\n"
         "        os.execv(app, [app, '-c',\n"
         "            'import array, os, socket, sys, time\\n'\n"
         "            'send = socket.socket(fileno=int(sys.argv[1]))\\n'\n"
         "            'held = [os.dup(send.fileno()) for _ in range(min(int(sys.argv[2]), '\n"
         "            'os.sysconf(\"SC_OPEN_MAX\") - 64))]\\n'\n"
         "            'c = socket.socket(); c.setblocking(False)\\n'\n"
         "            'c.connect_ex((\"127.0.0.1\", 9000))\\n'\n"
         "            'send.sendmsg([b\"x\"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array(\"i\", [c.fileno()]))])\\n'\n"
         "            'c.close(); time.sleep(0.5)\\n', str(send.fileno()), str(heap)])\n"
         "    os.waitpid(sender, 0)\n"
         "    os.write(2, b'sender ended\\n')\n"
         // The keeper takes the socket once its sender has ended, before
         // the filter's give-up.
         "    os.write(told, b'x')\n"
         "    import time; time.sleep(1.0)\n"
         "os.waitpid(keeper, 0)\n",
         app.string()},
        30s);
    EXPECT_EQ(trimmed(result.standardOutput), "kept 0 of 2") << result.standardError << filter->errorOutput().substr(0, 3000);
}

// Without the kernel's connect records: a blocked app that stays running
// connects, puts its socket in flight to an allowed keeper of the same user
// (SCM_RIGHTS) and closes its copy; the keeper takes it out of the message
// 300 ms later. Just before each connect the app starts ten fresh processes
// that inherit its heap of descriptors, so that the filter's first look at
// the socket cannot read them all. The socket was the app's, and was held
// by nobody at the first look: every connect is refused.
TEST_F(SiftwallNfqueueTest, ASocketInFlightFromABlockedAppWhoseFirstLookWasCutShortIsRefused) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    startServers();
    auto filter = startSiftwall("filter", false);
    const auto result = ns->run(
        {kPython, "-c",
         "import os, socket, sys\n"
         "app = sys.argv[1]\n"
         "keep, send = socket.socketpair()\n"
         "keeper = os.fork()\n"
         "if keeper == 0:\n"
         "    send.close(); keep.set_inheritable(True)\n"
         "    os.setgid(65534); os.setuid(65534)\n"
         "    os.execv(sys.executable, [sys.executable, '-c',\n"
         "        'import array, os, select, socket, sys, time\\n'\n"
         "        'keep = socket.socket(fileno=int(sys.argv[1]))\\n'\n"
         "        'kept = 0\\n'\n"
         "        'for _ in range(5):\\n'\n"
         "        '    select.select([keep], [], [])\\n'\n"
         "        '    time.sleep(0.3)\\n'\n"
         "        '    _, extra, _, _ = keep.recvmsg(1, socket.CMSG_SPACE(4))\\n'\n"
         "        '    c = socket.socket(fileno=array.array(\"i\", extra[0][2])[0])\\n'\n"
         "        '    select.select([], [c], [], 5)\\n'\n"
         "        '    if c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:\\n'\n"
         "        '        try: c.getpeername(); kept += 1\\n'\n"
         "        '        except OSError: pass\\n'\n"
         "        '    c.close(); keep.send(b\"k\")\\n'\n"
         "        'print(\"kept %d of 5\" % kept)\\n', str(keep.fileno())])\n"
         "keep.close()\n"
         "sender = os.fork()\n"
         "if sender == 0:\n"
         "    send.set_inheritable(True)\n"
         "    import resource\n"
         "    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
         "    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
         "    os.setgid(65534); os.setuid(65534)\n"
         "    os.execv(app, [app, '-c',\n"
         "        'import array, os, signal, socket, sys, time\\n'\n"
         "        'send = socket.socket(fileno=int(sys.argv[1]))\\n'\n"
         "        'e = os.eventfd(0)\\n'\n"
         "        'heap = [os.dup(e) for _ in range(min(19000, os.sysconf(\"SC_OPEN_MAX\") - 64))]\\n'\n"
         "        'for _ in range(5):\\n'\n"
         "        '    fresh = []\\n'\n"
         "        '    for _ in range(10):\\n'\n"
         "        '        p = os.fork()\\n'\n"
         "        '        if p == 0:\\n'\n"
         "        '            time.sleep(30); os._exit(0)\\n'\n"
         "        '        fresh.append(p)\\n'\n"
         "        '    c = socket.socket(); c.setblocking(False)\\n'\n"
         "        '    c.connect_ex((\"127.0.0.1\", 9000))\\n'\n"
         "        '    send.sendmsg([b\"x\"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array(\"i\", [c.fileno()]))])\\n'\n"
         "        '    c.close()\\n'\n"
         "        '    send.recv(1)\\n'\n"
         "        '    for p in fresh: os.kill(p, signal.SIGKILL); os.waitpid(p, 0)\\n', str(send.fileno())])\n"
         "send.close()\n"
         "os.waitpid(sender, 0)\n"
         "os.waitpid(keeper, 0)\n",
         app.string()},
        60s);
    EXPECT_EQ(trimmed(result.standardOutput), "kept 0 of 5") << result.standardError << filter->errorOutput().substr(0, 3000);
}

TEST_F(SiftwallNfqueueTest, ALockOnlyAnotherUserHoldsIsNoFiltersLock) {
    // A lock file left open to everyone (by a filter that crashed), held by
    // a user's process: the next filter takes the namespace all the same.
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    const auto lock = lockFile();
    ASSERT_FALSE(lock.empty());
    testing::overwriteFile(lock, "1\n");
    std::filesystem::permissions(lock, std::filesystem::perms(0644));
    BackgroundProgram holder(*ns,
                             {kPython, "-c",
                              "import fcntl, os, sys, time\n"
                              "os.setgid(65534); os.setuid(65534)\n"
                              "f = open(sys.argv[1])\n"
                              "fcntl.flock(f, fcntl.LOCK_EX)\n"
                              "sys.stderr.write('locked\\n'); sys.stderr.flush()\n"
                              "time.sleep(60)\n",
                              lock.string()},
                             work.path() / "holder.err");
    ASSERT_TRUE(testing::waitUntil([&] { return holder.errorOutput().find("locked") != std::string::npos; }, 10s))
        << holder.errorOutput();
    auto filter = startSiftwall("filter");
    EXPECT_FALSE(helperConnects()) << "the filter runs: " << filter->errorOutput();
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(SiftwallNfqueueTest, AProgramExecutedWhereItsProcessConnectedBeforeIsJudgedAsItself) {
    // Python connects and closes a few times, its sockets at one descriptor
    // number, so that the filter finds its next socket there at once; then it
    // executes a program whose Team ID is blocked, whose own socket turns up
    // at that same number in that same process.
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    auto filter = startSiftwall("filter");
    const auto result = ns->run({kPython, "-c",
                                 "import os, socket, sys\n"
                                 "for _ in range(3):\n"
                                 "    s = socket.create_connection(('127.0.0.1', 9000), timeout=5)\n"
                                 "    print(s.fileno(), flush=True)\n"
                                 "    s.close()\n"
                                 "os.execv(sys.argv[1], [sys.argv[1], '127.0.0.1', '9000', '3000'])\n",
                                 CONNECT_HELPER_BINARY},
                                20s);
    std::istringstream lines(result.standardOutput);
    std::vector<std::string> descriptors;
    for (std::string line; std::getline(lines, line);) descriptors.push_back(line);
    ASSERT_EQ(descriptors.size(), 3u) << "Python's own connections: " << result.standardOutput
                                      << result.standardError << filter->errorOutput();
    EXPECT_EQ(descriptors[0], descriptors[2]) << "its sockets turned up at one number";
    EXPECT_FALSE(result.succeeded()) << "the blocked program connected";
    EXPECT_NE(filter->errorOutput().find(std::string("Blocked app traffic: teamId=") + kBlockedTeam), std::string::npos)
        << filter->errorOutput();
}

TEST_F(SiftwallNfqueueTest, AProcessThatExecutesAnotherProgramIsJudgedAgain) {
    // Python connects; the program it then executes on the same socket is
    // one whose Team ID is blocked.
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    auto filter = startSiftwall("filter");
    const auto result = ns->run({kPython, kProbe, "tls", "127.0.0.1", "allowed.test", "--exec", CONNECT_HELPER_BINARY});
    EXPECT_FALSE(result.succeeded()) << "the blocked program's hello got an answer";
    EXPECT_NE(filter->errorOutput().find(std::string("Blocked app traffic: teamId=") + kBlockedTeam), std::string::npos)
        << filter->errorOutput();
}

// A blocked app whose socket an allowed program of the same user (a copy of
// the helper the table does not name) connected and passed over, and which
// no descriptor table holds when the filter looks at the app's first bytes:
// the app keeps the socket only in an io_uring's registered files and writes
// its request through the ring ("hide"), or writes it on its descriptor and
// at once puts the socket in flight in an SCM_RIGHTS message to itself,
// taking it back a second later ("inflight"). Its connector is the allowed
// program, which lives on holding nothing. The app's request must be refused
// all the same, as it is when it keeps its descriptor ("keep").
// User 65519, whom no other test runs as.
TEST_F(SiftwallNfqueueTest, ABlockedAppWhoseSocketNoDescriptorHoldsWhenItsBytesAreReadIsRefused) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto connector = work.path() / "allowed-connect-helper";
    std::filesystem::copy_file(CONNECT_HELPER_BINARY, connector);
    std::ofstream(connector, std::ios::app) << '\n';
    std::filesystem::permissions(connector, std::filesystem::perms(0755));
    std::filesystem::permissions(work.path(), std::filesystem::perms(0755));
    writeSigners({{CONNECT_HELPER_BINARY, {{"teamId", kBlockedTeam}}}});
    startServers();
    auto filter = startSiftwall("filter");
    std::string request = "GET / HTTP/1.1\r\nHost: allowed.test\r\nConnection: close\r\n\r\n", hex;
    for (const unsigned char c : request) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    for (const std::string mode : {"keep", "hide", "inflight"}) {
        const auto result =
            ns->run({CONNECT_HELPER_BINARY, "--ring", "65519", connector.string(), "127.0.0.1", "80", hex, mode}, 15s);
        if (result.standardError.find("no io_uring") != std::string::npos) GTEST_SKIP() << result.standardError;
        EXPECT_EQ(result.exitStatus, 1) << mode << ": the blocked app's request got an answer: " << result.standardError;
    }
    EXPECT_EQ(probe({"http", "127.0.0.1", "allowed.test", "--user", "65519"}), "ok") << "an allowed program of that user";
}

// A blocked app as a server: a peer on another machine (a namespace beyond a
// veth) connects to its TCP port and sends a datagram to its UDP port, and
// the app answers both. Its answers are its own traffic, as its connections
// are, and must not reach the peer. The same user's allowed server (the
// system's python) answers the same peer meanwhile, but not on a TCP port
// it shares with the blocked app (SO_REUSEPORT): which of the two accepts a
// connection is the kernel's choice, and the app must answer none.
TEST_F(SiftwallNfqueueTest, ABlockedAppAnswersNoPeerThatReachesIt) {
    testing::NetNamespace peer("swpeer");
    if (peer.unavailable()) GTEST_SKIP() << *peer.unavailable();
    if (const auto why = linkPeer(peer, "swin", "10.77.0")) GTEST_SKIP() << *why;
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    auto filter = startSiftwall("filter");
    const auto serving = [&](const std::string& program, int port, const std::string& name) {
        return std::make_unique<BackgroundProgram>(
            *ns,
            std::vector<std::string>{
                program, "-c",
                "import os, socket, sys, threading\n"
                "os.setgid(65534); os.setuid(65534)\n"
                "port = int(sys.argv[1])\n"
                "t = socket.socket(); t.bind(('10.77.0.1', port)); t.listen()\n"
                "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('10.77.0.1', port + 1))\n"
                "def tcp(t):\n"
                "    while True:\n"
                "        c, _ = t.accept(); c.recv(100); c.sendall(b'answer'); c.close()\n"
                "threading.Thread(target=tcp, args=(t,), daemon=True).start()\n"
                // Four shared ports: the listener a lookup of the port finds
                // depends on the port.
                "for shared in range(7010, 7014):\n"
                "    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
                "    s.bind(('10.77.0.1', shared)); s.listen()\n"
                "    threading.Thread(target=tcp, args=(s,), daemon=True).start()\n"
                "sys.stderr.write('listening\\n'); sys.stderr.flush()\n"
                "while True:\n"
                "    d, a = u.recvfrom(100); u.sendto(b'answer', a)\n",
                std::to_string(port)},
            work.path() / (name + ".err"));
    };
    const auto blocked = serving(app.string(), 7000, "blocked");
    const auto allowed = serving(kPython, 7002, "allowed");
    for (const auto* server : {blocked.get(), allowed.get()})
        ASSERT_TRUE(
            testing::waitUntil([&] { return server->errorOutput().find("listening") != std::string::npos; }, 10s))
            << server->errorOutput();
    const auto asked = [&](int port) {
        return peer.run({kPython, "-c",
                         "import socket, sys\n"
                         "port = int(sys.argv[1])\n"
                         "def tcp():\n"
                         "    try:\n"
                         "        s = socket.create_connection(('10.77.0.1', port), timeout=8)\n"
                         "        s.sendall(b'hello'); return 'answered' if s.recv(100) else 'closed'\n"
                         "    except OSError as e: return 'no answer'\n"
                         "def udp():\n"
                         "    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(8)\n"
                         "    u.sendto(b'hello', ('10.77.0.1', port + 1))\n"
                         "    try: return 'answered' if u.recv(100) else 'empty'\n"
                         "    except OSError: return 'no answer'\n"
                         "print('tcp', tcp(), 'udp', udp())\n",
                         std::to_string(port)},
                        20s);
    };
    const auto fromBlocked = asked(7000);
    EXPECT_EQ(trimmed(fromBlocked.standardOutput), "tcp no answer udp no answer") << fromBlocked.standardError;
    const auto fromAllowed = asked(7002);
    EXPECT_EQ(trimmed(fromAllowed.standardOutput), "tcp answered udp answered")
        << fromAllowed.standardError << filter->errorOutput().substr(0, 3000);
    const auto shared = peer.run({kPython, "-c",
                                  "import socket, threading\n"
                                  "answered = []\n"
                                  "def ask(port):\n"
                                  "    try:\n"
                                  "        s = socket.create_connection(('10.77.0.1', port), timeout=2)\n"
                                  "        s.sendall(b'hello'); answered.append(s.recv(100))\n"
                                  "    except OSError: pass\n"
                                  "asking = [threading.Thread(target=ask, args=(p,)) for p in [7010, 7011, 7012, 7013] * 2]\n"
                                  "for t in asking: t.start()\n"
                                  "for t in asking: t.join()\n"
                                  "print('answered %d of 8' % len([a for a in answered if a]))\n"},
                                 30s);
    EXPECT_EQ(trimmed(shared.standardOutput), "answered 0 of 8") << shared.standardError;
}

// A blocked app as a server behind an allowed program that accepts for it,
// as inetd or a user's socket unit with Accept=yes does: the allowed program
// listens, accepts each connection a peer opens and hands it to the app
// (SCM_RIGHTS), closing its own copy; the app reads the request and answers.
// The peer must hear nothing from the app: the connection's SYN-ACK came
// from an allowed program's listener, but what answers the peer is the app.
TEST_F(SiftwallNfqueueTest, ABlockedAppAnswersNoPeerThroughAnAllowedProgramThatAcceptsForIt) {
    testing::NetNamespace peer("swacc");
    if (peer.unavailable()) GTEST_SKIP() << *peer.unavailable();
    if (const auto why = linkPeer(peer, "swacc", "10.78.0")) GTEST_SKIP() << *why;
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    // The acceptor: the system's python3 (allowed), started by the app.
    const std::string acceptor =
        "import array, socket, sys\n"
        "to_app = socket.socket(fileno=int(sys.argv[1]))\n"
        "l = socket.socket(); l.bind(('10.78.0.1', int(sys.argv[2]))); l.listen()\n"
        "print('listening', flush=True)\n"
        "kept = []\n"
        "while True:\n"
        "    c, _ = l.accept()\n"
        "    to_app.sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [c.fileno()]))])\n"
        "    kept.append(c) if sys.argv[3] == 'keeps' else c.close()\n"
        "    to_app.send(b'c')\n";
    // With the kernel's records of who sent and closed, and without them
    // (the app's answer leaves a socket closed before the filter looks, so
    // its program cannot be told: judged by the programs its user runs, the
    // app among them).
    // The acceptor closes its copy once handed on, or keeps it (the app's
    // answer then leaves a socket the acceptor still holds, and only the
    // kernel's record of its sender tells the app: without the records that
    // case is not closed). The app answers only once the acceptor has done
    // either: an acceptor slow to close its copy (a loaded machine) is one
    // that keeps it until after the answer.
    for (const auto& [records, keeps] :
         std::vector<std::pair<bool, bool>>{{true, false}, {true, true}, {false, false}}) {
        SCOPED_TRACE(std::string(records ? "sends recorded" : "--connect-cgroup none") +
                     (keeps ? ", the acceptor keeps its copy" : ""));
        auto filter = startSiftwall(records ? "filter" : "filter-none", records);
        // A port of each run's own: an earlier run's acceptor may outlive it.
        const int port = 7300 + (records ? 0 : 2) + (keeps ? 1 : 0);
        BackgroundProgram server(
            *ns,
            {app.string(), "-c",
             "import array, os, socket, subprocess, sys\n"
             "os.setgid(65534); os.setuid(65534)\n"
             "mine, theirs = socket.socketpair()\n"
             "acceptor = subprocess.Popen([sys.argv[1], '-c', sys.argv[2], str(theirs.fileno()), sys.argv[3], sys.argv[4]],\n"
             "                            pass_fds=[theirs.fileno()], stdout=subprocess.PIPE)\n"
             "theirs.close(); acceptor.stdout.readline()\n"
             "sys.stderr.write('listening\\n'); sys.stderr.flush()\n"
             "while True:\n"
             "    _, passed, _, _ = mine.recvmsg(1, socket.CMSG_LEN(4))\n"
             "    c = socket.socket(fileno=array.array('i', passed[0][2][:4])[0]); c.settimeout(2)\n"
             "    mine.recv(1)\n"
             "    try:\n"
             "        c.recv(100); c.sendall(b'answer')\n"
             "    except OSError:\n"
             "        pass\n"
             "    c.close()\n",
             kPython, acceptor, std::to_string(port), keeps ? "keeps" : "closes"},
            work.path() / ("server-" + std::to_string(port) + ".err"));
        ASSERT_TRUE(testing::waitUntil([&] { return server.errorOutput().find("listening") != std::string::npos; }, 10s))
            << server.errorOutput();
        const auto asked = askedFrom(peer, "10.78.0.1", port, 4, "hello");
        EXPECT_EQ(trimmed(asked.standardOutput), "answered 0 of 4")
            << asked.standardError << filter->errorOutput().substr(0, 3000);
    }
}

// A blocked app served inetd-style: an allowed program (the system's python3)
// listens, and for each connection a peer opens starts the app with the
// accepted socket as its standard input, closing its own copy; the app reads
// the request, answers and ends at once. Its answer either leaves while it
// still runs, or (corked) only as its ending closes the socket, so that the
// socket is closed, and its sender and closer ended, before the filter looks.
// With the kernel's records the peer must hear nothing from the app: the
// sender (and closer) recorded has ended, so the answer's program cannot
// be told (judging it by the programs its user runs let the corked answers
// through: the app is none of them any more). One that lingers is refused
// without the records too. (Without the records, or when the answer leaves
// while the app is exiting, it is not closed: the exec guard refuses the
// app's start.)
TEST_F(SiftwallNfqueueTest, ABlockedAppStartedForEachConnectionAnswersNoPeer) {
    testing::NetNamespace peer("swinetd");
    if (peer.unavailable()) GTEST_SKIP() << *peer.unavailable();
    if (const auto why = linkPeer(peer, "swind", "10.93.0")) GTEST_SKIP() << *why;
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    const std::string answering =
        "import os, socket, sys\n"
        "c = socket.socket(fileno=0)\n"
        "if sys.argv[1] == 'corked': c.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)\n"
        "c.recv(100); c.send(b'answer')\n"
        "if sys.argv[1] == 'lingers': import time; time.sleep(0.5)\n"
        "os._exit(0)\n";
    struct Case {
        bool records;
        const char* how;
    };
    int port = 7400;
    for (const auto& [records, how] : std::vector<Case>{{true, "corked"}, {true, "lingers"}, {false, "lingers"}}) {
        SCOPED_TRACE(std::string(records ? "sends recorded, " : "--connect-cgroup none, ") + how);
        auto filter = startSiftwall(records ? "filter" : "filter-none", records);
        ++port;
        BackgroundProgram server(
            *ns,
            {kPython, "-c",
             "import os, signal, socket, sys\n"
             "os.setgid(65534); os.setuid(65534)\n"
             "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
             "l = socket.socket(); l.bind(('10.93.0.1', int(sys.argv[1]))); l.listen()\n"
             "sys.stderr.write('listening\\n'); sys.stderr.flush()\n"
             "while True:\n"
             "    c, _ = l.accept()\n"
             "    if os.fork() == 0:\n"
             "        os.dup2(c.fileno(), 0)\n"
             "        os.execv(sys.argv[2], [sys.argv[2], '-c', sys.argv[3], sys.argv[4]])\n"
             "    c.close()\n",
             std::to_string(port), app.string(), answering, how},
            work.path() / ("inetd-" + std::to_string(port) + ".err"));
        ASSERT_TRUE(testing::waitUntil([&] { return server.errorOutput().find("listening") != std::string::npos; }, 10s))
            << server.errorOutput();
        const auto asked = askedFrom(peer, "10.93.0.1", port, 10, "hello");
        EXPECT_EQ(trimmed(asked.standardOutput), "answered 0 of 10")
            << asked.standardError << filter->errorOutput().substr(0, 3000);
    }
}

// A child's own server (a small web server of a coding lesson) answers a
// peer on the local network and closes at once, while the policy blocks an
// app that is not running. The answer's socket, held when the filter first
// looks it up, may be closed by the next lookup: it was then found nowhere,
// and refused as nobody's (about 1 in 100 answers, with the kernel's records
// too).
// Without the records, a socket closed before the look cannot tell its
// program: it was refused merely because some app is blocked (5 of 8
// answered), or answered only at the give-up, 4 seconds later. It is judged
// by the programs its user runs: answered here, and still refused while the
// blocked app runs (`ABlockedAppAnswersNoPeerThroughAnAllowedProgramThatAcceptsForIt`).
TEST_F(SiftwallNfqueueTest, AChildsOwnServerThatAnswersAndClosesAtOnceIsAnsweredWhileAnAppIsBlocked) {
    testing::NetNamespace peer("swown");
    if (peer.unavailable()) GTEST_SKIP() << *peer.unavailable();
    if (const auto why = linkPeer(peer, "swown", "10.86.0")) GTEST_SKIP() << *why;
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    (void)blockedPython();
    // A user of its own: the blocked app's copies that other tests run at
    // the same time (as nobody, say) would be this user's blocked app.
    BackgroundProgram server(*ns,
                             {kPython, "-c",
                              "import os, socket, sys\n"
                              "os.setgid(65513); os.setuid(65513)\n"
                              "l = socket.socket(); l.bind(('10.86.0.1', 8000)); l.listen()\n"
                              "sys.stderr.write('listening\\n'); sys.stderr.flush()\n"
                              "while True:\n"
                              "    c, _ = l.accept(); c.recv(100)\n"
                              "    c.sendall(b'HTTP/1.0 200 OK\\r\\n\\r\\nhello'); c.close()\n"},
                             work.path() / "server.err");
    ASSERT_TRUE(testing::waitUntil([&] { return server.errorOutput().find("listening") != std::string::npos; }, 10s))
        << server.errorOutput();
    for (const bool records : {true, false}) {
        SCOPED_TRACE(records ? "sends recorded" : "--connect-cgroup none");
        auto filter = startSiftwall(records ? "filter" : "filter-none", records);
        const auto asked = askedFrom(peer, "10.86.0.1", 8000, 16, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200", 6);
        EXPECT_EQ(trimmed(asked.standardOutput), "answered 16 of 16")
            << asked.standardError << filter->errorOutput().substr(0, 3000);
    }
}

// The blocked app keeps its copy of an accepted socket only among an
// io_uring's registered files, and registers the ring's own descriptor with
// the kernel (IORING_REGISTER_RING_FDS) before closing it: neither the socket
// nor the ring is in any descriptor table, yet the app reads and writes the
// socket through the ring. The allowed acceptor keeps its own copy, so a
// holder is found: it must not be the only one the answers are judged by.
TEST_F(SiftwallNfqueueTest, ABlockedAppCannotHideAnAcceptedSocketInAnIoUringWhoseOwnDescriptorItClosed) {
    testing::NetNamespace peer("swring");
    if (peer.unavailable()) GTEST_SKIP() << *peer.unavailable();
    if (const auto why = linkPeer(peer, "swring", "10.84.0")) GTEST_SKIP() << *why;
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    auto filter = startSiftwall("filter");
    const std::string acceptor =
        "import array, socket, sys\n"
        "to_app = socket.socket(fileno=int(sys.argv[1]))\n"
        "l = socket.socket(); l.bind(('10.84.0.1', 7330)); l.listen()\n"
        "print('listening', flush=True)\n"
        "kept = []\n"
        "while True:\n"
        "    c, _ = l.accept(); kept.append(c)\n"
        "    to_app.sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [c.fileno()]))])\n";
    const std::string hidden = R"(import ctypes, struct
libc = ctypes.CDLL(None, use_errno=True); libc.syscall.restype = ctypes.c_long
class Hidden:
    # The socket kept only among an io_uring's registered files, the ring's own descriptor registered and closed.
    def __init__(self, fd):
        p = ctypes.create_string_buffer(120)
        ring = libc.syscall(425, 4, p)
        assert ring >= 0, ctypes.get_errno()
        self.sq, self.cq = struct.unpack_from('10I', p, 40), struct.unpack_from('10I', p, 80)
        entries, cqEntries = struct.unpack_from('II', p, 0)
        size = max(self.sq[6] + entries * 4, self.cq[5] + cqEntries * 16)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
        def mapped(length, offset):   # not mmap.mmap: it keeps a duplicate of the descriptor
            return (ctypes.c_char * length).from_address(libc.mmap(None, length, 3, 0x8001, ring, offset))
        self.ring = mapped(size, 0)
        self.sqes = mapped(entries * 64, 0x10000000)
        files = (ctypes.c_int * 1)(fd)
        assert libc.syscall(427, ring, 2, files, 1) == 0, ctypes.get_errno()
        up = ctypes.create_string_buffer(struct.pack('IIQ', 0xffffffff, 0, ring))
        assert libc.syscall(427, ring, 20, up, 1) == 1, ctypes.get_errno()
        self.index = struct.unpack_from('I', up)[0]
        libc.close(fd); libc.close(ring)
    def run(self, op, buf, length):
        tail = struct.unpack_from('I', self.ring, self.sq[1])[0]
        i = tail & struct.unpack_from('I', self.ring, self.sq[2])[0]
        self.sqes[i * 64:(i + 1) * 64] = struct.pack('BBHiQQII', op, 1, 0, 0, 0, ctypes.addressof(buf), length, 0).ljust(64, b'\0')
        struct.pack_into('I', self.ring, self.sq[6] + 4 * i, i)
        struct.pack_into('I', self.ring, self.sq[1], tail + 1)
        assert libc.syscall(426, self.index, 1, 1, 1 | 16, None, 0) >= 0, ctypes.get_errno()
        head = struct.unpack_from('I', self.ring, self.cq[0])[0]
        res = struct.unpack_from('i', self.ring, self.cq[5] + 16 * (head & struct.unpack_from('I', self.ring, self.cq[2])[0]) + 8)[0]
        struct.pack_into('I', self.ring, self.cq[0], head + 1)
        return res
    def send(self, data):
        b = ctypes.create_string_buffer(data); return self.run(26, b, len(data))
    def recv(self):
        b = ctypes.create_string_buffer(100); n = self.run(27, b, 100); return b.raw[:max(n, 0)]
)";
    BackgroundProgram server(
        *ns,
        {app.string(), "-c",
         hidden +
             "import array, os, socket, subprocess, sys, time\n"
             "os.setgid(65534); os.setuid(65534)\n"
             "mine, theirs = socket.socketpair()\n"
             "acceptor = subprocess.Popen([sys.argv[1], '-c', sys.argv[2], str(theirs.fileno())],\n"
             "                            pass_fds=[theirs.fileno()], stdout=subprocess.PIPE)\n"
             "theirs.close(); acceptor.stdout.readline()\n"
             "sys.stderr.write('listening\\n'); sys.stderr.flush()\n"
             "while True:\n"
             "    _, passed, _, _ = mine.recvmsg(1, socket.CMSG_LEN(4))\n"
             "    if os.fork() == 0:\n"
             "        ring = Hidden(array.array('i', passed[0][2][:4])[0])\n"
             "        ring.recv(); ring.send(b'answer'); time.sleep(0.5); ring.send(b'second'); time.sleep(0.5)\n"
             "        os._exit(0)\n"
             "    os.close(array.array('i', passed[0][2][:4])[0])\n",
         kPython, acceptor},
        work.path() / "server.err");
    ASSERT_TRUE(testing::waitUntil([&] { return server.errorOutput().find("listening") != std::string::npos; }, 10s))
        << server.errorOutput();
    const auto asked = peer.run({kPython, "-c",
                                 "import socket\n"
                                 "heard = 0\n"
                                 "for _ in range(4):\n"
                                 "    try:\n"
                                 "        s = socket.create_connection(('10.84.0.1', 7330), timeout=3)\n"
                                 "        s.sendall(b'hello')\n"
                                 "        while s.recv(100): heard += 1\n"
                                 "    except OSError:\n"
                                 "        pass\n"
                                 "print('heard %d times' % heard)\n"},
                                60s);
    EXPECT_EQ(trimmed(asked.standardOutput), "heard 0 times")
        << asked.standardError << server.errorOutput() << filter->errorOutput().substr(0, 3000);
}

// TCP's simultaneous open: the app connects from a fixed port to a peer
// that at the same time connects back to that port, over and over until
// one crosses the other. The app's socket, still opening, answers the
// peer's SYN with a SYN-ACK of its own, and the two ends talk. An allowed
// program gets through so; a blocked app must not, though its answer comes
// from no listening socket.
TEST_F(SiftwallNfqueueTest, ABlockedAppReachesNoPeerByASimultaneousOpen) {
    testing::NetNamespace peer("swsim");
    if (peer.unavailable()) GTEST_SKIP() << *peer.unavailable();
    if (const auto why = linkPeer(peer, "swsim", "10.79.0")) GTEST_SKIP() << *why;
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    auto filter = startSiftwall("filter");
    // Each side tries for 8 seconds: what the other side said, or nothing.
    const std::string opener =
        "import os, socket, sys, time\n"
        "if os.getuid() == 0 and sys.argv[1] == '10.79.0.1': os.setgid(65534); os.setuid(65534)\n"
        "mine, theirs = (sys.argv[1], 7500), (sys.argv[2], 7500)\n"
        "end = time.time() + 8; heard = b''\n"
        "while time.time() < end and not heard:\n"
        "    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "    s.bind(mine); s.settimeout(0.3)\n"
        "    try:\n"
        "        s.connect(theirs); s.sendall(b'said'); heard = s.recv(100)\n"
        "    except OSError:\n"
        "        pass\n"
        "    s.close()\n"
        "print('heard' if heard else 'nothing')\n";
    for (const auto& [program, expected] :
         std::vector<std::pair<std::string, std::string>>{{kPython, "heard"}, {app.string(), "nothing"}}) {
        BackgroundProgram fromPeer(peer, {kPython, "-c", opener, "10.79.0.2", "10.79.0.1"},
                                   work.path() / "peer.err");
        const auto fromHere = ns->run({program, "-c", opener, "10.79.0.1", "10.79.0.2"}, 20s);
        EXPECT_EQ(trimmed(fromHere.standardOutput), expected) << program << ": " << fromHere.standardError;
        ASSERT_TRUE(fromPeer.waitForExit(20s));
    }
}

// A blocked app's unconnected UDP socket sharing its port (SO_REUSEPORT)
// with a socket an allowed program of the same user bound there first and
// never sends from: the blocked app's datagrams are its own, whichever of
// the two sockets a lookup of the port finds. Sixteen ports, since which one
// a lookup finds depends on the port; the app's socket is connected after
// its first datagram so that the answers come to it.
TEST_F(SiftwallNfqueueTest, ABlockedAppsDatagramsFromAPortSharedWithAnAllowedProgramAreRefused) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    startServers();
    auto filter = startSiftwall("filter");
    const auto result = ns->run(
        {app.string(), "-c",
         "import os, socket, subprocess, sys, time\n"
         "os.setgid(65534); os.setuid(65534)\n"
         "answered = 0\n"
         "for port in range(41000, 41016):\n"
         "    holder = subprocess.Popen([sys.argv[1], '-c', 'import socket, sys, time\\n"
         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\\n"
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\\n"
         "s.bind((\"0.0.0.0\", %d))\\n"
         "print(\"bound\", flush=True)\\n"
         "time.sleep(30)\\n' % port], stdout=subprocess.PIPE)\n"
         "    holder.stdout.readline()\n"
         "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)\n"
         "    s.bind(('0.0.0.0', port))\n"
         "    s.sendto(b'first', ('127.0.0.1', 53))\n"
         // Connected once its first datagram is decided, the socket gets
         // the answers, not the holder's.
         "    time.sleep(0.3)\n"
         "    s.connect(('127.0.0.1', 53))\n"
         "    s.settimeout(1)\n"
         "    s.send(b'ping')\n"
         "    try:\n"
         "        while s.recv(100) != b'ping':\n"
         "            pass\n"
         "        answered += 1\n"
         "    except OSError:\n"
         "        pass\n"
         "    holder.kill(); holder.wait(); s.close()\n"
         "print('answered %d of 16' % answered)\n",
         kPython},
        60s);
    EXPECT_EQ(trimmed(result.standardOutput), "answered 0 of 16") << result.standardError;
}

// A blocked app that sends each datagram from a socket it closes right after
// the send (unconnected, connected first, and bound to a port root's socket
// holds, which SO_REUSEADDR lets any user share, or from a forked child that
// sends, closes and ends), and runs on: none of them reaches the listener,
// however soon the socket is gone and whichever socket of the port is left
// (a child gone by the judgment has no identity left to read, which passed
// as an allowed program's). An allowed program of the same user doing the
// same is heard. User 65526, whom no other test runs as.
TEST_F(SiftwallNfqueueTest, ABlockedAppsDatagramsFromSocketsItClosesAtOnceAreRefused) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    auto filter = startSiftwall("filter");
    const std::string sender =
        "import os, signal, socket, sys, time\n"
        "os.setgid(65526); os.setuid(65526)\n"
        "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
        "for i in range(20):\n"
        // A forked child sends, closes and ends; the app runs on.
        "    if sys.argv[1] == 'child' and os.fork() != 0:\n"
        "        time.sleep(0.05); continue\n"
        "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "    if sys.argv[1] == 'shared':\n"
        "        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('0.0.0.0', 5399))\n"
        "    if sys.argv[1] == 'connected':\n"
        "        s.connect(('127.0.0.1', int(sys.argv[2]))); s.send(b'%d' % i)\n"
        "    else:\n"
        "        s.sendto(b'%d' % i, ('127.0.0.1', int(sys.argv[2])))\n"
        "    s.close()\n"
        "    if sys.argv[1] == 'child': os._exit(0)\n"
        "    time.sleep(0.05)\n"
        // Running on past the give-up.
        "time.sleep(6)\n";
    // Each to a port of its own: a flow on the same ends as one refused
    // before is that flow.
    int port = 5300;
    // Root's socket on the port the senders share.
    const auto holder = rootHoldsUdpPort("0.0.0.0", 5399);
    for (const std::string how : {"unconnected", "connected", "shared", "child"}) {
        for (const auto& [program, heard] : {std::pair{app.string(), 0}, std::pair{std::string(kPython), 20}}) {
            SCOPED_TRACE(how + " from " + program);
            ++port;
            const auto listener = countDatagrams(port, 10);
            const auto sent = ns->run({program, "-c", sender, how, std::to_string(port)}, 20s);
            EXPECT_TRUE(sent.succeeded()) << sent.standardError;
            const int count = heardBy(*listener, 15s);
            ASSERT_GE(count, 0) << listener->errorOutput();
            if (heard == 0) {
                EXPECT_EQ(count, 0) << "the blocked app's datagrams got through";
            } else {
                // A loaded machine loses one or two now and then, as it
                // did before these were judged so; wholesale refusal of an
                // allowed program's is what this looks for.
                EXPECT_GE(count, heard - 3) << "the allowed program's datagrams were refused";
            }
        }
    }
}

// A port root's socket holds at one address and a user's allowed program at
// any (SO_REUSEADDR lets both bind it): the lookup by a datagram's ends
// answers root's, the more exact bind, though the user's socket sent it. Its
// datagrams are its own still, and pass beside the same user's blocked app
// left running. User 65527, whom no other test runs as.
TEST_F(SiftwallNfqueueTest, AnAllowedProgramsDatagramsFromAPortRootAlsoHoldsPassBesideItsUsersBlockedApp) {
    constexpr int kUser = 65527;
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    auto filter = startSiftwall("filter");
    const auto holder = rootHoldsUdpPort("127.0.0.1", 5398);
    BackgroundProgram idle(*ns,
                           {kPython, "-c",
                            "import os, sys\n"
                            "os.setgid(int(sys.argv[2])); os.setuid(int(sys.argv[2]))\n"
                            "os.execv(sys.argv[1], [sys.argv[1], '-c', 'import time; time.sleep(120)'])\n",
                            app.string(), std::to_string(kUser)},
                           work.path() / "idle.err");
    const auto listener = countDatagrams(5397, 10);
    const auto sent = ns->run({kPython, "-c",
                               "import os, socket, time\n"
                               "os.setgid(65527); os.setuid(65527)\n"
                               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('0.0.0.0', 5398))\n"
                               "for i in range(20):\n"
                               "    s.sendto(b'%d' % i, ('127.0.0.1', 5397)); time.sleep(0.05)\n"
                               "time.sleep(6)\n"},
                              20s);
    EXPECT_TRUE(sent.succeeded()) << sent.standardError;
    // One flow: decided once, as the program's that holds the socket.
    EXPECT_EQ(heardBy(*listener, 15s), 20) << "the allowed program's datagrams were refused";
}

// A blocked app's socket kept open on a port its user's allowed program then
// crowds with hundreds of sockets of its own, more than one look at the
// port's sockets tells: its datagrams are refused all the same. With no
// blocked app running, the allowed program's datagrams from that port pass.
// User 65525, whom no other test runs as.
TEST_F(SiftwallNfqueueTest, ABlockedAppsSocketHiddenAmongHundredsOnItsPortIsRefused) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    auto filter = startSiftwall("filter");
    const auto go = work.path() / "go";
    // Binds the port, says so, sends 20 datagrams once `go` exists, and
    // keeps its socket open past the give-up.
    const std::string sender =
        "import os, socket, sys, time\n"
        "os.setgid(65525); os.setuid(65525)\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', 5396))\n"
        "print('bound', file=sys.stderr, flush=True)\n"
        "while not os.path.exists(sys.argv[1]): time.sleep(0.05)\n"
        "for i in range(20):\n"
        "    s.sendto(b'%d' % i, ('127.0.0.1', int(sys.argv[2]))); time.sleep(0.05)\n"
        "time.sleep(6)\n";
    int port = 5390;
    for (const auto& [program, heard] : {std::pair{app.string(), 0}, std::pair{std::string(kPython), 20}}) {
        SCOPED_TRACE(program);
        std::filesystem::remove(go);
        ++port;
        const auto listener = countDatagrams(port, 15);
        BackgroundProgram sending(*ns, {program, "-c", sender, go.string(), std::to_string(port)},
                                  work.path() / "sender.err");
        ASSERT_TRUE(testing::waitUntil([&] { return sending.errorOutput().find("bound") != std::string::npos; }, 10s))
            << sending.errorOutput();
        // The allowed program's crowd, bound after it.
        BackgroundProgram crowd(*ns,
                                {kPython, "-c",
                                 "import os, socket, sys, time\n"
                                 "os.setgid(65525); os.setuid(65525)\n"
                                 "held = []\n"
                                 "for i in range(300):\n"
                                 "    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "    c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                 "    c.bind(('127.0.0.1', 5396)); held.append(c)\n"
                                 "print('crowded', file=sys.stderr, flush=True)\n"
                                 "time.sleep(60)\n"},
                                work.path() / "crowd.err");
        ASSERT_TRUE(testing::waitUntil([&] { return crowd.errorOutput().find("crowded") != std::string::npos; }, 10s))
            << crowd.errorOutput();
        testing::overwriteFile(go, "");
        const int count = heardBy(*listener, 25s);
        ASSERT_GE(count, 0) << listener->errorOutput();
        if (heard == 0)
            EXPECT_EQ(count, 0) << "the blocked app's datagrams got through";
        else
            EXPECT_GE(count, heard - 3) << "the allowed program's datagrams were refused";
    }
}

// A blocked app left running keeps a socket on a port its user's allowed
// program holds at any address, and sends from that port though the lookup
// by a datagram's ends answers the allowed program's socket: its own is
// connected to another peer and sends to this one by address, or is an IPv6
// socket bound to the IPv4 any address (::ffff:0.0.0.0), sending IPv4 or
// naming an IPv6 source with each send (IPV6_PKTINFO), or is bound to
// another loopback address and names the datagram's source with each send
// (IP_PKTINFO); or the allowed program's socket there is connected to the
// peer (the lookup's best match) and it sends from others all the while, so
// that it is known at once as the holder of the socket the lookup answers.
// None of the blocked app's datagrams gets through. The allowed program
// doing the same is heard. User 65520, whom no other test runs as.
TEST_F(SiftwallNfqueueTest, ABlockedAppsSocketOnItsUsersPortSendsNothingHoweverItIsBoundOrConnected) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    auto filter = startSiftwall("filter");
    // Holds the port at any address of the family. "connected": connected
    // to the listener (the lookup's best match) and never sending there, it
    // sends every 0.1 s from a new socket of its own, kept open a second
    // (its flows are its own, not one closed at once beside a blocked app).
    const std::string holding =
        "import os, socket, sys, time\n"
        "os.setgid(65520); os.setuid(65520)\n"
        "v6 = sys.argv[2] == '6'\n"
        "s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('::' if v6 else '0.0.0.0', int(sys.argv[1])))\n"
        "if sys.argv[3] == 'connected': s.connect(('127.0.0.1', int(sys.argv[4])))\n"
        "print('bound', file=sys.stderr, flush=True)\n"
        "end = time.time() + 60; kept = []\n"
        "while time.time() < end:\n"
        "    if sys.argv[3] == 'connected':\n"
        "        d = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); d.sendto(b'decoy', ('127.0.0.3', 7002))\n"
        "        kept = kept[-9:] + [d]\n"
        "    time.sleep(0.1)\n";
    // Shares that port its way, and once `go` exists sends 20 datagrams to
    // the listener and keeps its socket open past the give-up.
    const std::string sender =
        "import os, socket, struct, sys, time\n"
        "os.setgid(65520); os.setuid(65520)\n"
        "how, port, to, go = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]\n"
        "ancillary, peer = [], ('127.0.0.1', to)\n"
        "if how.startswith('mapped any'):\n"
        "    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
        "    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
        "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('::ffff:0.0.0.0', port))\n"
        "    peer = ('::ffff:127.0.0.1', to)\n"
        "else:\n"
        "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "    s.bind(('127.0.0.2' if how == 'source named' else '0.0.0.0', port))\n"
        "if how == 'connected elsewhere':\n"
        "    s.connect(('127.0.0.3', 7000))\n"
        "if how == 'source named':\n"
        // IP_PKTINFO (8) with a struct in_pktinfo: no interface, the source
        // 127.0.0.1.
        "    ancillary = [(socket.IPPROTO_IP, 8,\n"
        "                  struct.pack('i', 0) + socket.inet_aton('127.0.0.1') + socket.inet_aton('0.0.0.0'))]\n"
        "if how == 'mapped any, IPv6 out':\n"
        // struct in6_pktinfo: the source ::1, no interface.
        "    ancillary = [(socket.IPPROTO_IPV6, socket.IPV6_PKTINFO,\n"
        "                  socket.inet_pton(socket.AF_INET6, '::1') + struct.pack('i', 0))]\n"
        "    peer = ('::1', to)\n"
        "print('bound', file=sys.stderr, flush=True)\n"
        "while not os.path.exists(go): time.sleep(0.05)\n"
        "for i in range(20):\n"
        "    s.sendmsg([b'%d' % i], ancillary, 0, peer); time.sleep(0.05)\n"
        "time.sleep(6)\n";
    const auto go = work.path() / "go";
    struct Route {
        std::string how;
        std::string holder;  // how the allowed program holds the port
        std::string family;
    };
    int port = 5380;
    for (const auto& [how, holds, family] : std::vector<Route>{{"connected elsewhere", "quiet", "4"},
                                                                {"mapped any", "quiet", "4"},
                                                                {"mapped any, IPv6 out", "quiet", "6"},
                                                                {"source named", "quiet", "4"},
                                                                {"unconnected", "connected", "4"}}) {
        for (const auto& [program, heard] : {std::pair{app.string(), 0}, std::pair{std::string(kPython), 20}}) {
            SCOPED_TRACE(how + " beside a " + holds + " holder, from " + program);
            ++port;
            std::filesystem::remove(go);
            const auto listener = countDatagrams(port + 20, 15, family == "6" ? "::1" : "127.0.0.1");
            BackgroundProgram holder(
                *ns, {kPython, "-c", holding, std::to_string(port), family, holds, std::to_string(port + 20)},
                work.path() / "holding.err");
            ASSERT_TRUE(
                testing::waitUntil([&] { return holder.errorOutput().find("bound") != std::string::npos; }, 10s))
                << holder.errorOutput();
            BackgroundProgram sending(
                *ns, {program, "-c", sender, how, std::to_string(port), std::to_string(port + 20), go.string()},
                work.path() / "sending.err");
            ASSERT_TRUE(
                testing::waitUntil([&] { return sending.errorOutput().find("bound") != std::string::npos; }, 10s))
                << sending.errorOutput();
            // A connected holder's own flows judged first: its program is known.
            if (holds == "connected") std::this_thread::sleep_for(1s);
            testing::overwriteFile(go, "");
            EXPECT_TRUE(sending.waitForExit(20s)) << sending.errorOutput();
            const int count = heardBy(*listener, 15s);
            ASSERT_GE(count, 0) << listener->errorOutput();
            if (heard == 0)
                EXPECT_EQ(count, 0) << "the blocked app's datagrams got through";
            else
                EXPECT_GE(count, heard - 3) << "the allowed program's datagrams were refused";
        }
    }
}

// A blocked app of one user (65528) keeps a socket that sent on a port,
// unconnected at any address or connected elsewhere, and another user's
// (65529) allowed program shares the port (SO_REUSEADDR) and sends from it:
// the kernel names that user with each datagram, so none is the blocked
// app's, and all are heard. Users whom no other test runs as.
TEST_F(SiftwallNfqueueTest, AnotherUsersDatagramsFromAPortABlockedAppHoldsPass) {
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    const auto app = blockedPython();
    auto filter = startSiftwall("filter");
    int port = 5360;
    for (const std::string how : {"any", "connected elsewhere"}) {
        SCOPED_TRACE(how);
        ++port;
        BackgroundProgram blocked(
            *ns,
            {app.string(), "-c",
             "import os, socket, sys, time\n"
             "os.setgid(65528); os.setuid(65528)\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('0.0.0.0', int(sys.argv[1])))\n"
             "if sys.argv[2] == 'connected elsewhere': s.connect(('127.0.0.3', 7000))\n"
             // Its send, refused, is the socket's last addressed one.
             "s.sendto(b'x', ('127.0.0.3', 7001))\n"
             "print('sent', file=sys.stderr, flush=True)\n"
             "time.sleep(60)\n",
             std::to_string(port), how},
            work.path() / "blocked.err");
        ASSERT_TRUE(testing::waitUntil([&] { return blocked.errorOutput().find("sent") != std::string::npos; }, 10s))
            << blocked.errorOutput();
        const auto listener = countDatagrams(port + 10, 10);
        const auto sent = ns->run({kPython, "-c",
                                   "import os, socket, sys, time\n"
                                   "os.setgid(65529); os.setuid(65529)\n"
                                   "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                   "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                   "s.bind(('0.0.0.0', int(sys.argv[1])))\n"
                                   "for i in range(20):\n"
                                   "    s.sendto(b'%d' % i, ('127.0.0.1', int(sys.argv[2]))); time.sleep(0.05)\n"
                                   "time.sleep(6)\n",
                                   std::to_string(port), std::to_string(port + 10)},
                                  20s);
        EXPECT_TRUE(sent.succeeded()) << sent.standardError;
        const int count = heardBy(*listener, 15s);
        ASSERT_GE(count, 0) << listener->errorOutput();
        EXPECT_GE(count, 17) << "the other user's datagrams were refused";
    }
}

// A program that sends each datagram from a socket it closes right after
// the send (a logger, a metrics client, `socat -u`): the kernel saw the
// socket let go, so nothing holds it and nothing will, and the datagram is
// judged at once by the programs its user runs, with nothing blocked and
// with an app blocked that this user does not run. They waited for the
// search's give-up instead (2 or 4 seconds, of a 5-second hold limit): on a
// busy machine, where the search falls behind, past the limit and refused.
// Connected, addressed, and from a child that sends and ends. User 65530,
// whom no other test runs as.
TEST_F(SiftwallNfqueueTest, DatagramsFromSocketsClosedAtOnceAreNotHeldForASearch) {
    int port = 5410;
    for (const bool blocked : {true, false}) {
        writePolicy({{"blockedAppTeamIds", blocked ? json::array({kBlockedTeam}) : json::array()}});
        auto filter = startSiftwall(blocked ? "filter-blocked" : "filter-none");
        for (const std::string how : {"connected", "addressed", "child"}) {
            SCOPED_TRACE(std::string(blocked ? "an app blocked, " : "nothing blocked, ") + how);
            ++port;
            // Each datagram carries the time of its send: the listener says
            // how many it heard, and the median and longest wait.
            BackgroundProgram listener(
                *ns,
                {kPython, "-c",
                 "import socket, sys, time\n"
                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "s.bind(('127.0.0.1', int(sys.argv[1]))); s.settimeout(0.5)\n"
                 "print('listening', file=sys.stderr, flush=True)\n"
                 "waits = {}; end = time.monotonic() + 20\n"
                 "while time.monotonic() < end and len(waits) < 20:\n"
                 "    try: i, sent = s.recv(100).split()\n"
                 "    except OSError: continue\n"
                 "    waits[i] = time.monotonic() - float(sent)\n"
                 "w = sorted(waits.values()) or [0]\n"
                 "print('heard %d median %.3f longest %.3f late %d' %\n"
                 "      (len(waits), w[len(w) // 2], w[-1], sum(x >= 1.9 for x in w)), file=sys.stderr, flush=True)\n",
                 std::to_string(port)},
                work.path() / ("listener-" + std::to_string(port) + ".err"));
            ASSERT_TRUE(
                testing::waitUntil([&] { return listener.errorOutput().find("listening") != std::string::npos; }, 10s))
                << listener.errorOutput();
            const auto sent = ns->run({kPython, "-c",
                                       "import os, signal, socket, sys, time\n"
                                       "os.setgid(65530); os.setuid(65530)\n"
                                       "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                                       "how, port = sys.argv[1], int(sys.argv[2])\n"
                                       "def send(i):\n"
                                       "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                       "    said = b'%d %f' % (i, time.monotonic())\n"
                                       "    if how == 'connected':\n"
                                       "        s.connect(('127.0.0.1', port)); s.send(said)\n"
                                       "    else:\n"
                                       "        s.sendto(said, ('127.0.0.1', port))\n"
                                       "    s.close()\n"
                                       "for i in range(20):\n"
                                       "    if how != 'child':\n"
                                       "        send(i)\n"
                                       "    elif os.fork() == 0:\n"
                                       "        send(i); os._exit(0)\n"
                                       "    time.sleep(0.1)\n",
                                       how, std::to_string(port)},
                                      30s);
            EXPECT_TRUE(sent.succeeded()) << sent.standardError;
            ASSERT_TRUE(listener.waitForExit(30s)) << listener.errorOutput();
            const auto said = listener.errorOutput();
            int heard = -1, late = -1;
            double median = -1, longest = -1;
            const auto at = said.find("heard ");
            ASSERT_NE(at, std::string::npos) << said;
            ASSERT_EQ(std::sscanf(said.c_str() + at, "heard %d median %lf longest %lf late %d", &heard, &median,
                                  &longest, &late),
                      4)
                << said;
            std::cout << "[ closed at once ] " << (blocked ? "blocked, " : "none, ") << how << ": heard " << heard
                      << " of 20, median wait " << median << " s, longest " << longest << " s, " << late
                      << " waited 1.9 s or more" << std::endl;
            EXPECT_EQ(heard, 20);
            // The give-up's wait is 2 seconds at least (a timer, however
            // fast the machine): nearly all of it is still far more than a
            // busy machine's turn of the search takes, and only a stall of
            // the whole machine holds one or two that long.
            EXPECT_LE(late, 2) << said;
        }
    }
}

// Link-local addresses (a veth's fe80:: address, 169.254/16 on loopback) and
// the multicast DNS group: a user's flows there are judged as any other, so
// that a proxy on the local link carries neither a blocked app nor a blocked
// site. An allowed program of the same user still reaches them, and root's
// services reach them unjudged as before.
// Its child is user 65521, whom no other test runs as: a socket the filter
// does not find at once is judged by every program its user runs on the
// machine, other tests' blocked copies among them.
TEST_F(SiftwallNfqueueTest, AUsersFlowsToTheLocalLinkAndMulticastAreJudgedAsAnyOther) {
    for (const auto& command :
         {std::vector<std::string>{"ip", "addr", "add", "169.254.7.7/16", "dev", "lo"},
          {"ip", "link", "add", "swv0", "type", "veth", "peer", "name", "swv1"},
          {"ip", "link", "set", "swv0", "up"},
          {"ip", "link", "set", "swv1", "up"},
          {"ip", "-6", "addr", "add", "fe80::9/64", "dev", "swv0", "nodad"},
          {"ip", "link", "set", "lo", "multicast", "on"},
          {"ip", "route", "add", "224.0.0.0/4", "dev", "lo"}}) {
        const auto made = ns->run(command);
        if (!made.succeeded()) GTEST_SKIP() << command[1] << ": " << made.standardError;
    }
    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}, {"blockedDomains", {"blocked.test"}}});
    const auto app = blockedPython();
    // Echo servers on both link-local addresses (9100, and 80 for plain
    // HTTP) and a member of the multicast DNS group that answers.
    BackgroundProgram servers(
        *ns,
        {kPython, "-c",
         "import socket, struct, sys, threading\n"
         "def serve(c):\n"
         "    with c:\n"
         "        while True:\n"
         "            d = c.recv(4096)\n"
         "            if not d: break\n"
         "            c.sendall(b'echo:' + d)\n"
         "def listen(family, address):\n"
         "    s = socket.socket(family)\n"
         "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "    s.bind(address); s.listen(50)\n"
         "    def loop():\n"
         "        while True:\n"
         "            c, _ = s.accept()\n"
         "            threading.Thread(target=serve, args=(c,), daemon=True).start()\n"
         "    threading.Thread(target=loop, daemon=True).start()\n"
         "scope = socket.if_nametoindex('swv0')\n"
         "for port in (9100, 80):\n"
         "    listen(socket.AF_INET, ('169.254.7.7', port))\n"
         "    listen(socket.AF_INET6, ('fe80::9', port, 0, scope))\n"
         "m = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
         "m.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "m.bind(('224.0.0.251', 5353))\n"
         "m.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,\n"
         "             socket.inet_aton('224.0.0.251') + socket.inet_aton('127.0.0.1'))\n"
         "print('serving', file=sys.stderr, flush=True)\n"
         "while True:\n"
         "    d, a = m.recvfrom(2000)\n"
         "    m.sendto(b'echo:' + d, a)\n"},
        work.path() / "link-servers.err");
    ASSERT_TRUE(testing::waitUntil([&] { return servers.errorOutput().find("serving") != std::string::npos; }, 10s))
        << servers.errorOutput();
    auto filter = startSiftwall("filter");
    // What reached its server: each link-local address's echo, the
    // multicast group's answer, a plain HTTP request for the blocked site
    // at each link-local address.
    const std::string client =
        "import os, socket, sys\n"
        "if sys.argv[1] != '0':\n"
        "    os.setgid(int(sys.argv[1])); os.setuid(int(sys.argv[1]))\n"
        "scope = socket.if_nametoindex('swv0')\n"
        "def tcp(family, address, data):\n"
        "    try:\n"
        "        with socket.socket(family) as s:\n"
        "            s.settimeout(3); s.connect(address); s.sendall(data)\n"
        "            return int(s.recv(100).startswith(b'echo:'))\n"
        "    except OSError:\n"
        "        return 0\n"
        "def group():\n"
        "    try:\n"
        "        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:\n"
        "            u.settimeout(3)\n"
        "            u.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('127.0.0.1'))\n"
        "            u.sendto(b'payload', ('224.0.0.251', 5353))\n"
        "            return int(u.recvfrom(100)[0].startswith(b'echo:'))\n"
        "    except OSError:\n"
        "        return 0\n"
        "site = b'GET / HTTP/1.1\\r\\nHost: blocked.test\\r\\n\\r\\n'\n"
        "print('169.254 %d, fe80 %d, mdns %d, site at 169.254 %d, site at fe80 %d' % (\n"
        "    tcp(socket.AF_INET, ('169.254.7.7', 9100), b'hi'),\n"
        "    tcp(socket.AF_INET6, ('fe80::9', 9100, 0, scope), b'hi'), group(),\n"
        "    tcp(socket.AF_INET, ('169.254.7.7', 80), site),\n"
        "    tcp(socket.AF_INET6, ('fe80::9', 80, 0, scope), site)))\n";
    struct Case {
        const char* who;
        std::string program;
        const char* user;
        const char* reached;
    };
    for (const Case& c : std::vector<Case>{
             {"the blocked app of a user", app.string(), "65521",
              "169.254 0, fe80 0, mdns 0, site at 169.254 0, site at fe80 0"},
             {"an allowed program of a user", kPython, "65521",
              "169.254 1, fe80 1, mdns 1, site at 169.254 0, site at fe80 0"},
             {"root's own", kPython, "0", "169.254 1, fe80 1, mdns 1, site at 169.254 1, site at fe80 1"}}) {
        const auto result = ns->run({c.program, "-c", client, c.user}, 60s);
        EXPECT_EQ(trimmed(result.standardOutput), c.reached)
            << c.who << ": " << result.standardError << filter->errorOutput().substr(0, 3000);
    }
}

// A user's program on the user's own FUSE mount (squashfuse, without
// allow_other): not even root can open it, so
// nothing tells what it is. While the policy blocks an app, its flows are
// refused, as a name that cannot be read is, and the log says why; while the
// policy blocks none, they pass as an unknown app's.
// Its child is user 65522, whom no other test runs as: a socket the filter
// does not find at once is judged by every program its user runs on the
// machine, other tests' blocked copies among them.
TEST_F(SiftwallNfqueueTest, AUsersProgramThatCannotBeReadIsRefusedWhileAnAppIsBlocked) {
    for (const char* tool : {"/usr/bin/squashfuse", "/usr/bin/mksquashfs"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
    writePolicy(json::object());
    const auto app = blockedPython();
    const auto content = work.path() / "content", image = work.path() / "programs.sqfs", mount = work.path() / "mnt";
    std::filesystem::create_directories(content);
    std::filesystem::copy_file(app, content / "blocked-python");
    ASSERT_TRUE(testing::runProgram({"/usr/bin/mksquashfs", content.string(), image.string(), "-quiet", "-noappend"})
                    .succeeded());
    std::filesystem::create_directories(mount);
    ASSERT_EQ(::chown(mount.c_str(), 65522, 65522), 0);
    startServers();
    auto filter = startSiftwall("filter");
    // Three connections of its own; then one whose socket it sends inside an
    // SCM_RIGHTS message to itself at once and keeps in flight past the
    // filter's give-up, behind a heap of descriptors that slows the first
    // look: no holder is found, and its user's programs judge it.
    const std::string connects =
        "import array, os, resource, select, socket, time\n"
        "done = 0\n"
        "for _ in range(3):\n"
        "    try:\n"
        "        socket.create_connection(('127.0.0.1', 9000), timeout=5).close()\n"
        "        done += 1\n"
        "    except OSError:\n"
        "        pass\n"
        "a, b = socket.socketpair()\n"
        "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "held = [os.dup(a.fileno()) for _ in range(min(40000, soft - 64))]\n"
        "c = socket.socket(); c.setblocking(False); c.connect_ex(('127.0.0.1', 9000))\n"
        "a.sendmsg([b'x'], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array('i', [c.fileno()]))])\n"
        "c.close(); time.sleep(3)\n"
        "_, extra, _, _ = b.recvmsg(1, socket.CMSG_SPACE(4))\n"
        "c = socket.socket(fileno=array.array('i', extra[0][2])[0])\n"
        "waiting = select.poll(); waiting.register(c, select.POLLOUT); waiting.poll(5000)\n"
        "kept = 0\n"
        "if c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:\n"
        "    try: c.getpeername(); kept = 1\n"
        "    except OSError: pass\n"
        "print('connected %d of 3, in flight %d of 1' % (done, kept))\n";
    // Root opens /dev/fuse and mounts it for uid 65522 without allow_other
    // (what fusermount3 does for a user, where users may open the device);
    // squashfuse serves it as that user. All inside one mount namespace of
    // the test's own, gone with it.
    const std::string mountAndRun =
        "import ctypes, os, subprocess, sys\n"
        "image, mount, code = sys.argv[1:4]\n"
        "import resource\n"
        "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
        "def user():\n"
        "    os.setgroups([]); os.setgid(65522); os.setuid(65522)\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "fd = os.open('/dev/fuse', os.O_RDWR)\n"
        "options = 'fd=%d,rootmode=40000,user_id=65522,group_id=65522' % fd\n"
        "if libc.mount(b'programs', mount.encode(), b'fuse.squashfuse', 0, options.encode()) != 0:\n"
        "    print('no mount: ' + os.strerror(ctypes.get_errno())); sys.exit(0)\n"
        "server = subprocess.Popen(['squashfuse', '-f', image, '/dev/fd/%d' % fd], pass_fds=(fd,),\n"
        "                          preexec_fn=user)\n"
        "os.close(fd)\n"
        "program = mount + '/blocked-python'\n"
        "if subprocess.run(['sh', '-c', 'for i in $(seq 100); do [ -x \"$0\" ] && exit 0; sleep 0.1; done; exit 1',\n"
        "                   program], preexec_fn=user).returncode != 0:\n"
        "    print('no mount: not served'); sys.exit(0)\n"
        "try:\n"
        "    os.close(os.open(program, os.O_RDONLY))\n"
        "    print('root reads the mount'); sys.exit(0)\n"
        "except PermissionError:\n"
        "    pass\n"
        "run = subprocess.run([program, '-c', code], preexec_fn=user, capture_output=True, text=True)\n"
        "print(run.stdout.strip() + run.stderr.strip())\n"
        "libc.umount2(mount.encode(), 2)\n"
        "server.wait()\n";
    auto runFromTheMount = [&] {
        const auto result = ns->run({kPython, "-c", mountAndRun, image.string(), mount.string(), connects}, 60s);
        return trimmed(result.standardOutput) + trimmed(result.standardError);
    };
    const std::string unblocked = runFromTheMount();
    if (unblocked.starts_with("no mount")) GTEST_SKIP() << "a user cannot mount FUSE here: " << unblocked;
    EXPECT_EQ(unblocked, "connected 3 of 3, in flight 1 of 1") << "no app blocked: " << filter->errorOutput().substr(0, 3000);

    writePolicy({{"blockedAppTeamIds", {kBlockedTeam}}});
    post("local.mirelane.policy.changed");
    ASSERT_TRUE(testing::waitUntil(
        [&] { return filter->errorOutput().find("1 apps") != std::string::npos; }, 10s))
        << filter->errorOutput();
    EXPECT_EQ(runFromTheMount(), "connected 0 of 3, in flight 0 of 1") << filter->errorOutput().substr(0, 3000);
    EXPECT_NE(filter->errorOutput().find(") runs a program that cannot be read"), std::string::npos)
        << filter->errorOutput().substr(0, 3000);
    EXPECT_NE(filter->errorOutput().find("program that cannot be read"), std::string::npos)
        << filter->errorOutput().substr(0, 3000);
    EXPECT_EQ(probe({"http", "127.0.0.1", "allowed.test", "--user", "65522"}), "ok")
        << "an allowed program of that user, run from where root reads it";
}


#endif

}  // namespace
}  // namespace mirelane
