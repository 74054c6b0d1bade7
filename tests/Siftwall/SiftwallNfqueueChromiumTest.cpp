// Debian's Chromium, headless, through the real Siftwall on the NFQUEUE
// backend: what a browser sends (its hello's size, its extensions, QUIC) is
// not what hand-made hellos send, and changes with its versions. In a
// network namespace of its own, its loopback at the common 1500-byte MTU so
// that a large hello spans segments as on a real link; the sites are
// tests/tools/browser_servers.py on loopback addresses. Needs root, network
// namespaces and iptables (skips with a message without them); chromium,
// openssl and python3 come with scripts/bootstrap.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Paths.h"
#include "support/NetNamespace.h"
#include "support/TempRoot.h"
#include "NfqueueNamespaceTest.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

#if defined(SIFTWALL_BINARY)

constexpr const char* kChromium = "/usr/bin/chromium";
// The program the wrapper script runs, whose content the signer table names.
constexpr const char* kChromiumProgram = "/usr/lib/chromium/chromium";
constexpr const char* kAllowedAddress = "127.0.0.2";
constexpr const char* kBlockedAddress = "127.0.0.1";
const std::string kBrowserServers = std::string(MIRELANE_SOURCE_DIR) + "/tests/tools/browser_servers.py";

// Lines of the servers' record that begin with `head`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& head) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(head)) lines.push_back(line);
    return lines;
}

class SiftwallNfqueueChromiumTest : public testing::NfqueueNamespaceTest {
protected:
    SiftwallNfqueueChromiumTest() : NfqueueNamespaceTest("cr") {}

    int profiles = 0;

    void SetUp() override {
        NfqueueNamespaceTest::SetUp();
        if (setUpStopped()) return;
        ASSERT_TRUE(std::filesystem::exists(kChromium)) << "scripts/bootstrap installs chromium";
        ASSERT_TRUE(std::filesystem::exists(kChromiumProgram));
        startServers();
    }

    void startServers() {
        const auto made = makeCertificate();
        ASSERT_TRUE(made) << "openssl could not make the test certificate";
        const auto& [key, cert] = *made;
        servers = std::make_unique<testing::BackgroundProgram>(
            *ns,
            std::vector<std::string>{"/usr/bin/python3", kBrowserServers, "--cert", cert.string(), "--key",
                                     key.string(), "--addresses",
                                     std::string(kBlockedAddress) + "," + kAllowedAddress},
            work.path() / "servers.err");
        ASSERT_TRUE(testing::waitUntil([&] { return seen().find("serving") != std::string::npos; }, 10s)) << seen();
    }
    std::string seen() const { return servers->errorOutput(); }
    std::size_t seenCount(const std::string& head) const { return linesStartingWith(seen(), head).size(); }

    std::unique_ptr<testing::BackgroundProgram> startSiftwall(const std::string& name) {
        return NfqueueNamespaceTest::startSiftwall(name, 9);
    }

    // The browser's command line: a fresh profile each time, the test's two
    // names on their loopback addresses and every other name unresolved, no
    // upgrade of http to https, nothing in the background.
    std::vector<std::string> chromium(const std::vector<std::string>& extra) {
        const auto profile = work.path() / ("profile-" + std::to_string(++profiles));
        std::vector<std::string> command{
            "/usr/bin/env",
            "HOME=" + work.path().string(),
            kChromium,
            "--headless=new",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-dev-shm-usage",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-extensions",
            "--no-proxy-server",
            "--ignore-certificate-errors",
            "--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,HttpsFirstModeV2ForTypicallySecureUsers",
            "--user-data-dir=" + profile.string(),
            std::string("--host-resolver-rules=MAP allowed.test ") + kAllowedAddress + ", MAP blocked.test " +
                kBlockedAddress + ", MAP * ~NOTFOUND",
        };
        command.insert(command.end(), extra.begin(), extra.end());
        return command;
    }
    struct Load {
        std::string page;
        std::chrono::milliseconds took{};
        bool ended = false;
    };
    // One page load to its end: the page's DOM as the browser printed it.
    Load load(const std::string& url) {
        const auto started = std::chrono::steady_clock::now();
        const auto result = ns->run(chromium({"--dump-dom", url}), 90s);
        Load l;
        l.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        l.ended = !result.timedOut;
        l.page = result.standardOutput;
        return l;
    }

