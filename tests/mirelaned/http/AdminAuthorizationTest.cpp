#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminRights.h"
#include "mirelaned/http/AdminAuthorization.h"
#include "mirelaned/http/RouteTable.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"

using namespace mirelane;
using namespace mirelane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kRefused = R"({"error":"admin authorization required"})";

struct Challenge {
    std::string nonce;
    std::filesystem::path path;
    std::string content;
    std::string header() const { return nonce + ":" + content; }
};

class AdminAuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeSystemFolders();
        socket = Paths::daemonSocket();
        ASSERT_TRUE(server.listen(socket).has_value());
        table.add("POST", "/auth-challenge", AdminProof::none,
                  [this](const HTTPRequest& r) { return auth.handleAuthChallenge(r); });
        table.add("POST", "/rules/add", AdminProof::challenge, [](const HTTPRequest&) { return HTTPResponse::success(); });
        table.add("POST", "/debug-disarm", AdminProof::challengeOrSession,
                  [](const HTTPRequest&) { return HTTPResponse::success(); });
        table.add("POST", "/export-key", AdminProof::challengeAfterSetup,
                  [](const HTTPRequest&) { return HTTPResponse::success(); });
    }

    Challenge issue(const std::string& query = "") {
        const auto reply = requestHTTP(socket, "POST", "/auth-challenge" + query);
        EXPECT_EQ(reply.status, 200);
        const auto body = json::parse(reply.body);
        Challenge c{body.at("nonce").get<std::string>(), body.at("path").get<std::string>(), {}};
        c.content = files::readFile(c.path).value_or("");
        return c;
    }

    HTTPReply post(const std::string& path, std::optional<std::string> header) {
        if (header) return requestHTTP(socket, "POST", path, std::nullopt, *header);
        return requestHTTP(socket, "POST", path);
    }

    TempRoot root;
    FakeClock clock;
    std::filesystem::path socket;
    AdminAuthorization auth{clock};
    DaemonHTTPServer server;
    std::atomic<bool> setupDone{false};
    RouteTable table{server, auth, [this] { return setupDone.load(); }};
};

bool isLowerHex(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST_F(AdminAuthorizationTest, IssuesAChallengeFileOnlyItsOwnerCanRead) {
    const auto c = issue();
    EXPECT_TRUE(isLowerHex(c.nonce));
    EXPECT_EQ(c.path, Paths::runDir() / ("challenge-" + c.nonce));
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    // The file's secret is its own, not the nonce the reply gave away.
    EXPECT_TRUE(isLowerHex(c.content));
    EXPECT_NE(c.content, c.nonce);

    struct Kind {
        std::string query;
        std::string prefix;
    };
    for (const auto& k : std::vector<Kind>{{"?session=true", "session-challenge-"},
                                           {"?session=1", "challenge-"},
                                           {"?session=TRUE", "challenge-"}}) {
        const auto s = issue(k.query);
        EXPECT_EQ(s.path, Paths::runDir() / (k.prefix + s.nonce)) << k.query;
    }
}

TEST_F(AdminAuthorizationTest, AcceptsTheFilesContentOnceAndNothingElse) {
    const auto c = issue();
    std::string upper = c.nonce;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::vector<std::optional<std::string>> refused = {
        std::nullopt,
        "",
        c.nonce + ":" + c.nonce,  // the nonce is public: it proves nothing
        c.nonce,
        c.nonce + ":",
        ":" + c.content,
        c.nonce + ":" + c.content + "0",
        c.nonce + ":" + c.content.substr(1),
        upper + ":" + c.content,
        "../../../../tmp/x:" + c.content,
    };
    for (const auto& header : refused) {
        SCOPED_TRACE(header.value_or("<none>"));
        const auto reply = post("/rules/add", header);
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, kRefused);
        EXPECT_TRUE(std::filesystem::exists(c.path));
    }
    const auto accepted = post("/rules/add", c.header());
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, R"({"success":true})");
    EXPECT_FALSE(std::filesystem::exists(c.path));
    EXPECT_EQ(post("/rules/add", c.header()).status, 403);
}

