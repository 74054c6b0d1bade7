#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/base/BuildInfo.h"

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminRights.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/http/OplogAppendRoute.h"
#include "mirelaned/http/Routes.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"

using namespace mirelane;
using namespace mirelane::testing;
using nlohmann::json;

namespace {

class RoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.makeSystemFolders();
        socket = Paths::daemonSocket();
        ASSERT_TRUE(server.listen(socket).has_value());
        registerRoutes(table, {rights, opLog});
        opLog.drainAll();  // the right's registration note
    }

    std::vector<json> drained() {
        std::vector<json> out;
        for (const auto& line : opLog.drainAll()) out.push_back(json::parse(line));
        return out;
    }

    TempRoot root;
    FakeClock clock;
    std::filesystem::path socket;
    SimAdminRights rights;
    OpLog opLog{clock};
    AdminAuthorization auth{clock};
    DaemonHTTPServer server;
    RouteTable table{server, auth};
};

}  // namespace

TEST_F(RoutesTest, RegistersTheRightAndTheRoutesInTableOrder) {
    EXPECT_TRUE(rights.rule("local.mirelane.admin").has_value());
    const auto entries = table.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "/oplog/append");
    EXPECT_EQ(entries[1].path, "/auth-challenge");
    EXPECT_EQ(entries[2].path, "/filter/begin-bind");
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, "POST");
        EXPECT_EQ(e.proof, AdminProof::none);
    }
    EXPECT_EQ(requestHTTP(socket, "GET", "/oplog/append").status, 404);
    EXPECT_EQ(requestHTTP(socket, "POST", "/auth-challenge").status, 200);
}