    // The UDP datagrams to `address`:443 that left the browser, counted
    // before the filter's chain decides them.
    void countDatagramsTo(const std::string& address) {
        ASSERT_TRUE(ns->run({"iptables", "-w", "-I", "OUTPUT", "1", "-p", "udp", "-d", address, "--dport", "443"})
                        .succeeded());
    }
    std::uint64_t datagramsSentTo(const std::string& address) {
        const auto listed = ns->run({"iptables", "-w", "-L", "OUTPUT", "-n", "-v", "-x"}).standardOutput;
        std::istringstream in(listed);
        for (std::string line; std::getline(in, line);) {
            if (line.find(address) == std::string::npos || line.find("dpt:443") == std::string::npos) continue;
            std::istringstream fields(line);
            std::uint64_t packets = 0;
            if (fields >> packets) return packets;
        }
        return 0;
    }

    static void writePolicy(const json& policy) {
        json full{{"blockedDomains", json::array()},
                  {"blockedCategories", json::array()},
                  {"blockedAppTeamIds", json::array()},
                  {"competitionMode", false}};
        full.update(policy);
        testing::overwriteFile(Paths::appSupport() / "policy.json", full.dump());
    }
    static void writeSigners(const json& table) { testing::overwriteFile(Paths::codeSignerTable(), table.dump()); }
};