TEST_F(AdminAuthorizationTest, ConcurrentUsesOfOneChallengeAcceptExactlyOne) {
    for (int round = 0; round < 20; ++round) {
        const auto c = issue();
        std::atomic<int> accepted{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                if (auth.verifyAdminChallenge(c.header())) accepted.fetch_add(1);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(accepted.load(), 1);
    }
}

TEST_F(AdminAuthorizationTest, SessionChallengeHoldsForSixtySecondsOnTheDebugRouteOnly) {
    const auto s = issue("?session=true");
    EXPECT_EQ(post("/rules/add", s.header()).status, 403);
    EXPECT_EQ(post("/debug-disarm", s.nonce + ":" + s.nonce).status, 403);
    clock.advance(10s);
    EXPECT_EQ(post("/debug-disarm", s.header()).status, 200);
    clock.advance(40s);
    EXPECT_EQ(post("/debug-disarm", s.header()).status, 200);
    clock.advance(10s);  // exactly 60 s old
    EXPECT_EQ(post("/debug-disarm", s.header()).status, 200);
    EXPECT_TRUE(std::filesystem::exists(s.path));
    clock.advance(1s);
    EXPECT_EQ(post("/debug-disarm", s.header()).status, 403);
    EXPECT_FALSE(std::filesystem::exists(s.path));
    // A single-use challenge passes the debug route once.
    const auto c = issue();
    EXPECT_EQ(post("/debug-disarm", c.header()).status, 200);
    EXPECT_EQ(post("/debug-disarm", c.header()).status, 403);
}

TEST_F(AdminAuthorizationTest, AfterSetupTheExportRouteDemandsTheProof) {
    EXPECT_EQ(post("/export-key", std::nullopt).status, 200);
    setupDone = true;
    EXPECT_EQ(post("/export-key", std::nullopt).status, 403);
    EXPECT_EQ(post("/export-key", issue().header()).status, 200);
    const auto entries = table.entries();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3].path, "/export-key");
    EXPECT_EQ(entries[3].proof, AdminProof::challengeAfterSetup);
}

TEST_F(AdminAuthorizationTest, AChallengeThatCannotBeWrittenIsA500) {
    std::filesystem::remove_all(Paths::runDir());
    // The socket went with the folder; call the handler directly.
    const auto reply = auth.handleAuthChallenge(HTTPRequest{});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"could not create challenge"})");
}

TEST_F(AdminAuthorizationTest, SweepRemovesOldChallengesAndNothingElse) {
    const auto old = issue();
    const auto oldSession = issue("?session=true");
    const auto other = Paths::runDir() / "challenge.notes";
    std::ofstream(Paths::runDir() / "mirelaned.pid") << "1";
    std::ofstream(other) << "x";
    clock.advance(40s);
    const auto fresh = issue();
    clock.advance(30s);
    auth.sweepChallengeFiles();
    EXPECT_FALSE(std::filesystem::exists(old.path));
    EXPECT_FALSE(std::filesystem::exists(oldSession.path));
    EXPECT_TRUE(std::filesystem::exists(fresh.path));
    // Everything else, however old, stays: the socket above all.
    clock.advance(24h * 365 * 10);
    auth.sweepChallengeFiles();
    EXPECT_FALSE(std::filesystem::exists(fresh.path));
    EXPECT_TRUE(std::filesystem::is_socket(socket));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(Paths::runDir() / "mirelaned.pid"));
    EXPECT_EQ(requestHTTP(socket, "OPTIONS", "/").status, 204);
}

TEST(AdminRight, IsDefinedOnlyWhenMissing) {
    std::vector<std::string> diag;
    auto record = [&](const std::string& text) { diag.push_back(text); };

    SimAdminRights rights;
    registerAdminRight(rights, record);
    EXPECT_EQ(diag, std::vector<std::string>{"registered custom right local.mirelane.admin"});
    const auto rule = rights.rule("local.mirelane.admin");
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(rule->ruleClass, "user");
    EXPECT_EQ(rule->group, "admin");
    EXPECT_EQ(rule->timeout, 0);
    EXPECT_FALSE(rule->shared);
    EXPECT_EQ(rule->description, "Mirelane requires an admin password for this action.");

    diag.clear();
    registerAdminRight(rights, record);  // exists: left alone, nothing logged
    EXPECT_TRUE(diag.empty());
    EXPECT_EQ(rights.setRightCalls(), 1);

    SimAdminRights failing;
    failing.setSetRightStatus(-60005);
    registerAdminRight(failing, record);
    EXPECT_EQ(diag, std::vector<std::string>{"failed to register local.mirelane.admin: -60005"});

    diag.clear();
    SimAdminRights unreachable;
    unreachable.setReachable(false);
    registerAdminRight(unreachable, record);
    EXPECT_TRUE(diag.empty());
    EXPECT_EQ(unreachable.setRightCalls(), 0);
}

