// The real Siftwall program (and, where it says so, the daemon beside it) on a
// temporary root.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MirelanePlatform/SignerTable.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

#ifdef SIFTWALL_BINARY

using testing::DaemonProcess;
using testing::waitUntil;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class SiftwallProcessTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::TempDir logs;
    std::filesystem::path support() const { return root.path() / "Library/Application Support/Mirelane"; }
    // The filter's own file log, named for it.
    std::filesystem::path sharedLog() const { return root.path() / "Library/Logs/Mirelane/mirelane-siftwall.txt"; }
    std::filesystem::path flowSocket() const { return root.path() / "var/run/mirelane/siftwall-flows.sock"; }
    std::filesystem::path daemonSocket() const { return root.path() / "var/run/mirelane/mirelaned.sock"; }
};

TEST_F(SiftwallProcessTest, AnswersFlowsOnStandardInputAndEndsWithIt) {
    ProcessRequest request;
    request.argv = {SIFTWALL_BINARY, "--flows", "-"};
    request.stdinData = R"({"event":"new","id":"f1","remoteHost":"203.0.113.5","remotePort":"443"})" "\n";
    request.environment = {{"MIRELANE_ROOT", root.path().string()}};
    request.timeout = 20s;
    const auto result = ProcessRunner::shared().run(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 0) << result->standardError;
    // A host-less flow to port 443: its first bytes are asked for, for the server name.
    EXPECT_EQ(result->standardOutput, R"({"id":"f1","verdict":"peek","peekBytes":4096})" "\n");
    const std::string log = testing::fileContents(sharedLog());
    EXPECT_NE(log.find("] FilterDataProvider.startFilter(completionHandler:): Siftwall start: build=1.0.1/421 pid="),
              std::string::npos)
        << log;
    EXPECT_NE(result->standardError.find("Mirelane content filter stopped: inputClosed"), std::string::npos);
}

TEST_F(SiftwallProcessTest, RefusesUnknownArguments) {
    ProcessRequest request;
    request.argv = {SIFTWALL_BINARY, "--flows", "somewhere"};
    request.environment = {{"MIRELANE_ROOT", root.path().string()}};
    const auto result = ProcessRunner::shared().run(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 2);
}

// A --connect-cgroup that is no cgroup v2 folder would leave every connect
// unrecorded: the filter does not start, and says why, before anything else
// (even unprivileged).
TEST_F(SiftwallProcessTest, RefusesAConnectCgroupThatIsNoCgroupV2Folder) {
    testing::overwriteFile(logs.path() / "file", "x");
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {logs.path(), "not a folder of a cgroup v2 hierarchy"},
        {logs.path() / "file", "not a folder"},
        {logs.path() / "missing", "No such file or directory"},
    };
    for (const auto& [path, why] : cases) {
        ProcessRequest request;
        request.argv = {SIFTWALL_BINARY, "--flow-source", "nfqueue", "--connect-cgroup", path.string()};
        request.environment = {{"MIRELANE_ROOT", root.path().string()}};
        request.timeout = 20s;
        const auto result = ProcessRunner::shared().run(request);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exitStatus, 2) << path << ": " << result->standardError;
        EXPECT_NE(result->standardError.find("Siftwall: error: --connect-cgroup " + path.string() + ": " + why),
                  std::string::npos)
            << result->standardError;
    }
}

TEST_F(SiftwallProcessTest, ScriptedSettingsFailureEndsAStandardInputRun) {
    std::filesystem::create_directories(root.path() / "var/db/mirelane/sim");
    testing::overwriteFile(root.path() / "var/db/mirelane/sim/flow-source.json",
                           R"({"applySettingsError":"refused by the sandbox"})");
    ProcessRequest request;
    request.argv = {SIFTWALL_BINARY, "--flows", "-"};
    request.stdinData = R"({"event":"new","id":"f1"})" "\n";
    request.environment = {{"MIRELANE_ROOT", root.path().string()}};
    request.timeout = 20s;
    const auto result = ProcessRunner::shared().run(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitStatus, 1);
    EXPECT_EQ(result->standardOutput, "");
    EXPECT_EQ(occurrences(result->standardError, "Failed to apply filter settings: refused by the sandbox"), 1u);
    EXPECT_FALSE(std::filesystem::exists(support() / "filter-state.json"));
    EXPECT_EQ(testing::fileContents(sharedLog()).find("Siftwall start"), std::string::npos);
}