// Allowed pages load over https and http; a blocked name fails at once over
// https and http, and its forced QUIC never reaches the listener; whether
// or not the signer table knows Chromium (as Chrome). The sizes of what the
// browser sent go to the test's log.
TEST_F(SiftwallNfqueueChromiumTest, ChromiumLoadsAllowedPagesAndIsRefusedBlockedOnesOnEveryTransport) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    const auto digest = SignerTable::contentDigest(kChromiumProgram);
    ASSERT_TRUE(digest) << kChromiumProgram;
    struct Signers {
        const char* what;
        json table;
    };
    const std::vector<Signers> signers{
        {"Chromium unknown to the signer table", json::object()},
        {"Chromium signed as Chrome",
         json{{*digest, {{"teamId", "EQHXZ8M8AV"}, {"signingId", "com.google.Chrome"}}}}},
    };
    for (const auto& s : signers) {
        SCOPED_TRACE(s.what);
        writeSigners(s.table);
        auto filter = startSiftwall(std::to_string(profiles));

        // Allowed: the pages arrive, each by the way it was asked for.
        const std::string httpsRequest = "request https " + std::string(kAllowedAddress) + " allowed.test";
        const std::string httpRequest = "request http " + std::string(kAllowedAddress) + " allowed.test";
        const std::string hello = "clienthello " + std::string(kAllowedAddress);
        const auto before = std::array{seenCount(httpsRequest), seenCount(httpRequest), seenCount(hello)};
        const auto https = load("https://allowed.test/");
        EXPECT_NE(https.page.find("served allowed.test"), std::string::npos) << https.page << filter->errorOutput();
        EXPECT_GT(seenCount(httpsRequest), before[0]) << seen();
        const auto http = load("http://allowed.test/");
        EXPECT_NE(http.page.find("served allowed.test"), std::string::npos) << http.page << filter->errorOutput();
        EXPECT_GT(seenCount(httpRequest), before[1]) << "plain http, not upgraded: " << seen();
        const auto hellos = linesStartingWith(seen(), hello);
        ASSERT_GT(hellos.size(), before[2]) << seen();

        // Forced QUIC to the allowed name: its Initial reaches the listener
        // (which answers nothing; the browser is stopped once it is seen).
        {
            testing::BackgroundProgram quic(
                *ns, chromium({"--enable-quic", "--origin-to-force-quic-on=allowed.test:443", "--dump-dom",
                               "https://allowed.test/"}),
                work.path() / "quic-allowed.err");
            const std::string head = "datagram " + std::string(kAllowedAddress);
            const auto before = seenCount(head);
            EXPECT_TRUE(testing::waitUntil([&] { return seenCount(head) > before; }, 60s)) << seen();
            std::this_thread::sleep_for(300ms);  // the rest of its first flight
            quic.kill(SIGKILL);
            std::cout << "[ chromium ] " << s.what << ": ClientHello record (bytes, its handshake's bytes): "
                      << hellos.back().substr(hellos.back().rfind(kAllowedAddress) + std::strlen(kAllowedAddress) + 1)
                      << "; QUIC datagrams of the first flight (bytes):";
            const auto datagrams = linesStartingWith(seen(), head);
            for (auto d = datagrams.begin() + static_cast<std::ptrdiff_t>(before); d != datagrams.end(); ++d)
                std::cout << " " << d->substr(head.size() + 1);
            std::cout << std::endl;
        }

        // Blocked over TCP: the browser learns of it at once (a reset, not a
        // wait for a time-out), and nothing of it reaches the server.
        for (const std::string scheme : {"https", "http"}) {
            const auto blocked = load(scheme + "://blocked.test/");
            EXPECT_TRUE(blocked.ended) << scheme;
            // Its time is the browser's own start and end, as an allowed
            // page's is, give or take a busy machine's delays: a browser left
            // waiting for an answer takes far longer, or never ends.
            EXPECT_LT(blocked.took, https.took + 25s) << scheme << ": the browser was left to wait";
            EXPECT_EQ(blocked.page.find("served blocked.test"), std::string::npos) << scheme << ": " << blocked.page;
            std::cout << "[ chromium ] " << s.what << ": " << scheme << "://blocked.test/ ended after "
                      << blocked.took.count() << " ms (the allowed https page " << https.took.count() << " ms)"
                      << std::endl;
        }
        EXPECT_EQ(seenCount("request https " + std::string(kBlockedAddress)), 0u) << seen();
        EXPECT_EQ(seenCount("request http " + std::string(kBlockedAddress)), 0u) << seen();
        EXPECT_EQ(seenCount("handshake " + std::string(kBlockedAddress)), 0u) << "no blocked hello is answered";

        // Blocked over forced QUIC: its Initials leave the browser, again and
        // again, and none reaches the listener.
        {
            countDatagramsTo(kBlockedAddress);
            const auto sent = datagramsSentTo(kBlockedAddress);
            testing::BackgroundProgram quic(
                *ns, chromium({"--enable-quic", "--origin-to-force-quic-on=blocked.test:443", "--dump-dom",
                               "https://blocked.test/"}),
                work.path() / "quic-blocked.err");
            EXPECT_TRUE(testing::waitUntil(
                [&] {
                    std::this_thread::sleep_for(100ms);  // each look runs iptables
                    return datagramsSentTo(kBlockedAddress) >= sent + 2;
                },
                60s))
                << "the browser sent no QUIC to the blocked name: " << quic.errorOutput();
            quic.kill(SIGKILL);
            EXPECT_EQ(seenCount("datagram " + std::string(kBlockedAddress)), 0u) << seen();
            ASSERT_TRUE(ns->run({"iptables", "-w", "-D", "OUTPUT", "-p", "udp", "-d", kBlockedAddress, "--dport",
                                 "443"})
                            .succeeded());
        }

        filter->kill(SIGTERM);
        EXPECT_TRUE(filter->exitedWith(0)) << filter->errorOutput();
    }
}