TEST_F(AdminAuthorizationTest, AtMost64ChallengesAreOutstanding) {
    auto countFiles = [] {
        std::size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Paths::runDir())) {
            if (entry.path().filename().string().find("challenge-") != std::string::npos) ++n;
        }
        return n;
    };
    std::vector<Challenge> issued;
    for (int i = 0; i < 64; ++i) issued.push_back(issue(i % 2 ? "?session=true" : ""));
    EXPECT_EQ(countFiles(), 64u);
    // The 65th, of either kind, is refused and writes nothing.
    for (const std::string query : {"", "?session=true"}) {
        const auto reply = requestHTTP(socket, "POST", "/auth-challenge" + query);
        EXPECT_EQ(reply.status, 429);
        EXPECT_EQ(reply.body, R"({"error":"too many outstanding challenges"})");
        EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), "HTTP/1.1 429 Too Many Requests");
    }
    EXPECT_EQ(countFiles(), 64u);
    // Using one frees its place.
    EXPECT_EQ(post("/rules/add", issued[0].header()).status, 200);
    issue();
    EXPECT_EQ(requestHTTP(socket, "POST", "/auth-challenge").status, 429);
    // So does the sweep, once they are old.
    clock.advance(61s);
    auth.sweepChallengeFiles();
    EXPECT_EQ(countFiles(), 0u);
    issue();
}

// Challenges asked for by several users, as the kernel names them: an
// ordinary user gets its own share, ordinary users together leave room for
// root and the administrators, and a file of an earlier run counts as an
// ordinary user's.
TEST(AdminAuthorizationShares, EachUserAsksWithinItsShareAndAdministratorsAlwaysFindRoom) {
    TempRoot root;
    root.makeSystemFolders();
    FakeClock clock;
    constexpr uid_t kAdministrator = 501;
    std::vector<uid_t> asked;
    AdminAuthorization auth{clock, [&](uid_t uid) {
                                asked.push_back(uid);
                                return uid == kAdministrator;
                            }};
    const auto ask = [&](std::optional<uid_t> uid) {
        HTTPRequest request;
        request.method = "POST";
        request.path = request.rawPath = "/auth-challenge";
        if (uid) request.peer = PeerCredentials{*uid, 1};
        return auth.handleAuthChallenge(request).status;
    };
    const auto granted = [&](std::optional<uid_t> uid, int tries) {
        int n = 0;
        for (int i = 0; i < tries; ++i) n += ask(uid) == 200 ? 1 : 0;
        return n;
    };
    // A file left by an earlier run: its asker is unknown.
    files::writeFileAtomically(Paths::runDir() / ("challenge-" + std::string(32, 'a')), "x", 0400);

    // Ordinary users (far from the uid these tests run as).
    constexpr uid_t kUser = 20001;
    EXPECT_EQ(granted(kUser, 20), 8) << "one user's share";
    // Four more users bring what ordinary users hold to 41 with the earlier
    // run's file; the fifth gets what is left of the 48 they may hold.
    for (uid_t uid = kUser + 1; uid <= kUser + 4; ++uid) EXPECT_EQ(granted(uid, 8), 8) << uid;
    EXPECT_EQ(granted(kUser + 5, 8), 7);
    EXPECT_EQ(granted(std::nullopt, 3), 0) << "a caller the kernel would not name is an ordinary one";
    EXPECT_EQ(granted(kUser + 6, 3), 0);
    // 48 outstanding: the rest is for root, the daemon's user and administrators.
    EXPECT_EQ(granted(kAdministrator, 10), 10);
    EXPECT_EQ(granted(0, 10), 6) << "the whole is still 64";
    EXPECT_EQ(granted(0, 1), 0);
    // The administrators' answer was asked once, for the administrator and the
    // ordinary users who had used up their share, and kept for a minute.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), kAdministrator), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), kUser), 1);

    // Swept after a minute: everyone's share is back.
    clock.advance(61s);
    auth.sweepChallengeFiles();
    EXPECT_EQ(granted(kUser, 20), 8);
    EXPECT_EQ(granted(0, 3), 3);
}
