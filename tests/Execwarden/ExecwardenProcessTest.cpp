// The real Execwarden program on a temporary root, fed through a FIFO.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <sqlite3.h>
#include <cmath>

#include "MirelanePlatform/sim/SimCodeSigning.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

#ifdef EXECWARDEN_BINARY

using testing::DaemonProcess;
using testing::waitUntil;

// The program on the test's root; its answer lines on standard output.
class ExecwardenProcess : public DaemonProcess {
public:
    ExecwardenProcess(const std::filesystem::path& root, std::vector<std::string> args)
        : DaemonProcess(testing::ProgramLaunch{.binary = EXECWARDEN_BINARY,
                                               .root = root,
                                               .errorFile = root / "stderr.txt",
                                               .outputFile = root / "stdout.txt",
                                               .args = std::move(args),
                                               .env = {},
                                               .umask = std::nullopt}) {}
    // The answer lines written so far (other output, such as the file log's
    // one announcement, is not JSON and is left out).
    std::vector<json> answers() const {
        std::vector<json> out;
        std::istringstream in(output());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("{")) out.push_back(json::parse(line, nullptr, false));
        return out;
    }
};

class ExecwardenProcessTest : public ::testing::Test {
protected:
    ExecwardenProcessTest() {
        root.makeSystemFolders();
        feedPath = Paths::runDir() / "execwarden-feed";
        EXPECT_EQ(::mkfifo(feedPath.c_str(), 0600), 0);
        game = root.path() / "Applications/Game.app/Contents/MacOS/Game";
        std::filesystem::create_directories(game.parent_path());
        testing::overwriteFile(game, "game");
        signerTable = root.path() / "signers.json";
        testing::overwriteFile(signerTable,
                               json{{*SimCodeSigning::contentDigest(game), {{"teamId", "GAMETEAM01"}}}}.dump());
    }
    // Keeps the FIFO open for writing for the whole test, so lines go in whole.
    void send(const std::string& line) {
        if (feedWriter < 0) feedWriter = ::open(feedPath.c_str(), O_WRONLY);
        ASSERT_GE(feedWriter, 0);
        const std::string data = line + "\n";
        ASSERT_EQ(::write(feedWriter, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    ~ExecwardenProcessTest() override {
        if (feedWriter >= 0) ::close(feedWriter);
    }
    std::string gameLine() const {
        return json{{"kind", "exec"}, {"path", game.string()}, {"process", {{"pid", 10}, {"ruid", 501}}}}.dump();
    }
    std::filesystem::path heartbeat() const { return Paths::appSupport() / "es_heartbeat.txt"; }
    std::filesystem::path state() const { return Paths::appSupport() / "es-state.json"; }

    testing::TempRoot root;
    std::filesystem::path feedPath, game, signerTable;
    int feedWriter = -1;
};

TEST_F(ExecwardenProcessTest, RunsDecidesAndEndsWithStatusZeroOnEachTerminationSignal) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::filesystem::remove(heartbeat());
        std::filesystem::remove(state());
        testing::overwriteFile(Paths::appSupport() / "es_policy.json",
                               R"({"blockedTeamIds":["GAMETEAM01"],"tamperProtection":true})");
        ExecwardenProcess proc(root.path(), {"--sim-feed", feedPath.string(), "--signer-table", signerTable.string()});
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(state()); }, 3s)) << proc.errorOutput();
        const std::string beat = testing::fileContents(heartbeat());
        EXPECT_FALSE(beat.empty());
        EXPECT_EQ(beat.find_first_not_of("0123456789"), std::string::npos) << beat;
        const json s = json::parse(testing::fileContents(state()));
        EXPECT_EQ(s["lastAuthExecPath"], nullptr);
        EXPECT_EQ(s["lastAuthExecAt"], -1);
        EXPECT_EQ(s["esClientAlive"], true);
        EXPECT_EQ(s["tamperProtectionEnabled"], true);
        EXPECT_EQ(s.size(), 16u);

        send(gameLine());
        send(R"({"kind":"unlink","path":")" + state().string() + R"(","process":{"pid":11,"ruid":501}})");
        ASSERT_TRUE(waitUntil([&] { return proc.answers().size() == 2; }, 3s));
        EXPECT_EQ(proc.answers()[0], json::parse(R"({"answer":"deny","kind":"exec"})"));
        EXPECT_EQ(proc.answers()[1], json::parse(R"({"answer":"deny","kind":"unlink"})"));

        proc.signal(sig);
        EXPECT_EQ(proc.waitForExit(), 0);
        EXPECT_NE(proc.errorOutput().find("Mirelane ES extension running (tamper protection: true)"), std::string::npos)
            << proc.errorOutput();
        ::close(feedWriter);
        feedWriter = -1;
    }
}