// Chromium speaking QUIC version 2 (RFC 9369) from its first Initial on: to
// an allowed name its Initials reach the listener, as version 2; to a blocked
// name, none does.
TEST_F(SiftwallNfqueueChromiumTest, ChromiumOverQuicVersion2IsJudgedByItsName) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    auto filter = startSiftwall("v2");
    auto quicTo = [&](const std::string& name) {
        return chromium({"--enable-quic", "--quic-version=RFCv2", "--origin-to-force-quic-on=" + name + ":443",
                         "--dump-dom", "https://" + name + "/"});
    };
    {
        testing::BackgroundProgram quic(*ns, quicTo("allowed.test"), work.path() / "v2-allowed.err");
        const std::string head = "datagram " + std::string(kAllowedAddress) + " ";
        EXPECT_TRUE(testing::waitUntil([&] { return seenCount(head) > 0; }, 60s)) << seen() << filter->errorOutput();
        quic.kill(SIGKILL);
        const auto datagrams = linesStartingWith(seen(), head);
        ASSERT_FALSE(datagrams.empty());
        EXPECT_TRUE(datagrams.front().ends_with(" 6b3343cf")) << "not version 2: " << datagrams.front();
    }
    {
        countDatagramsTo(kBlockedAddress);
        const auto sent = datagramsSentTo(kBlockedAddress);
        testing::BackgroundProgram quic(*ns, quicTo("blocked.test"), work.path() / "v2-blocked.err");
        EXPECT_TRUE(testing::waitUntil(
            [&] {
                std::this_thread::sleep_for(100ms);  // each look runs iptables
                return datagramsSentTo(kBlockedAddress) >= sent + 2;
            },
            60s))
            << "the browser sent no QUIC to the blocked name: " << quic.errorOutput();
        quic.kill(SIGKILL);
        EXPECT_EQ(seenCount("datagram " + std::string(kBlockedAddress)), 0u) << seen();
        ASSERT_TRUE(
            ns->run({"iptables", "-w", "-D", "OUTPUT", "-p", "udp", "-d", kBlockedAddress, "--dport", "443"})
                .succeeded());
    }
    // The browser's datagrams may still wait in the queue on a busy machine.
    EXPECT_TRUE(testing::waitUntil(
        [&] { return filter->errorOutput().find("Blocked domain (sni): blocked.test") != std::string::npos; }, 10s))
        << filter->errorOutput();
    filter->kill(SIGTERM);
    EXPECT_TRUE(filter->exitedWith(0)) << filter->errorOutput();
}

// A program of the child's own between the browser and the sites: a relay
// that puts an empty handshake record (which a TLS server skips) before the
// browser's hello. The name behind it is read all the same: an allowed page
// loads through it, a blocked one never reaches its server.
TEST_F(SiftwallNfqueueChromiumTest, ARelayThatPutsAnEmptyRecordBeforeTheHelloChangesNothing) {
    writePolicy({{"blockedDomains", {"blocked.test"}}});
    writeSigners(json::object());
    auto filter = startSiftwall("relay");
    const std::string relayScript = std::string(MIRELANE_SOURCE_DIR) + "/tests/tools/record_relay.py";
    // Port 8443 of each site's address, relayed to its port 443.
    testing::BackgroundProgram relay(
        *ns,
        {"/usr/bin/python3", relayScript, "1603010000", "--user", "65534",
         std::string(kBlockedAddress) + ":8443=" + kBlockedAddress + ":443",
         std::string(kAllowedAddress) + ":8443=" + kAllowedAddress + ":443"},
        work.path() / "relay.err");
    ASSERT_TRUE(testing::waitUntil([&] { return relay.errorOutput().find("relaying") != std::string::npos; }, 10s))
        << relay.errorOutput();

    const auto allowed = load("https://allowed.test:8443/");
    EXPECT_NE(allowed.page.find("served allowed.test"), std::string::npos) << allowed.page << filter->errorOutput();
    EXPECT_NE(relay.errorOutput().find(std::string("relayed ") + kAllowedAddress + ":443"), std::string::npos)
        << "the page came through the relay: " << relay.errorOutput();

    const auto blocked = load("https://blocked.test:8443/");
    EXPECT_TRUE(blocked.ended);
    EXPECT_EQ(blocked.page.find("served blocked.test"), std::string::npos) << blocked.page;
    EXPECT_NE(relay.errorOutput().find(std::string("relayed ") + kBlockedAddress + ":443"), std::string::npos)
        << "the browser went through the relay: " << relay.errorOutput();
    EXPECT_EQ(seenCount("handshake " + std::string(kBlockedAddress)), 0u) << "no blocked hello is answered: " << seen();
    EXPECT_NE(filter->errorOutput().find("Blocked domain (sni): blocked.test"), std::string::npos)
        << filter->errorOutput();
    std::cout << "[ chromium ] through the relay: https://blocked.test:8443/ ended after " << blocked.took.count()
              << " ms (the allowed page " << allowed.took.count() << " ms)" << std::endl;
    filter->kill(SIGTERM);
    EXPECT_TRUE(filter->exitedWith(0)) << filter->errorOutput();
}

#endif

}  // namespace
}  // namespace mirelane