#ifdef MIRELANED_BINARY
// As a new user tries it with scripts/run: the daemon, then the filter.
TEST_F(SiftwallProcessTest, RunsBesideTheDaemonAndReloadsOnItsRuleChanges) {
    DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err");
    ASSERT_TRUE(waitUntil(
        [&] {
            return std::filesystem::exists(daemonSocket()) &&
                   testing::requestHTTP(daemonSocket(), "GET", "/status").status == 200;
        },
        15s))
        << daemon.errorOutput();
    DaemonProcess filter(SIFTWALL_BINARY, root.path(), logs.path() / "filter.err");

    // The start line within 2 s, the first heartbeat's file soon after.
    const std::string startLine = "Siftwall start: build=1.0.1/421 pid=" + std::to_string(filter.pid()) +
                                  " bindEpoch=nil";
    EXPECT_TRUE(waitUntil([&] { return testing::fileContents(sharedLog()).find(startLine) != std::string::npos; }, 2s))
        << testing::fileContents(sharedLog()) << filter.errorOutput();
    const auto statePath = support() / "filter-state.json";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(statePath); }, 5s)) << filter.errorOutput();
    struct stat st {};
    ASSERT_EQ(::stat(statePath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const json state = json::parse(testing::fileContents(statePath));
    EXPECT_EQ(state.size(), 24u);
    const json policy = json::parse(testing::fileContents(support() / "policy.json"));
    EXPECT_EQ(state["blockedDomainsCount"], policy["blockedDomains"].size());
    EXPECT_EQ(state["blockedCategoriesCount"], policy["blockedCategories"].size());
    EXPECT_EQ(state["blockedAppTeamIdsCount"], policy["blockedAppTeamIds"].size());
    EXPECT_EQ(state["allowedDomainsCount"], policy["allowedDomains"].size());
    EXPECT_EQ(state["pid"], filter.pid());

    const auto diag = testing::requestHTTP(daemonSocket(), "GET", "/diag/filter");
    EXPECT_EQ(diag.status, 200);
    EXPECT_NE(diag.body.find("\"flowsTotal\""), std::string::npos) << diag.body;

    // A flow over the filter's socket.
    struct stat sock {};
    ASSERT_EQ(::stat(flowSocket().c_str(), &sock), 0);
    EXPECT_EQ(sock.st_mode & 0777, 0600u);
    {
        testing::UnixSocketClient client(flowSocket());
        ASSERT_TRUE(client.connected());
        client.send(R"({"event":"new","id":"f1","url":"https://example.com/"})" "\n");
        std::string answer;
        waitUntil([&] { return (answer += client.readAvailable(100ms)).find('\n') != std::string::npos; }, 5s);
        EXPECT_EQ(answer, R"({"id":"f1","verdict":"allow"})" "\n");
    }

    // A rule added through the API is loaded at once.
    const auto challenge = testing::requestHTTP(daemonSocket(), "POST", "/auth-challenge");
    ASSERT_EQ(challenge.status, 200);
    const json c = json::parse(challenge.body);
    const std::string secret = testing::fileContents(c["path"].get<std::string>());
    const std::size_t loadsBefore = occurrences(filter.errorOutput(), "Policy loaded:");
    const auto added = testing::requestHTTP(daemonSocket(), "POST", "/rules/add",
                                            R"({"type":"domain","target":"blocked.test","action":"block"})",
                                            c["nonce"].get<std::string>() + ":" + secret);
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_TRUE(waitUntil([&] { return occurrences(filter.errorOutput(), "Policy loaded:") > loadsBefore; }, 5s))
        << filter.errorOutput();


    // Flows decided under the new rule, as the sim's lines give them.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    testing::overwriteFile(support() / "open_tabs.json",
                           R"({"snapshot_at":)" + std::to_string(now.count()) +
                               R"(,"open_hosts":["example.com"],"today_hosts":[],"recent_30m_hosts":[]})");
    auto fixture = [](const std::string& name) {
        std::string hex =
            testing::fileContents(std::filesystem::path(MIRELANE_SOURCE_DIR) / "tests/Siftwall/fixtures" / name);
        while (!hex.empty() && hex.back() == '\n') hex.pop_back();
        return hex;
    };
    const std::string hello = fixture("openssl-blocked.test.hex");
    const std::string otherHello = fixture("openssl-www.example.org.hex");
    ASSERT_FALSE(hello.empty());
    ASSERT_FALSE(otherHello.empty());
    const std::string firefox = "/Applications/Firefox.app/Contents/MacOS/firefox";
    const std::string safari = "/Applications/Safari.app/Contents/MacOS/Safari";
    // The simulated Mac's browsers: files whose content the signer table
    // names (the paths alone would name no app).
    json signers = json::object();
    for (const auto& [exe, identity] : {std::pair{firefox, json{{"teamId", "43AQ936H96"}, {"signingId", "org.mozilla.firefox"}}},
                                        std::pair{safari, json{{"teamId", "apple"}, {"signingId", "com.apple.Safari"}}}}) {
        const auto file = Paths::under(exe);
        std::filesystem::create_directories(file.parent_path());
        testing::overwriteFile(file, "the program " + exe);
        signers[*SignerTable::contentDigest(file)] = identity;
    }
    std::filesystem::create_directories(Paths::codeSignerTable().parent_path());
    testing::overwriteFile(Paths::codeSignerTable(), signers.dump());
    const std::vector<std::pair<std::string, std::string>> conversation{
        {R"({"event":"new","id":"f1","url":"https://x.blocked.test/","exe":")" + firefox + R"("})",
         R"({"id":"f1","verdict":"drop"})"},
        {R"({"event":"new","id":"f2","url":"https://poki.com/","exe":")" + safari + R"("})",
         // Allowed (the waived block), and watched: a game site may change verdict.
         R"({"id":"f2","verdict":"peek","peekBytes":1})"},
        {R"({"event":"new","id":"f3","url":"https://poki.com/","exe":")" + firefox + R"("})",
         R"({"id":"f3","verdict":"drop"})"},
        {R"({"event":"new","id":"f4","remoteHost":"203.0.113.5","remotePort":"443","exe":"/usr/bin/curl"})",
         R"({"id":"f4","verdict":"peek","peekBytes":4096})"},
        {R"({"event":"data","id":"f4","hex":")" + hello + R"("})", R"({"id":"f4","verdict":"drop"})"},
        {R"({"event":"new","id":"f5","remoteHost":"203.0.113.5","remotePort":443,"exe":"/usr/bin/curl"})",
         R"({"id":"f5","verdict":"peek","peekBytes":4096})"},
        {R"({"event":"data","id":"f5","hex":")" + otherHello + R"("})", R"({"id":"f5","verdict":"allow"})"},
    };
    {
        testing::UnixSocketClient client(flowSocket());
        ASSERT_TRUE(client.connected());
        for (const auto& [line, expected] : conversation) {
            client.send(line + "\n");
            std::string answer;
            waitUntil([&] { return (answer += client.readAvailable(100ms)).find('\n') != std::string::npos; }, 5s);
            EXPECT_EQ(answer, expected + "\n") << line;
            if (line.find("\"f1\"") != std::string::npos) {
                std::string events = testing::fileContents(support() / "events.jsonl");
                events.pop_back();
                const json last = json::parse(events.substr(events.rfind('\n') + 1));
                EXPECT_EQ(last["kind"], "block");
                EXPECT_EQ(last["cat"], "filter");
                EXPECT_EQ(last["categories"], json({"blocklist"}));
            }
        }
    }
    json waived;
    ASSERT_TRUE(waitUntil(
        [&] {
            waived = json::parse(testing::fileContents(support() / "would_have_blocked.json"), nullptr, false);
            return waived.is_object();
        },
        5s));
    ASSERT_EQ(waived["events"].size(), 1u);
    EXPECT_EQ(waived["events"][0]["host"], "poki.com");

    filter.terminate();
    daemon.terminate();
    EXPECT_EQ(filter.waitForExit(), 0) << filter.errorOutput();
    EXPECT_EQ(daemon.waitForExit(), 0);
    EXPECT_NE(filter.errorOutput().find("Mirelane content filter stopped: terminated"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(flowSocket()));
}
#endif

#endif

}  // namespace
}  // namespace mirelane