// The open-tabs reader runs in the program: its first scan writes both files
// about five seconds after the start, with the sandbox's user in them.
TEST_F(ExecwardenProcessTest, OpenTabsFilesAppearAboutFiveSecondsAfterTheStart) {
    std::filesystem::create_directories(root.path() / "etc");
    testing::overwriteFile(root.path() / "etc/passwd", "alice:*:501:20:Alice:/Users/alice:/bin/zsh\n");
    const auto sessions = root.path() / "Users/alice/Library/Application Support/Google/Chrome/Default/Sessions";
    std::filesystem::create_directories(sessions);
    testing::overwriteFile(sessions.parent_path() / "History", "");
    std::string session("SNSS\x03\0\0\0", 8);
    // One navigation command: tab 4, index 0, "http://a.example/", no title.
    const std::string url = "http://a.example/";
    std::string body;
    auto u32 = [](std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    u32(body, 4);
    u32(body, 0);
    u32(body, static_cast<std::uint32_t>(url.size()));
    body += url + std::string((4 - url.size() % 4) % 4, '\0');
    u32(body, 0);
    std::string payload;
    u32(payload, static_cast<std::uint32_t>(body.size()));
    payload += body;
    session.push_back(static_cast<char>(payload.size() + 1));
    session.push_back('\0');
    session.push_back('\x06');
    session += payload;
    testing::overwriteFile(sessions / "Session_1", session);

    const auto started = std::chrono::steady_clock::now();
    ExecwardenProcess proc(root.path(), {"--sim-feed", feedPath.string(), "--signer-table", signerTable.string()});
    const auto openTabs = Paths::appSupport() / "open_tabs.json";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(openTabs); }, 9s)) << proc.errorOutput();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(Paths::appSupport() / "open_tabs_detail.json"); }, 2s));
    const json tabs = json::parse(testing::fileContents(openTabs));
    EXPECT_EQ(tabs["open_hosts"], json::parse(R"(["a.example"])"));
    EXPECT_EQ(tabs["fda_blocked"], false);
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.waitForExit(), 0);
}

// The screen-time reader runs in the program: about 7 s after the start it
// writes the sandbox user's minutes from a knowledgeC.db of our own making.
TEST_F(ExecwardenProcessTest, ScreenTimeFileAppearsAboutSevenSecondsAfterTheStart) {
    std::filesystem::create_directories(root.path() / "etc");
    testing::overwriteFile(root.path() / "etc/passwd", "kid:*:501:20:Kid:/Users/kid:/bin/zsh\n");
    const auto knowledge = root.path() / "Users/kid/Library/Application Support/Knowledge/knowledgeC.db";
    std::filesystem::create_directories(knowledge.parent_path());
    // Ten minutes of use that ended a minute ago (seconds since 2001).
    const double end = std::floor(toUnixSeconds(Clock::system().now())) - 60 - 978'307'200;
    const std::string sql = "CREATE TABLE ZOBJECT (ZSTREAMNAME TEXT, ZVALUESTRING TEXT, ZSTARTDATE REAL, ZENDDATE REAL);"
                            "INSERT INTO ZOBJECT VALUES ('/app/usage', 'com.example.Game', " +
                            std::to_string(end - 600) + ", " + std::to_string(end) + ");";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(knowledge.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    const auto started = std::chrono::steady_clock::now();
    ExecwardenProcess proc(root.path(), {"--sim-feed", feedPath.string(), "--signer-table", signerTable.string()});
    const auto file = Paths::appSupport() / "screen_time_knowledgec.json";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(file); }, 11s)) << proc.errorOutput();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 6s);
    const json written = json::parse(testing::fileContents(file));
    EXPECT_EQ(written["fda_blocked"], false);
    EXPECT_EQ(written["schema_ok"], true);
    // Right after local midnight the ten minutes straddle two days.
    const auto sinceMidnight = Clock::system().now() - LocalCalendar::startOfDay(Clock::system().now());
    if (sinceMidnight > 15min) {
        EXPECT_EQ(written["users"], json::parse(R"({"kid":{"app_minutes":{"com.example.Game":10},"total_minutes":10}})"));
    }
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.waitForExit(), 0);
}