// A valid append body of exactly `size` bytes.
std::string padded(std::size_t size) {
    const std::string head = R"({"kind":"pad","fields":{"msg":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(RoutesTest, OplogAppendTakesFlatEntriesOfAValidKind) {
    const std::string k64(64, 'k');
    const std::string invalidBody = R"({"error":"invalid request body"})";
    const std::string invalidKind = R"({"error":"invalid kind"})";
    const std::string nested = R"({"error":"nested fields not allowed"})";
    struct Case {
        std::optional<std::string> body;
        int status;
        std::string reply;
        json entry;  // members the appended entry must hold; null: nothing appended
    };
    const std::vector<Case> cases = {
        {R"({"kind":"diag_log"})", 200, R"({"ok":true})", {{"kind", "diag_log"}, {"t", "2026-01-01T00:00:00Z"}}},
        {R"({"kind":"diag_log","fields":{"source":"local.mirelane.app","msg":"hello"}})", 200, R"({"ok":true})",
         {{"kind", "diag_log"}, {"source", "local.mirelane.app"}, {"msg", "hello"}}},
        {R"({"kind":"x","fields":"text"})", 200, R"({"ok":true})", {{"kind", "x"}}},
        {R"({"kind":"x","fields":{"a":null,"n":1.5,"b":true}})", 200, R"({"ok":true})",
         {{"a", nullptr}, {"n", 1.5}, {"b", true}}},
        {R"({"kind":"x","fields":{"kind":"Other-Kind","t":"then"}})", 200, R"({"ok":true})",
         {{"kind", "Other-Kind"}, {"t", "then"}}},
        {R"({"kind":")" + k64 + R"("})", 200, R"({"ok":true})", {{"kind", k64}}},
        {R"({"kind":")" + k64 + R"(k"})", 400, invalidKind, nullptr},
        {R"({"kind":"Diag"})", 400, invalidKind, nullptr},
        {R"({"kind":"diag-log"})", 400, invalidKind, nullptr},
        {R"({"kind":"diag log"})", 400, invalidKind, nullptr},
        {R"({"kind":""})", 400, invalidKind, nullptr},
        {R"({"kind":"x","fields":{"a":{"b":1}}})", 400, nested, nullptr},
        {R"({"kind":"x","fields":{"a":[1]}})", 400, nested, nullptr},
        {R"([{"kind":"x"}])", 400, invalidBody, nullptr},
        {R"({})", 400, invalidBody, nullptr},
        {R"({"kind":5})", 400, invalidBody, nullptr},
        {R"({"fields":{}})", 400, invalidBody, nullptr},
        {R"({"kind":"x")", 400, invalidBody, nullptr},
        {std::nullopt, 400, invalidBody, nullptr},
        // Nesting beyond what any record needs is refused before a tree is built.
        {R"({"kind":"x","fields":{"a":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}}", 400,
         invalidBody, nullptr},
        {R"({"kind":"x","fields":{"a":)" + std::string(60'000, '['), 400, invalidBody, nullptr},
        // The body cap: exactly 64 KiB is taken, one byte more is not.
        {padded(64 * 1024), 200, R"({"ok":true})", {{"kind", "pad"}}},
        {padded(64 * 1024 + 1), 413, R"({"error":"request too large"})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.value_or("<no body>").substr(0, 200));
        const auto reply = c.body ? requestHTTP(socket, "POST", "/oplog/append", *c.body)
                                  : requestHTTP(socket, "POST", "/oplog/append");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        const auto entries = drained();
        if (c.entry.is_null()) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        for (const auto& [key, value] : c.entry.items()) EXPECT_EQ(entries[0].at(key), value) << key;
    }
    // Nothing but "t" and "kind" without fields.
    requestHTTP(socket, "POST", "/oplog/append", R"({"kind":"diag_log"})");
    const auto bare = drained();
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].size(), 2u);
}

TEST_F(RoutesTest, BeginBindRecordsTheEpochInTheOperationLog) {
    const auto reply = requestHTTP(socket, "POST", "/filter/begin-bind");
    ASSERT_EQ(reply.status, 200);
    const std::string epoch = json::parse(reply.body).at("epoch");
    const auto entries = drained();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("kind"), "diag_log");
    EXPECT_EQ(entries[0].at("msg"), "filter/begin-bind: minted epoch=" + epoch);
}

namespace {

// Names this test's own program (by the file a descriptor has open) as
// signed with `signingId` and `teamId`; every other program unsigned.
class OwnProgramSigning final : public CodeSigning {
public:
    OwnProgramSigning(std::string signingId, std::string teamId) : signingId_(std::move(signingId)), teamId_(std::move(teamId)) {}
    std::shared_ptr<const CodeSigningIdentity> identityOfFile(std::string_view) const override { return nullptr; }
    std::shared_ptr<const CodeSigningIdentity> identityOfOpenFile(int fd) const override {
        struct stat opened {}, own {};
        if (::fstat(fd, &opened) != 0 || ::stat("/proc/self/exe", &own) != 0) return nullptr;
        if (opened.st_dev != own.st_dev || opened.st_ino != own.st_ino) return nullptr;
        return std::make_shared<const CodeSigningIdentity>(CodeSigningIdentity{teamId_, signingId_, false});
    }
    std::optional<ProcessSigningInfo> infoForAuditToken(std::span<const std::uint8_t>) const override {
        return std::nullopt;
    }

private:
    std::string signingId_;
    std::string teamId_;
};

HTTPRequest appendRequest(const std::string& msg, uid_t uid, pid_t pid) {
    HTTPRequest request;
    request.method = "POST";
    request.path = "/oplog/append";
    request.body = json{{"kind", "diag_log"}, {"fields", {{"source", "local.mirelane.mac.Siftwall"}, {"msg", msg}}}}.dump();
    request.peer = PeerCredentials{uid, pid};
    return request;
}

}  // namespace

// The filter's and the guard's lines (root, running the program the signer
// table names as one of them) are the daemon's own: never budgeted, however
// many, even in a minute another user floods the route. Claiming to be the
// filter in the body, running as another user, or running another program
// of the product's makes a caller no such thing.
TEST_F(RoutesTest, TheFiltersAndTheGuardsLinesAreNeverBudgeted) {
    struct Case {
        const char* name;
        std::string signingId;
        std::string teamId;
        uid_t uid;
        bool budgeted;  // else all 150 lines of one kind are kept
    };
    const std::string team = build::kTeamID;
    const std::vector<Case> cases = {
        {"the filter", "local.mirelane.mac.Siftwall", team, 0, false},
        {"the guard", "local.mirelane.mac.Execwarden", team, 0, false},
        {"the app as root", "local.mirelane.mac", team, 0, true},
        {"another team's program of the filter's name", "local.mirelane.mac.Siftwall", "OTHERTEAM", 0, true},
        {"the filter's program run by another user", "local.mirelane.mac.Siftwall", team, 65534, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot caseRoot;
        OpLog log{clock};
        const OwnProgramSigning signing(c.signingId, c.teamId);
        const EnforcementPeerCheck isEnforcement = [&](const PeerCredentials& peer) {
            return isEnforcementPeer(peer, signing);
        };
        // Another user's flood first: 2,100 posts of forty kinds.
        for (int i = 0; i < 2100; ++i) {
            const int kind = i % 40;
            handleOplogAppend(appendRequest("flood " + std::string(1 + kind / 26, static_cast<char>('a' + kind % 26)) +
                                                " " + std::to_string(i),
                                            65534, 1),
                              log, std::nullopt, isEnforcement);
        }
        for (int i = 0; i < 150; ++i)
            handleOplogAppend(appendRequest("Siftwall heartbeat: flows=" + std::to_string(i), c.uid, ::getpid()), log,
                              std::nullopt, isEnforcement);
        std::size_t kept = 0;
        for (const auto& line : log.drainAll())
            kept += json::parse(line).value("msg", "").starts_with("Siftwall heartbeat") ? 1 : 0;
        if (c.budgeted) {
            EXPECT_LE(kept, static_cast<std::size_t>(OpLog::kMirrorLinesPerKind));
        } else {
            EXPECT_EQ(kept, 150u);
        }
    }
    // A process that is gone is nothing.
    const OwnProgramSigning filter("local.mirelane.mac.Siftwall", team);
    EXPECT_TRUE(isEnforcementPeer(PeerCredentials{0, ::getpid()}, filter));
    EXPECT_FALSE(isEnforcementPeer(PeerCredentials{0, 0}, filter));
    EXPECT_FALSE(isEnforcementPeer(PeerCredentials{0, ::getpid()}, filter, root.path() / "no-proc"));
}

// A line of the filter's about a user's flow names that user ("uid"), and is
// charged to that user's budget: once the user has spent it this minute,
// the filter's lines about the user's flows are counted, not kept, while its
// lines about another user's flows and its own are. Only the filter and the
// guard are believed about whose flow it was: the app as root naming the
// user spends root's budget, and the user naming another spends its own.
TEST_F(RoutesTest, TheFiltersLineAboutAUsersFlowIsChargedToThatUser) {
    const OwnProgramSigning filter("local.mirelane.mac.Siftwall", build::kTeamID);
    const OwnProgramSigning app("local.mirelane.mac", build::kTeamID);
    const auto post = [](const std::string& msg, std::optional<std::uint64_t> user, uid_t uid) {
        json fields{{"source", "local.mirelane.mac.Siftwall"}, {"msg", msg}};
        if (user) fields["uid"] = *user;
        HTTPRequest request;
        request.method = "POST";
        request.path = "/oplog/append";
        request.body = json{{"kind", "diag_log"}, {"fields", fields}}.dump();
        request.peer = PeerCredentials{uid, ::getpid()};
        return request;
    };
    struct Case {
        const char* name;
        const OwnProgramSigning* signing;
        uid_t peer;
        std::optional<std::uint64_t> named;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"the filter, about the user's flows", &filter, 0, 1000, false},
        {"the filter, about another user's", &filter, 0, 1001, true},
        {"the filter, about root's", &filter, 0, 0, true},
        {"the filter, about no one's", &filter, 0, std::nullopt, true},
        {"the app as root, naming the user", &app, 0, 1000, true},
        {"another user, naming the user", &filter, 1002, 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot caseRoot;
        OpLog log{clock};
        const EnforcementPeerCheck isEnforcement = [&](const PeerCredentials& peer) {
            return isEnforcementPeer(peer, *c.signing);
        };
        // User 1000 spends its minute's budget on lines of forty kinds.
        for (int i = 0; i < 2100; ++i) {
            const int kind = i % 40;
            handleOplogAppend(post("flood " + std::string(1 + kind / 26, static_cast<char>('a' + kind % 26)) + " " +
                                       std::to_string(i),
                                   std::nullopt, 1000),
                              log, std::nullopt, isEnforcement);
        }
        // Uploaded: the queue has room again, the budget stays spent.
        log.drainAll();
        log.acknowledgeDrained();
        for (int i = 0; i < 10; ++i)
            handleOplogAppend(post("Dropped flow: refused a flow 10.0.0.1:" + std::to_string(20000 + i), c.named, c.peer),
                              log, std::nullopt, isEnforcement);
        std::size_t kept = 0;
        for (const auto& line : log.drainAll())
            kept += json::parse(line).value("msg", "").starts_with("Dropped flow") ? 1 : 0;
        EXPECT_EQ(kept, c.kept ? 10u : 0u);
    }
}

// The route any local user may call without proof writes one line of its
// kind a minute, however often it mints a new epoch (each time a filter has
// taken the one before); the rest are counted.
TEST_F(RoutesTest, BeginBindWritesOneLineAMinute) {
    auto beginBindAndTake = [&] {
        const auto reply = requestHTTP(socket, "POST", "/filter/begin-bind");
        ASSERT_EQ(reply.status, 200);
        const std::string epoch = nlohmann::json::parse(reply.body).at("epoch");
        ASSERT_TRUE(files::writeFileAtomically(Paths::appSupport() / "filter-state.json",
                                               nlohmann::json{{"bindEpoch", epoch}}.dump(), 0644));
    };
    for (int i = 0; i < 300; ++i) beginBindAndTake();
    auto entries = drained();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].at("msg").get<std::string>().starts_with("filter/begin-bind: minted epoch="));
    clock.advance(std::chrono::minutes(1));
    beginBindAndTake();
    entries = drained();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].at("kind"), "left_out");
    EXPECT_EQ(entries[0].at("count"), 299);
}