TEST_F(ExecwardenProcessTest, AClientThatCannotStartEndsWithStatusOneAndNoHeartbeat) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--sim-fail-create", "ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED"},
         "Failed to create ES client: ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED"},
        {{"--sim-fail-subscribe"}, "Failed to subscribe to ES events"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ExecwardenProcess proc(root.path(), c.args);
        EXPECT_EQ(proc.waitForExit(), 1);
        EXPECT_NE(proc.errorOutput().find(c.line), std::string::npos) << proc.errorOutput();
        EXPECT_FALSE(std::filesystem::exists(heartbeat()));
        EXPECT_FALSE(std::filesystem::exists(state()));
    }
}

TEST_F(ExecwardenProcessTest, AnUnknownFlagIsAUsageError) {
    ExecwardenProcess proc(root.path(), {"--sim-feeds", "x"});
    EXPECT_EQ(proc.waitForExit(), 2);
    EXPECT_NE(proc.errorOutput().find("unknown argument --sim-feeds"), std::string::npos) << proc.errorOutput();
}

TEST_F(ExecwardenProcessTest, APolicyChangeReachesDecisionsWithinFiveSeconds) {
    testing::overwriteFile(Paths::appSupport() / "es_policy.json", R"({"blockedTeamIds":[]})");
    ExecwardenProcess proc(root.path(), {"--sim-feed", feedPath.string(), "--signer-table", signerTable.string()});
    send(gameLine());
    ASSERT_TRUE(waitUntil([&] { return proc.answers().size() == 1; }, 3s)) << proc.errorOutput();
    EXPECT_EQ(proc.answers()[0]["answer"], "allow");

    // The daemon's way: a new file renamed over the old one.
    testing::overwriteFile(Paths::appSupport() / "es_policy.json.new", R"({"blockedTeamIds":["GAMETEAM01"]})");
    std::filesystem::rename(Paths::appSupport() / "es_policy.json.new", Paths::appSupport() / "es_policy.json");
    const auto changed = std::chrono::steady_clock::now();
    // When the last launch still allowed was sent: it was decided after that,
    // on the old policy. How long answers take on a busy machine or under a
    // sanitizer does not count, only whether the old policy outlived its five
    // seconds, with a margin for a late timer on a busy machine.
    std::optional<std::chrono::steady_clock::duration> lastAllowedSent;
    bool denied = false;
    while (!denied && std::chrono::steady_clock::now() - changed < 20s) {
        std::this_thread::sleep_for(250ms);
        const auto before = proc.answers().size();
        const auto sent = std::chrono::steady_clock::now() - changed;
        send(gameLine());
        ASSERT_TRUE(waitUntil([&] { return proc.answers().size() == before + 1; }, 10s));
        denied = proc.answers().back()["answer"] == "deny";
        if (!denied) lastAllowedSent = sent;
    }
    EXPECT_TRUE(denied);
    if (lastAllowedSent) {
        EXPECT_LE(*lastAllowedSent, 7s)
            << std::chrono::duration_cast<std::chrono::milliseconds>(*lastAllowedSent).count() << " ms";
    }
    proc.signal(SIGTERM);
    EXPECT_EQ(proc.waitForExit(), 0);
}

#endif

}  // namespace
}  // namespace mirelane
